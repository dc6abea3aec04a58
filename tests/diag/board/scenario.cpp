#include "scenario.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace scen {

namespace {

// The blink codes as the status LED and the bar must show them.
struct Code {
    int pattern;
    std::vector<std::pair<int, int>> pairs;
};
const Code kCodes[] = {
    {1, {{700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {2, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {3, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 2000}}},
    {4, {{700, 300}, {200, 200}, {200, 200}, {200, 2000}}},
    {5, {{700, 300}, {200, 200}, {200, 2000}}},
    {6, {{200, 200}}},
    {7, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {8, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 200}, {200, 2000}}},
};

// Each phase is timed from the write that began it, so a busy host only
// makes phases late (a delayed expiry lengthens the phase it ends, the next
// one is armed afresh). A restarted pattern cuts a phase short or writes
// the LED lit twice; a wrong code swaps 200 ms and 700 ms flashes.
constexpr double kEarlyMs = 80;
constexpr double kLateMs = 400;

std::string describe(const std::vector<vb::LedEvent> &ws, size_t from, size_t count) {
    std::string s;
    char item[64];
    for (size_t i = from; i + 1 < ws.size() && i < from + count; ++i) {
        snprintf(item, sizeof item, "%s%.0f(raw %d) ", ws[i].on ? "on" : "off",
                 double(ws[i + 1].t_ns - ws[i].t_ns) / 1e6, ws[i].raw);
        s += item;
    }
    return s;
}

}  // namespace

std::vector<std::pair<int, int>> blink_code(int pattern) {
    for (const Code &c : kCodes)
        if (c.pattern == pattern) return c.pairs;
    return {};
}

int64_t now_ns() { return vb::mono_ns(); }

std::string scenario_daemon() {
    const char *path = getenv("DIAG_BOARD_DAEMON");
    return path ? path : "";
}

void BoardScenario::start(const std::vector<std::string> &setup, bool hold) {
    VboardOptions o;
    o.daemon = scenario_daemon();
    o.setup = setup;
    o.start_daemon = !hold;
    ASSERT_TRUE(vboard_start(&board, o)) << board.error;
}

void BoardScenario::start_daemon() { cmd("daemon start"); }

void BoardScenario::cmd(const std::string &c) { ASSERT_TRUE(vboard_cmd(&board, c)) << board.error; }

int BoardScenario::sh(const std::string &script, std::string *out) {
    return vboard_exec(&board, {"/bin/sh", "-c", script}, out);
}

long BoardScenario::as_count(const std::string &key) {
    std::string state;
    if (!vboard_cmd(&board, "state", &state)) return -1;
    size_t line = state.find("\nas mode=");
    if (line == std::string::npos) return -1;
    size_t at = state.find(" " + key + "=", line);
    if (at == std::string::npos || at > state.find('\n', line + 1)) return -1;
    return strtol(state.c_str() + at + key.size() + 2, nullptr, 10);
}

int64_t BoardScenario::first_write_ns() {
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    return tl.empty() ? 0 : tl.front().t_ns;
}

void BoardScenario::wait_first_pass() {
    // Start-up ends with the Ethernet probe. Only then may anything light
    // the Ethernet LED of a linked full-duplex eth0: the early step that
    // follows the route dump's link (within milliseconds of start-up's end)
    // or else the first pass.
    ASSERT_TRUE(vboard_wait_on(&board, kEth, 1, 8000)) << board.error;
}

std::vector<vb::LedEvent> writes_of(const std::vector<vb::LedEvent> &tl, int led, int64_t since_ns) {
    std::vector<vb::LedEvent> out;
    for (const vb::LedEvent &e : tl)
        if (e.led == led && e.t_ns >= since_ns) out.push_back(e);
    return out;
}

namespace {

// "" when `ws` from `first` on shows `phases` phases of `code`, else why not.
std::string check_phases(const std::vector<vb::LedEvent> &ws, size_t first, size_t phases, int led,
                         int pattern, const std::vector<std::pair<int, int>> &code) {
    for (size_t k = 0; k < phases; ++k) {
        const vb::LedEvent &e = ws[first + k], &next = ws[first + k + 1];
        const std::pair<int, int> &pair = code[(k / 2) % code.size()];
        const int want_on = k % 2 == 0;
        const double want_ms = want_on ? pair.first : pair.second;
        const double ms = double(next.t_ns - e.t_ns) / 1e6;
        bool ok = e.on == want_on && ms >= want_ms - kEarlyMs && ms <= want_ms + kLateMs;
        if (led == kBar && e.on) ok = ok && vb::bar_level(e.raw) == 1;
        if (!ok) {
            char why[96];
            snprintf(why, sizeof why, "LED %d pattern %d: phase %zu should be %s %.0f ms; phases: ", led,
                     pattern, k, want_on ? "on" : "off", want_ms);
            return why + describe(ws, first, phases);
        }
    }
    return "";
}

}  // namespace

::testing::AssertionResult blinks(Vboard *b, int led, int pattern, int64_t since_ns, int cycles,
                                  int timeout_ms, int64_t *start_ns, bool any_start) {
    const std::vector<std::pair<int, int>> code = blink_code(pattern);
    if (code.empty()) return ::testing::AssertionFailure() << "no blink code " << pattern;
    const size_t phases = size_t(cycles) * 2 * code.size();
    const int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    std::string why = "LED " + std::to_string(led) + " never switched on";
    for (;;) {
        std::vector<vb::LedEvent> ws = writes_of(vboard_timeline(b), led);
        for (size_t i = 0; i < ws.size(); ++i) {
            // A switch-on: lit after a dark write, or the LED's first write.
            if (ws[i].t_ns < since_ns || !ws[i].on || (i > 0 && ws[i - 1].on)) continue;
            if (ws.size() - i <= phases) {
                why = "LED " + std::to_string(led) + ": only " + std::to_string(ws.size() - i - 1) + " of " +
                      std::to_string(phases) + " phases of pattern " + std::to_string(pattern) +
                      " seen: " + describe(ws, i, phases);
                break;
            }
            why = check_phases(ws, i, phases, led, pattern, code);
            if (why.empty()) {
                if (start_ns) *start_ns = ws[i].t_ns;
                return ::testing::AssertionSuccess();
            }
            if (!any_start) return ::testing::AssertionFailure() << why;
        }
        if (now_ns() >= deadline) break;
        usleep(100 * 1000);
    }
    return ::testing::AssertionFailure() << why;
}

bool wait_dark(Vboard *b, int led, int timeout_ms) {
    const int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    VboardLed s;
    for (;;) {
        if (vboard_led(b, led, &s) && !s.on && !s.blinking) return true;
        if (now_ns() >= deadline) break;
        usleep(50 * 1000);
    }
    b->error = "LED " + std::to_string(led) + " still " + (s.on ? "on" : "blinking");
    return false;
}

bool wait_log_time(Vboard *b, const std::string &needle, int timeout_ms, int64_t *t_ns) {
    const int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        for (const VboardLog &r : vboard_log(b)) {
            if (r.text.find(needle) == std::string::npos) continue;
            if (t_ns) *t_ns = r.t_ns;
            return true;
        }
        if (now_ns() >= deadline) return false;
        usleep(100 * 1000);
    }
}

}  // namespace scen
