// Reading an LED's blink code back from the times its line changed: shared
// by the board's panel and by the test fixture, which see the same timeline.
#pragma once

#include <cstdint>
#include <vector>

namespace vb {

// One recorded write to an LED: LEDs 0..3 are GPIO lines, LED 4 is the bar
// port of the expander. `on` is the logical state (polarity and bar level
// already applied), `raw` the line level or the port byte as written.
struct LedEvent {
    int64_t t_ns;
    int32_t led;
    int32_t on;
    int32_t raw;
};

constexpr int kLedCount = 5;
constexpr int kLedBar = 4;
constexpr const char *kLedNames[kLedCount] = {"ETH", "USB1", "USB2", "STATUS", "BAR"};

// Number of lit segments of the bar for a port byte: a segment is lit while
// its bit (0..6) is 0.
int bar_level(int port_byte);

// What the status pattern stands for, "" for none or an unknown pattern.
const char *status_fault_text(int pattern);
// What a blink code on the bar stands for (the WPS codes 6, 7 and 8), "" for
// any other.
const char *bar_pattern_text(int pattern);

struct LedReading {
    int on = 0;           // the state written last
    int blinking = 0;     // changed within the last few seconds
    int pattern = 0;      // identified blink code, 0 while unknown
};

// Identifies the pattern of `led` from `events` (any LEDs, in time order) as
// seen at time `now_ns`. Every code but the even blink is long flashes
// (700 ms), then short ones (200 ms), then a pause of 2 s: a code is known
// once its first pause has lasted a second; the even blink after nine short
// phases in a row.
LedReading classify_led(const std::vector<LedEvent> &events, int led, int64_t now_ns);
// Changes older than this never alter a reading but the LED's last state:
// a reading needs at most one cycle (6.4 s) before a pause of under 2.6 s.
constexpr int64_t kReadingWindowNs = 30LL * 1000 * 1000 * 1000;

// Phase lengths (ms) between the changes of `led`, oldest first.
struct Phase {
    int on;
    double ms;
};
std::vector<Phase> led_phases(const std::vector<LedEvent> &events, int led);

int64_t mono_ns();

}  // namespace vb
