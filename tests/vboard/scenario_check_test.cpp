// The scenario checker against recorded timelines, faulty ones above all:
// a wrong code, a glitch during a hold, a restarted pattern, a late LED, a
// phase off by just more than the tolerance. And the parser's refusals,
// each with the line and column of the mistake.
#include <gtest/gtest.h>

#include <algorithm>

#include "scenario.h"

namespace sc {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int kEth = 0, kUsb1 = 1, kStatus = 3, kBar = 4;

// A timeline under construction: the LED's writes at given times.
struct Tl {
    std::vector<vb::LedEvent> ev;
    void put(int64_t t_ms, int led, int on, int raw = -1) {
        if (raw < 0) raw = led == kBar ? (on ? 0xFE : 0xFF) : on;
        ev.push_back({t_ms * kMs, led, on, raw});
    }
    // `cycles` cycles of `pattern` on `led` from `t_ms`; `tweak(k, &ms)` may
    // change phase k's length. Returns the time after the last phase.
    int64_t blink(int led, int pattern, int64_t t_ms, int cycles, void (*tweak)(size_t, int64_t *) = nullptr) {
        std::vector<int> code = blink_code_ms(pattern);
        size_t k = 0;
        for (int c = 0; c < cycles; ++c)
            for (size_t p = 0; p < code.size(); ++p, ++k) {
                int64_t ms = code[p];
                if (tweak) tweak(k, &ms);
                put(t_ms, led, p % 2 == 0);
                t_ms += ms;
            }
        put(t_ms, led, 1);   // the next cycle's first flash
        return t_ms;
    }
};

Judgement at(const Condition &c, const Tl &tl, int64_t now_ms, int64_t start_ms, int64_t within_ms,
             int64_t hold_ms = 0, int64_t tol_ms = 150) {
    Observation o;
    o.leds = tl.ev;
    o.now_ns = now_ms * kMs;
    return judge(c, o, Window{start_ms * kMs, within_ms * kMs, hold_ms * kMs, tol_ms * kMs, 0});
}

Condition steady(int led, int on) {
    Condition c;
    c.kind = CondKind::Steady, c.led = led, c.on = on;
    return c;
}

Condition blinks(int led, int pattern, int phases = 0) {
    Condition c;
    c.kind = CondKind::Blinks, c.led = led, c.pattern = pattern, c.phases = phases;
    return c;
}

TEST(ScenarioCheck, SteadyLevelIsMetWhenItCameInTimeAndFailsWhenLate) {
    Tl tl;
    tl.put(0, kUsb1, 0);
    tl.put(2500, kUsb1, 1);                       // 2.5 s after the command
    Judgement j = at(steady(kUsb1, 1), tl, 5000, 0, 3000);
    EXPECT_EQ(j.verdict, Verdict::Met) << j.why;
    EXPECT_EQ(j.met_ns, 2500 * kMs);
    // The same LED, late: lit after 3.5 s of a 3 s limit.
    Tl late;
    late.put(0, kUsb1, 0);
    late.put(3500, kUsb1, 1);
    j = at(steady(kUsb1, 1), late, 6000, 0, 3000);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("not within 3s"), std::string::npos) << j.why;
    // Before the limit has passed, the late LED is not yet judged.
    EXPECT_EQ(at(steady(kUsb1, 1), late, 2900, 0, 3000).verdict, Verdict::Pending);
}

TEST(ScenarioCheck, GlitchDuringTheHoldFails) {
    Tl tl;
    tl.put(0, kEth, 0);
    tl.put(500, kEth, 1);
    tl.put(2500, kEth, 0);                        // a 20 ms glitch
    tl.put(2520, kEth, 1);
    Judgement j = at(steady(kEth, 1), tl, 6000, 0, 3000, 3000);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("within the hold"), std::string::npos) << j.why;
    // Without a hold the first steady run suffices; without the glitch the hold passes.
    EXPECT_EQ(at(steady(kEth, 1), tl, 6000, 0, 3000).verdict, Verdict::Met);
    Tl clean;
    clean.put(0, kEth, 0);
    clean.put(500, kEth, 1);
    clean.put(2500, kEth, 1);                     // a rewrite of the same level is no change
    EXPECT_EQ(at(steady(kEth, 1), clean, 6000, 0, 3000, 3000).verdict, Verdict::Met);
    EXPECT_EQ(at(steady(kEth, 1), clean, 3000, 0, 3000, 3000).verdict, Verdict::Pending);
}

