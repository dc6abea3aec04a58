#include "diag_led.h"

const LedPattern led_pattern_tbl[LED_PATTERN_COUNT] = {};

int led_init() { return -1; }
void led_start(int, int, int) {}
void led_stop(int) {}
int led_is_lit(int) { return 0; }
int led_pattern_running(int) { return 0; }
int led_pattern_expired(int) { return 0; }
void led_bar_set(int) {}
