#include "diag_led_gpio.h"

int power_input_open(int) { return -1; }
int led_gpio_open(int) { return -1; }
void diag_gpio_write(int, int) {}
int led_gpio_read(int, int *) { return -1; }
void diag_gpio_close(int) {}
