// The soak's judge must fail a daemon that is wrong: each judgement is fed
// a recorded timeline built as a correct daemon would write it, and the
// same timeline with one fault planted. The correct one passes, every fault
// is caught, and a timeline too short to tell is not passed.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "soak_oracle.h"

namespace soak {
namespace {

constexpr int64_t kMs = 1000 * 1000;

// The port byte that shows `level` lit segments (a segment is lit while
// its bit is 0).
int32_t bar_byte(int level) { return int32_t(0x7f & ~((1 << level) - 1)); }

struct Recorder {
    Timeline tl;
    void write(int64_t t_ms, int led, int value) {
        if (led == vb::kLedBar) tl.push_back({t_ms * kMs, led, value > 0, bar_byte(value)});
        else tl.push_back({t_ms * kMs, led, value, value});
    }
    // A code started at `from_ms` and stopped at `to_ms`, each phase
    // `late_ms` longer than nominal (a slow timer), `flash_ms` replacing the
    // long flash when set.
    void code(int led, int c, int64_t from_ms, int64_t to_ms, int late_ms = 0, int flash_ms = 0) {
        int64_t t = from_ms;
        for (int i = 0; t < to_ms; ++i) {
            const Pair &p = kCodes[c].pair[i % kCodes[c].pairs];
            write(t, led, 1);
            t += (flash_ms && p.on_ms == 700 ? flash_ms : p.on_ms) + late_ms;
            if (t >= to_ms) break;
            write(t, led, 0);
            t += p.off_ms + late_ms;
        }
        write(to_ms, led, 0);
    }
    // A timed code as the engine runs it for `duration_ms`; returns when its
    // last flash ends.
    // `cut_ms`, when not -1, is how long the last flash lasts once the
    // daemon's pass stops the code (0: not shown).
    int64_t timed(int c, int64_t from_ms, int duration_ms, int cut_ms = -1) {
        int64_t t = from_ms;
        for (const Shown &s : timed_phases(c, duration_ms)) {
            if (s.after_limit && cut_ms >= 0) {
                if (cut_ms) write(t, vb::kLedBar, 1);
                t += cut_ms;
                break;
            }
            write(t, vb::kLedBar, s.on);
            t += s.ms;
        }
        write(t, vb::kLedBar, 0);
        return t;
    }
    // The host holds up every write after `at_ms` by `ms` (a stall of the
    // board's file server or of the daemon's process).
    void stall(int64_t at_ms, int64_t ms) {
        for (vb::LedEvent &e : tl)
            if (e.t_ns > at_ms * kMs) e.t_ns += ms * kMs;
    }
    // The signal step: the level rewritten every pass.
    void level_every_pass(int level, int64_t from_ms, int64_t to_ms) {
        for (int64_t t = from_ms; t < to_ms; t += 2000) write(t, vb::kLedBar, level);
    }
};

Verdict quiet(const Recorder &r, const Picture &want, int64_t deadline_ms, int64_t now_ms) {
    Quiet q;
    q.want = want;
    q.deadline_ns = deadline_ms * kMs;
    q.observe_ns = 2200 * kMs;
    const Judgement j = judge_quiet(r.tl, q, now_ms * kMs);
    if (j.verdict != Verdict::Pass) std::cout << "  judged: " << j.why << "\n";
    return j.verdict;
}

// The start of a daemon: every LED put out, then what a healthy board
// shows: link at full duplex, a stick in port 1, no fault, level 4 once the
// Wi-Fi checks begin.
Recorder healthy_start() {
    Recorder r;
    for (int led = 0; led < vb::kLedCount; ++led) r.write(10, led, 0);
    r.write(1500, 0, 1);
    r.write(1500, 1, 1);
    r.level_every_pass(4, 6500, 30000);
    return r;
}

Picture healthy_picture() {
    Picture p;
    p.eth = 1, p.usb1 = 1, p.bar_level = 4;
    return p;
}

TEST(SoakOracle, AQuietPeriodPassesOnlyWhenEveryLedShowsTheRules) {
    struct Case {
        const char *name;
        std::function<void(Recorder &, Picture &)> plant;
        Verdict verdict;
    };
    const Case cases[] = {
        {"correct", [](Recorder &, Picture &) {}, Verdict::Pass},
        {"correct, with a status code whose timer runs late by the tolerance's worth",
         [](Recorder &r, Picture &p) {
             p.status = 4;
             r.code(3, 4, 2000, 40000, int(kToleranceMs) - 10);
         },
         Verdict::Pass},
        {"a steady LED restarted every pass",
         [](Recorder &r, Picture &) {
             for (int64_t t = 3500; t < 30000; t += 2000) r.write(t, 1, 1);
         },
         Verdict::Fail},
        {"a lost USB removal: the stick is gone, its LED still lit",
         [](Recorder &, Picture &p) { p.usb1 = 0; }, Verdict::Fail},
        {"a missed resync after a uevent overrun: the stick plugged in the burst never shown",
         [](Recorder &, Picture &p) { p.usb2 = 1; }, Verdict::Fail},
        {"a wrong priority: no link and over-temperature, the lower code shown",
         [](Recorder &r, Picture &p) {
             p.status = 1;
             r.code(3, 4, 2000, 40000);
         },
         Verdict::Fail},
        {"a failure code told by its first digit only: 3 long 4 short for 3 long 3 short",
         [](Recorder &r, Picture &p) {
             p.status = 3;
             r.code(3, 8, 2000, 40000);
         },
         Verdict::Fail},
        {"long flashes of 500 ms for 700",
         [](Recorder &r, Picture &p) {
             p.status = 1;
             r.code(3, 1, 2000, 40000, 0, 500);
         },
         Verdict::Fail},
        {"every phase late by more than the tolerance",
         [](Recorder &r, Picture &p) {
             p.status = 5;
             r.code(3, 5, 2000, 40000, int(kToleranceMs) + 60);
         },
         Verdict::Fail},
        {"a code restarted every pass",
         [](Recorder &r, Picture &p) {
             p.status = 2;
             for (int64_t t = 2000; t < 40000; t += 2000) r.code(3, 2, t, t + 2000);
         },
         Verdict::Fail},
        {"a code started after its deadline",
         [](Recorder &r, Picture &p) {
             p.status = 1;
             r.code(3, 1, 13000, 40000);
         },
         Verdict::Fail},
        {"a code that stopped: the LED left on",
         [](Recorder &r, Picture &p) {
             p.status = 1;
             r.code(3, 1, 2000, 14000);
             r.write(14000, 3, 1);
         },
         Verdict::Fail},
        {"a status LED put out again on every pass",
         [](Recorder &r, Picture &) {
             for (int64_t t = 3000; t < 30000; t += 2000) r.write(t, 3, 0);
         },
         Verdict::Fail},
        {"the bar at another level",
         [](Recorder &r, Picture &) { r.level_every_pass(3, 11000, 30000); }, Verdict::Fail},
        {"the WPS code blinks with the signal level written between its flashes",
         [](Recorder &r, Picture &p) {
             p.bar_pattern = 6, p.bar_level = 0;
             Recorder only;
             only.tl = r.tl;
             r.tl.clear();
             for (const vb::LedEvent &e : only.tl)
                 if (e.led != vb::kLedBar || e.t_ns < 7000 * kMs) r.tl.push_back(e);
             r.code(vb::kLedBar, 6, 7000, 40000);
             for (int64_t t = 12100; t < 30000; t += 2000) r.write(t, vb::kLedBar, 4);
         },
         Verdict::Fail},
    };
    for (const Case &c : cases) {
        Recorder r = healthy_start();
        Picture p = healthy_picture();
        c.plant(r, p);
        std::stable_sort(r.tl.begin(), r.tl.end(),
                         [](const vb::LedEvent &a, const vb::LedEvent &b) { return a.t_ns < b.t_ns; });
        EXPECT_EQ(quiet(r, p, 10000, 30000), c.verdict) << c.name;
    }
}

TEST(SoakOracle, TheWpsCodeWithoutTheLevelBlinksAndPasses) {
    Recorder r;
    r.write(0, vb::kLedBar, 0);
    r.code(vb::kLedBar, 6, 7000, 40000);
    Picture p;
    p.bar_pattern = 6;
    EXPECT_EQ(quiet(r, p, 10000, 30000), Verdict::Pass);
}

TEST(SoakOracle, TooShortATimelineDecidesNothing) {
    Recorder r = healthy_start();
    Picture p = healthy_picture();
    p.status = 3;
    r.code(3, 3, 2000, 40000);
    // The observed time not over; one cycle of the code not seen after the
    // deadline; the deadline itself still to come.
    EXPECT_EQ(quiet(healthy_start(), healthy_picture(), 10000, 11000), Verdict::Undecided);
    EXPECT_EQ(quiet(r, p, 10000, 14000), Verdict::Undecided);
    EXPECT_EQ(quiet(r, p, 10000, 9000), Verdict::Undecided);
    EXPECT_EQ(quiet(r, p, 10000, 19000), Verdict::Pass);
}

// A stall of the host late in a check makes one phase of every blinking
// LED long: the check is judged again on a clean stretch after it, never
// passed on the stall. A second stall, or one longer than a second, fails.
TEST(SoakOracle, AStallOfTheHostDelaysACheckAndNeverPassesIt) {
    struct Case {
        const char *name;
        std::vector<std::pair<int64_t, int64_t>> stalls;   // at, length (ms)
        int64_t now_ms;
        Verdict verdict;
    };
    const Case cases[] = {
        {"no stall", {}, 19000, Verdict::Pass},
        {"a stall of 300 ms, judged again after it", {{14250, 300}}, 26000, Verdict::Pass},
        {"just after the stall", {{14250, 300}}, 16000, Verdict::Undecided},
        {"a stall of 1500 ms", {{14250, 1500}}, 26000, Verdict::Fail},
        {"two stalls", {{14250, 300}, {18300, 300}}, 30000, Verdict::Fail},
    };
    for (const Case &c : cases) {
        Recorder r = healthy_start();
        Picture p = healthy_picture();
        p.status = 3;
        r.code(3, 3, 2000, 60000);
        for (const auto &s : c.stalls) r.stall(s.first, s.second);
        EXPECT_EQ(quiet(r, p, 10000, c.now_ms), c.verdict) << c.name;
    }
    // The 30 s code: one phase held up lets through, two do not.
    for (int stalls = 1; stalls <= 2; ++stalls) {
        Recorder r;
        r.write(5000, vb::kLedBar, 0);
        const int64_t end = r.timed(7, 5000, kWpsFailMs) + 300 * stalls;
        for (int i = 0; i < stalls; ++i) r.stall(9000 + 10000 * i, 300);
        r.level_every_pass(4, end + 1000, end + 9000);
        Timed t;
        t.from_ns = 4000 * kMs, t.start_by_ns = 8000 * kMs, t.after_ns = 4000 * kMs, t.level_after = 4;
        EXPECT_EQ(judge_timed(r.tl, t, (end + 9000) * kMs).verdict, stalls == 1 ? Verdict::Pass : Verdict::Fail)
            << stalls << " stalls";
    }
}

TEST(SoakOracle, AWpsFailureCodeRunsThirtySecondsThenTheLevelReturns) {
    struct Case {
        const char *name;
        int duration_ms;
        int level_after;       // written from 1 s after the code's end
        int code_shown, code_judged;
        Verdict verdict;
        int cut_ms = -1;
    };
    const Case cases[] = {
        {"correct", kWpsFailMs, 4, 7, 7, Verdict::Pass},
        {"correct, the last flash cut short by the pass that stops the code", kWpsFailMs, 4, 7, 7, Verdict::Pass, 396},
        {"correct, the last flash not shown", kWpsFailMs, 4, 7, 7, Verdict::Pass, 0},
        {"correct, back to a dark bar", kWpsFailMs, 0, 8, 8, Verdict::Pass},
        {"the last flash held on", kWpsFailMs, 4, 7, 7, Verdict::Fail, 1500},
        {"38 s", 38000, 4, 7, 7, Verdict::Fail},
        {"12 s", 12000, 4, 7, 7, Verdict::Fail},
        {"28 s", 28000, 4, 7, 7, Verdict::Fail},
        {"the other failure code", kWpsFailMs, 4, 8, 7, Verdict::Fail},
        {"the level not shown again", kWpsFailMs, -1, 7, 7, Verdict::Fail},
    };
    for (const Case &c : cases) {
        Recorder r;
        r.level_every_pass(4, 0, 5000);
        r.write(5000, vb::kLedBar, 0);   // the bar cleared as the code starts
        const int64_t end = r.timed(c.code_shown, 5000, c.duration_ms, c.cut_ms);
        if (c.level_after >= 0) r.level_every_pass(c.level_after, end + 1000, end + 9000);
        Timed t;
        t.code = c.code_judged, t.from_ns = 4000 * kMs, t.start_by_ns = 8000 * kMs, t.after_ns = 4000 * kMs;
        t.level_after = c.level_after < 0 ? 4 : c.level_after;
        const Judgement j = judge_timed(r.tl, t, (end + 9000) * kMs);
        EXPECT_EQ(j.verdict, c.verdict) << c.name << ": " << j.why;
    }
    // WPS in progress until the failure: the even blink runs on until the
    // pass that sees the marker starts the failure code.
    Recorder after_even;
    after_even.code(vb::kLedBar, 6, 0, 5100);
    const int64_t end = after_even.timed(7, 5100, kWpsFailMs);
    after_even.level_every_pass(4, end + 1000, end + 9000);
    Timed even;
    even.from_ns = 4000 * kMs, even.start_by_ns = 8000 * kMs, even.after_ns = 4000 * kMs, even.level_after = 4;
    EXPECT_EQ(judge_timed(after_even.tl, even, (end + 9000) * kMs).verdict, Verdict::Pass)
        << judge_timed(after_even.tl, even, (end + 9000) * kMs).why;
    // The bar shows the latest level asked for: the failure code's first
    // flash may run on from a flash of the even blink, the dark between
    // them never shown.
    Recorder merged;
    merged.code(vb::kLedBar, 6, 0, 4900);
    merged.tl.pop_back();   // the even blink's flash from 4800 runs on into the code
    const int64_t merged_end = merged.timed(7, 4950, kWpsFailMs);
    merged.level_every_pass(4, merged_end + 1000, merged_end + 9000);
    EXPECT_EQ(judge_timed(merged.tl, even, (merged_end + 9000) * kMs).verdict, Verdict::Pass)
        << judge_timed(merged.tl, even, (merged_end + 9000) * kMs).why;
    // Not over yet: undecided, whatever it looked like so far.
    Recorder r;
    r.timed(7, 5000, kWpsFailMs);
    Timed t;
    t.from_ns = 4000 * kMs, t.start_by_ns = 8000 * kMs, t.after_ns = 4000 * kMs;
    EXPECT_EQ(judge_timed(r.tl, t, 20000 * kMs).verdict, Verdict::Undecided);
}

TEST(SoakOracle, NothingOfWifiBeforeTheGateAndItsLevelSoonAfter) {
    struct Case {
        const char *name;
        int64_t first_level_ms;     // after the start; -1 never
        bool expect;
        Verdict verdict;
    };
    const Case cases[] = {
        {"correct", 6200, true, Verdict::Pass},
        {"no gate: the level on the first pass", 1500, true, Verdict::Fail},
        {"a gate of four seconds", 4100, true, Verdict::Fail},
        {"never shown", -1, true, Verdict::Fail},
        {"shown late", 14000, true, Verdict::Fail},
        {"no Wi-Fi, nothing shown", -1, false, Verdict::Pass},
        {"no Wi-Fi, a level shown", 6200, false, Verdict::Fail},
    };
    for (const Case &c : cases) {
        Recorder r;
        r.write(100, vb::kLedBar, 0);
        if (c.first_level_ms >= 0) r.level_every_pass(3, c.first_level_ms, 20000);
        const Judgement j = judge_gate(r.tl, 0, 0, 10000 * kMs, c.expect, 20000 * kMs);
        EXPECT_EQ(j.verdict, c.verdict) << c.name << ": " << j.why;
    }
    // The old daemon's writes before `from` are not the new one's.
    Recorder r;
    r.level_every_pass(3, 0, 2000);
    r.level_every_pass(3, 7000, 20000);
    EXPECT_EQ(judge_gate(r.tl, 1000 * kMs, 500 * kMs, 10000 * kMs, true, 20000 * kMs).verdict, Verdict::Pass);
}

TEST(SoakOracle, AUsbStickIsShownWithinTwoPassesWhileTheBusIsHeld) {
    Recorder r;
    r.write(0, 1, 0);
    r.write(3500, 1, 1);   // plugged at 1000: shown in the second pass
    EXPECT_EQ(judge_follow(r.tl, 1, 1, 1000 * kMs, 5000 * kMs, 6000 * kMs).verdict, Verdict::Pass);
    Recorder frozen;       // the main loop waited out the lock's limit
    frozen.write(0, 1, 0);
    frozen.write(31000, 1, 1);
    EXPECT_EQ(judge_follow(frozen.tl, 1, 1, 1000 * kMs, 5000 * kMs, 4000 * kMs).verdict, Verdict::Undecided);
    EXPECT_EQ(judge_follow(frozen.tl, 1, 1, 1000 * kMs, 5000 * kMs, 6000 * kMs).verdict, Verdict::Fail);
    EXPECT_EQ(judge_follow(frozen.tl, 1, 1, 1000 * kMs, 5000 * kMs, 40000 * kMs).verdict, Verdict::Fail);
}

}  // namespace
}  // namespace soak
