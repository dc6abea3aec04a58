// Maps the logical LEDs and the two external power inputs to GPIO lines.
#pragma once

#include <cstdint>

inline constexpr int POWER_INPUT_BARREL = 0;    // GPIO 65
inline constexpr int POWER_INPUT_TERMINAL = 1;  // GPIO 66

int power_input_open(int input);
int led_gpio_open(int led);
void diag_gpio_write(int handle, int value);
int led_gpio_read(int handle, int *value_out);
void diag_gpio_close(int handle);