TEST(ScenarioCheck, BlinkPhasesAreNotSteadyLevels) {
    Tl tl;
    tl.put(0, kStatus, 0);
    int64_t end = tl.blink(kStatus, 1, 3000, 3);
    // Lit in every flash, dark in every gap: never steady while it blinks.
    EXPECT_EQ(at(steady(kStatus, 1), tl, end + 10, 3500, 10000).verdict, Verdict::Failed);
    EXPECT_EQ(at(steady(kStatus, 0), tl, end + 10, 3500, 10000).verdict, Verdict::Failed);
    // Dark before it started blinking, for the 3 s since the step began.
    EXPECT_EQ(at(steady(kStatus, 0), tl, end + 10, 0, 0).verdict, Verdict::Met);
}

TEST(ScenarioCheck, RightCodeIsMetPhaseByPhase) {
    for (int pattern = 1; pattern <= 8; ++pattern) {
        SCOPED_TRACE(pattern);
        Tl tl;
        const int led = pattern >= 6 ? kBar : kStatus;
        tl.put(0, led, 0);
        int64_t end = tl.blink(led, pattern, 3000, pattern == 6 ? 10 : 3);
        Judgement j = at(blinks(led, pattern, 16), tl, end + 10, 1000, 8000);
        EXPECT_EQ(j.verdict, Verdict::Met) << j.why;
        EXPECT_EQ(j.met_ns, 3000 * kMs);
    }
}

TEST(ScenarioCheck, WrongCodeFails) {
    // Pattern 5 (L s s) shown where 4 (L s s s) is expected, and 2 where 1:
    // the first cycles look alike, the phases tell them apart.
    struct Row {
        int shown, expected;
    } rows[] = {{5, 4}, {4, 5}, {2, 1}, {1, 2}, {3, 2}, {7, 8}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.shown) + " for " + std::to_string(r.expected));
        Tl tl;
        tl.put(0, kStatus, 0);
        int64_t end = tl.blink(kStatus, r.shown, 3000, 4);
        Judgement j = at(blinks(kStatus, r.expected), tl, end, 1000, 10000);
        EXPECT_EQ(j.verdict, Verdict::Failed) << "the checker took pattern " << r.shown;
        EXPECT_NE(j.why.find("pattern " + std::to_string(r.expected)), std::string::npos) << j.why;
    }
}

TEST(ScenarioCheck, PhaseLengthIsJudgedWithTheToleranceOnBothSides) {
    // Phase 2 (a 200 ms flash of pattern 4) longer or shorter by just less
    // and just more than the tolerance.
    struct Row {
        int64_t delta;
        Verdict v;
    } rows[] = {{+149, Verdict::Met}, {+151, Verdict::Failed}, {-149, Verdict::Met}, {-151, Verdict::Failed}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.delta);
        static int64_t delta;
        delta = r.delta;
        Tl tl;
        tl.put(0, kStatus, 0);
        int64_t end = tl.blink(kStatus, 4, 3000, 1, [](size_t k, int64_t *ms) {
            if (k == 2) *ms += delta;
        });
        Judgement j = at(blinks(kStatus, 4), tl, end, 1000, 3000);
        EXPECT_EQ(j.verdict, r.v) << j.why;
    }
    // A widened tolerance takes what the default refuses.
    Tl tl;
    tl.put(0, kStatus, 0);
    int64_t end = tl.blink(kStatus, 4, 3000, 1, [](size_t k, int64_t *ms) {
        if (k == 2) *ms += 200;
    });
    EXPECT_EQ(at(blinks(kStatus, 4), tl, end, 1000, 3000, 0, 150).verdict, Verdict::Failed);
    EXPECT_EQ(at(blinks(kStatus, 4), tl, end, 1000, 3000, 0, 250).verdict, Verdict::Met);
}

