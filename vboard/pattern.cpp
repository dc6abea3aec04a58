#include "pattern.h"

#include <time.h>

namespace vb {

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int bar_level(int port_byte) {
    int level = 0;
    for (int bit = 0; bit < 7; ++bit)
        if (!(port_byte & (1 << bit))) ++level;
    return level;
}

const char *status_fault_text(int pattern) {
    switch (pattern) {
    case 1: return "Ethernet without link";
    case 2: return "Wi-Fi not running";
    case 3: return "Wi-Fi without IPv4 address";
    case 4: return "over-temperature";
    case 5: return "under-voltage";
    default: return "";
    }
}

const char *bar_pattern_text(int pattern) {
    switch (pattern) {
    case 6: return "WPS in progress";
    case 7: return "WPS failed (code 4 or 5)";
    case 8: return "WPS failed (other code)";
    default: return "";
    }
}

namespace {

struct Code {
    int longs, shorts, pattern, bar_pattern;
};
// Codes 2 and 7 flash alike; on the bar only 7 is used, on the status LED only 2.
constexpr Code kCodes[] = {
    {2, 2, 1, 1}, {3, 2, 2, 7}, {3, 3, 3, 3}, {1, 3, 4, 4}, {1, 2, 5, 5}, {3, 4, 8, 8},
};

constexpr double kLongFlashMs = 450;   // between the 200 ms and 700 ms flashes
constexpr double kPauseMs = 1000;      // longer than any dark phase inside a cycle
constexpr double kSteadyMs = 2600;     // longer than the longest phase of any code
constexpr double kEvenMinMs = 100;     // an even-blink phase is 200 ms
constexpr double kEvenMaxMs = 450;     // a late expiry on a busy host still counts
constexpr int kEvenRun = 9;            // completed short phases in a row

struct Change {
    int64_t t_ns;
    int on;
};

std::vector<Change> changes_of(const std::vector<LedEvent> &events, int led) {
    std::vector<Change> out;
    for (const LedEvent &e : events) {
        if (e.led != led) continue;
        int on = e.on ? 1 : 0;
        if (out.empty() || out.back().on != on) out.push_back({e.t_ns, on});
    }
    return out;
}

}  // namespace

std::vector<Phase> led_phases(const std::vector<LedEvent> &events, int led) {
    std::vector<Change> ch = changes_of(events, led);
    std::vector<Phase> out;
    for (size_t i = 0; i + 1 < ch.size(); ++i)
        out.push_back({ch[i].on, double(ch[i + 1].t_ns - ch[i].t_ns) / 1e6});
    return out;
}

LedReading classify_led(const std::vector<LedEvent> &events, int led, int64_t now_ns) {
    LedReading r;
    std::vector<Change> ch = changes_of(events, led);
    if (ch.empty()) return r;
    r.on = ch.back().on;
    if (double(now_ns - ch.back().t_ns) / 1e6 > kSteadyMs || ch.size() < 2) return r;
    r.blinking = 1;

    std::vector<Phase> ph;
    for (size_t i = 0; i + 1 < ch.size(); ++i)
        ph.push_back({ch[i].on, double(ch[i + 1].t_ns - ch[i].t_ns) / 1e6});
    ph.push_back({ch.back().on, double(now_ns - ch.back().t_ns) / 1e6});

    // The even blink: a trailing run of short phases longer than any code
    // has (code 8 has eight in a row before its pause, counting the 300 ms
    // after its last long flash). It is looked at
    // first, since pauses of whatever the LED showed before may still be in
    // the record.
    if (ph.back().ms < kPauseMs) {
        int run = 0;
        for (int i = int(ph.size()) - 2; i >= 0 && ph[size_t(i)].ms > kEvenMinMs && ph[size_t(i)].ms < kEvenMaxMs; --i)
            ++run;
        if (run >= kEvenRun) {
            r.pattern = 6;
            return r;
        }
    }
    // Every code is long flashes, then short ones, then a pause. The cycle
    // the last pause ends is read backwards from it: its short flashes, then
    // its long ones, up to an earlier pause, a steady light, or a short flash
    // before the long ones (the tail of what the LED showed before). So a code
    // is known one pause after it started, whatever came before it.
    int last = -1;
    for (int i = int(ph.size()) - 1; i >= 0 && last < 0; --i)
        if (!ph[size_t(i)].on && ph[size_t(i)].ms >= kPauseMs) last = i;
    int longs = 0, shorts = 0;
    for (int i = last - 1; i >= 0; --i) {
        const Phase &p = ph[size_t(i)];
        if (!p.on) {
            if (p.ms >= kPauseMs) break;
            continue;
        }
        if (p.ms >= kPauseMs) break;
        if (p.ms >= kLongFlashMs) {
            ++longs;
        } else {
            if (longs) break;
            ++shorts;
        }
    }
    for (const Code &c : kCodes)
        if (c.longs == longs && c.shorts == shorts) r.pattern = led == kLedBar ? c.bar_pattern : c.pattern;
    return r;
}

}  // namespace vb
