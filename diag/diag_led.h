// LED pattern engine: five logical LEDs, steady light or one of eight blink
// patterns, each LED timed by its own one-shot POSIX timer (SIGALRM).
#pragma once

#include <cstdint>

inline constexpr int LED_COUNT = 5;
inline constexpr int LED_BAR = 4;
inline constexpr int LED_DURATION_FOREVER = -1;
inline constexpr int LED_PATTERN_STEPS = 10;
inline constexpr int LED_PATTERN_COUNT = 9;  // 0 = steady, 1..8 blink

struct LedStep {
    uint32_t on_ms;
    uint32_t off_ms;
};

struct LedPattern {
    LedStep steps[LED_PATTERN_STEPS];
};

extern const LedPattern led_pattern_tbl[LED_PATTERN_COUNT];

int led_init();
void led_start(int led, int pattern, int duration_ms);
void led_stop(int led);
int led_is_lit(int led);
int led_pattern_running(int led);
int led_pattern_expired(int led);
void led_bar_set(int level);
