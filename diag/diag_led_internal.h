// Internals of the LED engine, shared with its unit tests.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>

#include "diag_led.h"

struct LedNode {
    timer_t timer_id;                      // kLedNoTimer when the LED has none
    int32_t fd;                            // open value file, -1 when none
    int32_t led;                           // equal to the record's index
    uint8_t active_low;                    // the line lights the LED at level 0
    uint8_t running;                       // a blink pattern was started, not stopped
    LedStep steps[LED_PATTERN_STEPS];      // the pattern's pairs, copied at start
    uint8_t lit;                           // the LED is on now
    int32_t step;                          // index of the current pair
    int32_t remaining_ms;                  // time left of a timed pattern; -1 = no end
};

inline timer_t led_no_timer() { return reinterpret_cast<timer_t>(static_cast<intptr_t>(-1)); }

extern LedNode led_nodes[LED_COUNT];

int led_line_setup(int led, int active_low);
void led_output(int led, int on);
void led_timer_arm(timer_t timer, uint32_t ms);

// True once the bar thread has written the latest level asked for, false
// when `timeout_ms` passes first. The engine never waits for the bar
// itself; this lets a test observe the hand-off.
bool led_bar_settled(int timeout_ms);

// One expiry of an LED timer: advances that LED's pattern by one phase.
// Runs on the engine's expiry thread, never in signal context.
void led_timer_handler(int signal, siginfo_t *info, void *context);
