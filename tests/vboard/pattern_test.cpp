// Reading blink codes back from an LED's recorded changes: what the panel
// names and what the fixture's waits rest on.
#include <gtest/gtest.h>

#include <vector>

#include "pattern.h"

namespace {

struct Pair {
    int on_ms, off_ms;
};
// The engine's codes, ending pair included.
const std::vector<Pair> kCodes[9] = {
    {},
    {{700, 300}, {700, 300}, {200, 200}, {200, 2000}},
    {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}},
    {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 2000}},
    {{700, 300}, {200, 200}, {200, 200}, {200, 2000}},
    {{700, 300}, {200, 200}, {200, 2000}},
    {{200, 200}},
    {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}},
    {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 200}, {200, 2000}},
};

// Builds a timeline of one LED the way the board records it: one event per
// write, times in ms from 0, every phase stretched by `late_ms` as a busy
// host delays the timer.
struct Line {
    explicit Line(int led_, int late = 0) : led(led_), late_ms(late) {}
    int led;
    int late_ms;
    int64_t t_ms = 0;
    std::vector<vb::LedEvent> ev;

    void set(int on) { ev.push_back({t_ms * 1000000, led, on, 0}); }
    Line &steady(int on, int ms) {
        set(on);
        t_ms += ms;
        return *this;
    }
    // `cycles` whole cycles, then `extra_ms` into the next one.
    Line &code(int pattern, int cycles, int extra_ms = 0) {
        const std::vector<Pair> &c = kCodes[pattern];
        int64_t end = -1;
        for (int n = 0; n <= cycles; ++n) {
            if (n == cycles) end = t_ms + extra_ms;
            for (const Pair &p : c) {
                for (int on : {1, 0}) {
                    if (end >= 0 && t_ms >= end) return *this;
                    set(on);
                    t_ms += (on ? p.on_ms : p.off_ms) + late_ms;
                    if (end >= 0 && t_ms > end) t_ms = end;   // read in the middle of this phase
                }
            }
        }
        return *this;
    }
    vb::LedReading read(int64_t at_ms) const { return vb::classify_led(ev, led, at_ms * 1000000); }
    vb::LedReading read_now() const { return read(t_ms); }
};

TEST(PatternReading, EveryCodeIsKnownOneSecondIntoItsFirstPause) {
    struct Case {
        int led, pattern, shown;
    } cases[] = {
        {3, 1, 1}, {3, 2, 2}, {3, 3, 3}, {3, 4, 4}, {3, 5, 5},
        {vb::kLedBar, 7, 7}, {vb::kLedBar, 8, 8},
        {3, 7, 2},              // the same flashes as code 2: on the status LED it is 2
        {vb::kLedBar, 2, 7},
    };
    for (int late : {0, 25}) {
        for (const Case &c : cases) {
            SCOPED_TRACE("LED " + std::to_string(c.led) + " pattern " + std::to_string(c.pattern) + " late " +
                         std::to_string(late));
            Line l{c.led, late};
            l.steady(0, 3000);
            // The first cycle up to 1.1 s into its pause: not yet known before it.
            const std::vector<Pair> &seq = kCodes[c.pattern];
            int cycle = 0;
            for (const Pair &p : seq) cycle += p.on_ms + p.off_ms + 2 * late;
            Line l1 = l;
            l1.code(c.pattern, 0, cycle - 2000 - late + 1100);
            EXPECT_EQ(l1.read_now().pattern, c.shown);
            EXPECT_EQ(l1.read_now().blinking, 1);
            Line l2 = l;
            l2.code(c.pattern, 0, cycle - 2000 - late - 300);   // in the last short flash
            EXPECT_EQ(l2.read_now().pattern, 0);
            // Any point of later cycles.
            for (int extra : {0, 350, 1000, 2500, cycle - 100}) {
                Line l3 = l;
                l3.code(c.pattern, 2, extra);
                EXPECT_EQ(l3.read_now().pattern, c.shown) << "at " << extra << " ms into cycle 3";
            }
        }
    }
}

TEST(PatternReading, EvenBlinkAfterWhateverTheLedShowedBefore) {
    // The bar: dark at start, the signal level for a while, then WPS.
    Line bar{vb::kLedBar};
    bar.steady(0, 1500).steady(1, 8000).code(6, 3);
    EXPECT_EQ(bar.read_now().pattern, 0);            // four short phases done: not yet
    bar.code(6, 3);
    EXPECT_EQ(bar.read_now().pattern, 6);
    EXPECT_EQ(bar.read(bar.t_ms + 150).pattern, 6);

    // After a failure code, and with late expiries.
    Line after{vb::kLedBar, 40};
    after.steady(0, 3000).code(7, 2).code(6, 6);
    EXPECT_EQ(after.read_now().pattern, 6);

    // A failure code right after the even blink is known after its own first pause.
    Line fail{vb::kLedBar};
    fail.steady(0, 3000).code(6, 20).code(7, 0, 3600 + 1100);   // its pause starts at 3.6 s
    EXPECT_EQ(fail.read_now().pattern, 7);
}

TEST(PatternReading, ShortRunsOfCodesAreNotTheEvenBlink) {
    // Codes 8 and 3 end with 7 and 5 short phases in a row before the pause,
    // one more with the dark phase after the last long flash.
    for (int pattern : {3, 8}) {
        SCOPED_TRACE(pattern);
        Line l{vb::kLedBar};
        l.steady(0, 3000).code(pattern, 1);
        int cycle = 0;
        for (const Pair &p : kCodes[pattern]) cycle += p.on_ms + p.off_ms;
        for (int into_pause : {50, 250, 600}) {
            Line at = l;
            at.code(pattern, 0, cycle - 2000 + into_pause);
            EXPECT_NE(at.read_now().pattern, 6) << into_pause;
        }
    }
}

TEST(PatternReading, SteadyLightsAndStoppedPatterns) {
    Line l{3};
    EXPECT_EQ(l.read_now().on, 0);
    EXPECT_EQ(l.read_now().blinking, 0);
    l.steady(0, 500).steady(1, 100);
    EXPECT_EQ(l.read_now().on, 1);
    EXPECT_EQ(l.read_now().blinking, 1);              // changed just now
    l.steady(1, 3000);                                // repeated writes of the same level
    EXPECT_EQ(l.read_now().on, 1);
    EXPECT_EQ(l.read_now().blinking, 0);

    Line stopped{3};
    stopped.steady(0, 3000).code(4, 2).steady(0, 2700);
    vb::LedReading r = stopped.read_now();
    EXPECT_EQ(r.on, 0);
    EXPECT_EQ(r.blinking, 0);
    EXPECT_EQ(r.pattern, 0);
}

TEST(PatternReading, BarLevelsAndNames) {
    struct Case {
        int byte, level;
    } cases[] = {{0xFF, 0}, {0xFE, 1}, {0xFA, 2}, {0xE5, 3}, {0xC5, 4}, {0x85, 5}, {0x7F, 0}};
    for (const Case &c : cases) EXPECT_EQ(vb::bar_level(c.byte), c.level) << std::hex << c.byte;
    EXPECT_STREQ(vb::status_fault_text(2), "Wi-Fi not running");
    EXPECT_STREQ(vb::status_fault_text(3), "Wi-Fi without IPv4 address");
    EXPECT_STREQ(vb::bar_pattern_text(6), "WPS in progress");
    EXPECT_STREQ(vb::bar_pattern_text(1), "");
}

}  // namespace