TEST(ScenarioCheck, RestartedPatternDuringTheHoldFails) {
    // Pattern 4 shown right for a cycle, then restarted by a pass in the
    // middle of its second: the LED written lit again 100 ms into a 200 ms
    // dark phase.
    Tl tl;
    tl.put(0, kStatus, 0);
    int64_t t = tl.blink(kStatus, 4, 3000, 1);   // ends with the second cycle's first flash at t
    tl.put(t + 700, kStatus, 0);
    tl.put(t + 1000, kStatus, 1);
    tl.put(t + 1200, kStatus, 0);
    tl.put(t + 1300, kStatus, 1);                 // the restart
    int64_t end = tl.blink(kStatus, 4, t + 1300, 2);
    Judgement j = at(blinks(kStatus, 4), tl, end, 1000, 3000, 12000);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("during the hold"), std::string::npos) << j.why;
    // A restart while lit writes the LED lit twice.
    Tl twice;
    twice.put(0, kStatus, 0);
    t = twice.blink(kStatus, 4, 3000, 1);
    twice.put(t + 300, kStatus, 1);
    end = twice.blink(kStatus, 4, t + 300, 2);
    j = at(blinks(kStatus, 4), twice, end, 1000, 3000, 12000);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("twice"), std::string::npos) << j.why;
}

TEST(ScenarioCheck, BarBlinksAtLevelOneOnly) {
    Tl tl;
    tl.put(0, kBar, 1, 0xE0);                     // level 5 before WPS
    int64_t t = 5000;
    for (int k = 0; k < 40; ++k, t += 200) tl.put(t, kBar, k % 2 == 0, k % 2 == 0 ? (k == 6 ? 0xFA : 0xFE) : 0xFF);
    // Lit at level 2 in phase 6: during a hold, a fault.
    Judgement j = at(blinks(kBar, 6, 4), tl, t, 4000, 3000, 3000);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("level 2"), std::string::npos) << j.why;
    // Steady level 5 until WPS; a bar blinking level 1 is not steady at 1.
    Condition lvl;
    lvl.kind = CondKind::BarLevel, lvl.led = kBar, lvl.level = 5;
    EXPECT_EQ(at(lvl, tl, t, 0, 1000).verdict, Verdict::Met);
    lvl.level = 1;
    EXPECT_EQ(at(lvl, tl, t, 4000, 1500).verdict, Verdict::Failed);
}

TEST(ScenarioCheck, DarkNeedsTheWholeDurationWithoutAChange) {
    Tl tl;
    tl.put(0, kStatus, 0);
    int64_t end = tl.blink(kStatus, 1, 1000, 1);
    const int64_t off = end + 700;                // stopped after one more flash
    tl.put(off, kStatus, 0);
    Condition d;
    d.kind = CondKind::Dark, d.led = kStatus, d.dark_ns = 3000 * kMs;
    // Within 5 s of the stop, dark for 3 s: true 3 s after the last change.
    EXPECT_EQ(at(d, tl, off + 2900, end, 5000).verdict, Verdict::Pending);
    Judgement j = at(d, tl, off + 3100, end, 5000);
    EXPECT_EQ(j.verdict, Verdict::Met) << j.why;
    EXPECT_EQ(j.met_ns, (off + 3000) * kMs);
    // Without a window it looks back: dark for 3 s when the step began.
    EXPECT_EQ(at(d, tl, off + 3100, off + 1000, 0).verdict, Verdict::Failed);
    EXPECT_EQ(at(d, tl, off + 3100, off + 3050, 0).verdict, Verdict::Met);
    // Dark for 900 ms before the first flash: no 1 s of it once blinking began.
    d.dark_ns = 1000 * kMs;
    EXPECT_EQ(at(d, tl, 1100, 1050, 0).verdict, Verdict::Failed);
    // The 2 s pause of a running code is no 3 s of dark.
    d.dark_ns = 3000 * kMs;
    EXPECT_EQ(at(d, tl, end, 1000, 3000).verdict, Verdict::Failed);
}

