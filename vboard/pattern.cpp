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

    // The last two pauses bound the last complete cycle.
    int last = -1, prev = -1;
    for (int i = int(ph.size()) - 1; i >= 0; --i) {
        if (ph[i].on || ph[i].ms < kPauseMs) continue;
        if (last < 0) {
            last = i;
        } else {
            prev = i;
            break;
        }
    }
    if (last >= 0 && prev >= 0) {
        int longs = 0, shorts = 0;
        for (int i = prev + 1; i < last; ++i)
            if (ph[i].on) (ph[i].ms >= kLongFlashMs ? longs : shorts)++;
        for (const Code &c : kCodes)
            if (c.longs == longs && c.shorts == shorts)
                r.pattern = led == kLedBar ? c.bar_pattern : c.pattern;
        return r;
    }
    // No pause at all: the even blink once enough short phases were seen.
    if (last < 0 && ph.size() >= 5) {
        bool even = true;
        for (size_t i = ph.size() - 5; i + 1 < ph.size(); ++i)
            even = even && ph[i].ms < 300 && ph[i].ms > 100;
        if (even) r.pattern = 6;
    }
    return r;
}

}  // namespace vb