TEST(ScenarioCheck, DarkAlwaysMeansNotOneWriteLitSinceTheStart) {
    Condition d;
    d.kind = CondKind::Dark, d.led = kUsb1, d.dark_ns = -1;
    Tl tl;
    tl.put(0, kUsb1, 1);                          // the line exported: an active-low LED lit
    tl.put(5, kUsb1, 0);                          // the daemon puts it out
    tl.put(4000, kUsb1, 0);                       // rewrites of dark are no change
    EXPECT_EQ(at(d, tl, 9000, 8000, 0).verdict, Verdict::Met);
    // A stick's LED lit for 30 ms long before the step: still a failure.
    tl.put(2000, kUsb1, 1);
    tl.put(2030, kUsb1, 0);
    std::sort(tl.ev.begin(), tl.ev.end(), [](const vb::LedEvent &a, const vb::LedEvent &b) { return a.t_ns < b.t_ns; });
    Judgement j = at(d, tl, 9000, 8000, 0);
    EXPECT_EQ(j.verdict, Verdict::Failed);
    EXPECT_NE(j.why.find("written on at -6.000s"), std::string::npos) << j.why;
    Scenario s;
    std::string err;
    ASSERT_TRUE(scenario_parse("name: n\nsteps:\n  - expect: {led: USB2, dark: always}\n", "t", &s, &err)) << err;
    EXPECT_EQ(s.steps[0].conds[0].dark_ns, -1);
}

TEST(ScenarioCheck, LogRecordsCountFromTheCommandAtTheirLevel) {
    Observation o;
    o.log = {{100 * kMs, 8 + 3, "diag: old failure"}, {2000 * kMs, 8 + 6, "I2cInit() fail to open"},
             {2100 * kMs, 8 + 3, "I2cInit() fail to open"}};
    o.now_ns = 3000 * kMs;
    Condition c;
    c.kind = CondKind::Log, c.regex = "I2cInit\\(\\) fail", c.log_level = 3;
    Judgement j = judge(c, o, Window{1000 * kMs, 2000 * kMs, 0, 150 * kMs, 1});
    EXPECT_EQ(j.verdict, Verdict::Met);
    EXPECT_EQ(j.met_ns, 2100 * kMs);
    c.regex = "old failure";   // logged before the command: not counted
    EXPECT_EQ(judge(c, o, Window{1000 * kMs, 1000 * kMs, 0, 150 * kMs, 1}).verdict, Verdict::Failed);
}

TEST(ScenarioCheck, DaemonSamplesHoldOrFail) {
    Condition c;
    c.kind = CondKind::Daemon, c.running = 1;
    Observation o;
    o.samples = {{0, 1, 0}, {500 * kMs, 1, 0}, {1000 * kMs, 2, 9}, {1500 * kMs, 2, 9}};
    o.now_ns = 1500 * kMs;
    Judgement j = judge(c, o, Window{0, 0, 2000 * kMs, 0, 0});
    EXPECT_EQ(j.verdict, Verdict::Failed) << "killed by SIGKILL during the hold";
    EXPECT_NE(j.why.find("signal 9"), std::string::npos) << j.why;
    Condition e;
    e.kind = CondKind::Daemon, e.running = 0, e.signal = 9;
    EXPECT_EQ(judge(e, o, Window{0, 2000 * kMs, 0, 0, 0}).verdict, Verdict::Met);
    e.signal = -1, e.exit_status = 1;
    o.samples.push_back({2500 * kMs, 2, 9});
    o.now_ns = 2500 * kMs;
    EXPECT_EQ(judge(e, o, Window{0, 2000 * kMs, 0, 0, 0}).verdict, Verdict::Failed);
}

// ---- The parser -----------------------------------------------------------------

TEST(ScenarioParse, ReadsEveryStepAndCondition) {
    const char *text = R"Y(name: everything
description: one of each
set: [wlan down, "usb plug 2"]
tolerance: 200ms
steps:
  - do: eth cable pull
  - wait: 1.5s
  - expect: {led: STATUS, blinks: 1, phases: 16}
    within: 10s
    hold: 2s
  - expect:
      - {led: ETH, is: off}
      - {led: USB2, dark: 3s}
      - {led: BAR, level: 0}
      - {led: BAR, byte: 0xFF}
      - {log: "link (down|lost)", level: warning}
      - {chip: 0x18, register: 5, width: word, value: 0x0280}
      - {chip: 0x58, value: 0xFF}
      - {daemon: exited, status: 1}
      - {daemon: running}
)Y";
    Scenario s;
    std::string err;
    ASSERT_TRUE(scenario_parse(text, "t.yaml", &s, &err)) << err;
    EXPECT_EQ(s.name, "everything");
    EXPECT_EQ(s.set, (std::vector<std::string>{"wlan down", "usb plug 2"}));
    EXPECT_EQ(s.tolerance_ns, 200 * kMs);
    ASSERT_EQ(s.steps.size(), 4u);
    EXPECT_EQ(s.steps[0].command, "eth cable pull");
    EXPECT_EQ(s.steps[1].wait_ns, 1500 * kMs);
    EXPECT_EQ(s.steps[2].mark.line, 8);
    const Condition &b = s.steps[2].conds[0];
    EXPECT_EQ(b.kind, CondKind::Blinks);
    EXPECT_EQ(b.led, kStatus);
    EXPECT_EQ(b.phases, 16);
    EXPECT_EQ(s.steps[2].within_ns, 10000 * kMs);
    EXPECT_EQ(s.steps[2].hold_ns, 2000 * kMs);
    const std::vector<Condition> &cs = s.steps[3].conds;
    ASSERT_EQ(cs.size(), 9u);
    EXPECT_EQ(cs[1].kind, CondKind::Dark);
    EXPECT_EQ(cs[1].dark_ns, 3000 * kMs);
    EXPECT_EQ(cs[3].byte, 0xFF);
    EXPECT_EQ(cs[4].log_level, 4);
    EXPECT_EQ(cs[5].addr, 0x18);
    EXPECT_EQ(cs[5].reg, 5);
    EXPECT_EQ(cs[5].word, 1);
    EXPECT_EQ(cs[5].value, 0x280);
    EXPECT_EQ(cs[6].reg, -1);
    EXPECT_EQ(cs[7].exit_status, 1);
    EXPECT_EQ(cs[8].running, 1);
    // Without a window, a blink code gets one cycle to begin.
    ASSERT_TRUE(scenario_parse("name: n\nsteps:\n  - expect: {led: STATUS, blinks: 4}\n", "t", &s, &err)) << err;
    EXPECT_EQ(s.steps[0].within_ns, 4000 * kMs);
    EXPECT_EQ(s.tolerance_ns, default_tolerance_ns());
}

TEST(ScenarioParse, MistakesAreRefusedWithTheirPlace) {
    struct Row {
        const char *text, *error;
    } rows[] = {
        {"name: x\nsteps: [\n", "t.yaml:3:1: "},
        {"name: x\nsteps:\n  - expect: {led: WIFI, is: on}\n", "t.yaml:3:19: led: unknown LED \"WIFI\""},
        {"name: x\nsteps:\n  - do: usb plugg 1\n", "t.yaml:3:9: do: board command \"usb plugg 1\" does not fit"},
        {"name: x\nsteps:\n  - do: usb plug 3\n", "t.yaml:3:9: do: board command \"usb plug 3\" does not fit"},
        {"name: x\nsteps:\n  - do: reboot now\n", "t.yaml:3:9: do: unknown board command \"reboot now\""},
        {"name: x\nsteps:\n  - do: stop\n", "not for a scenario"},
        {"name: x\nset: [temp hot]\nsteps:\n  - wait: 1s\n", "t.yaml:2:7: set: board command \"temp hot\""},
        {"name: x\nsteps:\n  - wait: 3\n", "t.yaml:3:11: wait: \"3\" is not a duration"},
        {"name: x\nsteps:\n  - wait: 3 s\n", "t.yaml:3:11: wait: \"3 s\" is not a duration"},
        {"name: x\nsteps:\n  - wait: -1s\n", "is not a duration"},
        {"name: x\nsteps:\n  - expect: {led: ETH, is: on}\n    within: soon\n", "t.yaml:4:13: within:"},
        {"name: x\ntolerance: 10ms\nsteps:\n  - wait: 1s\n", "t.yaml:2:12: tolerance: a scenario may widen"},
        {"name: x\nsteps:\n  - expect: {log: x}\n    hold: 1s\n", "t.yaml:4:11: hold: a log record is an event"},
        {"name: x\nsteps:\n  - expect: {log: \"(\"}\n", "log: not a regular expression"},
        {"name: x\nsteps:\n  - expect: {led: ETH, is: on, blinks: 1}\n", "one condition per entry"},
        {"name: x\nsteps:\n  - expect: {led: ETH, level: 2}\n", "led must be BAR"},
        {"name: x\nsteps:\n  - expect: {led: STATUS, blinks: 9}\n", "blinks: \"9\" is not a whole number from 1 to 8"},
        {"name: x\nsteps:\n  - do: usb plug 1\n    within: 1s\n", "within and hold belong to an expect step"},
        {"name: x\nsteps:\n  - do: usb plug 1\n    do: usb plug 2\n", "t.yaml:4:5: "},
        {"name: x\nname: y\nsteps:\n  - wait: 1s\n", "t.yaml:2:1: "},
        {"name: x\nstep:\n  - wait: 1s\n", "t.yaml:2:1: scenario: unknown key \"step\""},
        {"steps:\n  - wait: 1s\n", "t.yaml:1:1: scenario: no name"},
        {"- just a list\n", "t.yaml:1:1: a scenario is a mapping"},
        {"", "t.yaml:1:1: "},
        {"name: x\nsteps: []\n", "steps: a list of steps is needed"},
        {"name: x\nsteps:\n  - expect: {daemon: running, status: 0}\n", "a running daemon has no exit status"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        Scenario s;
        std::string err;
        EXPECT_FALSE(scenario_parse(r.text, "t.yaml", &s, &err));
        EXPECT_NE(err.find(r.error), std::string::npos) << err;
    }
}

TEST(ScenarioParse, DurationsAndCommands) {
    struct Row {
        const char *text;
        int64_t ns;   // -1: refused
    } rows[] = {{"500ms", 500 * kMs}, {"3s", 3000 * kMs}, {"1.5s", 1500 * kMs}, {"2min", 120000 * kMs},
                {"0s", 0},          {"3", -1},          {"s", -1},           {"1.s", -1},
                {".5s", -1},        {"1e3ms", -1},      {"25h", -1},         {"3 s", -1}};
    for (const Row &r : rows) {
        int64_t ns = -1;
        bool ok = parse_duration(r.text, &ns);
        EXPECT_EQ(ok, r.ns >= 0) << r.text;
        if (ok) {
            EXPECT_EQ(ns, r.ns) << r.text;
        }
    }
    for (const char *ok : {"usb plug 1", "temp 90.5", "i2c fail 0x18 enxio", "as answer 255", "wps fail 4",
                           "syslog restart", "syslog restart 500", "eth speed 100 duplex half", "topology Adhoc"})
        EXPECT_EQ(board_command_check(split_words(ok)), "") << ok;
    for (const char *bad : {"temp", "temp 300", "as answer 256", "i2c fail 0x80 eio", "wps fail", "usb burst 0",
                            "eth speed fast duplex half", "daemon kill", "watch"})
        EXPECT_NE(board_command_check(split_words(bad)), "") << bad;
}

}  // namespace
}  // namespace sc
