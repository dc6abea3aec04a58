// Shared by the daemon's board scenarios: a board per test, the board's `as`
// service counters, and checks of what an LED line did from the board's
// recorded timeline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace scen {

constexpr int kEth = 0, kUsb1 = 1, kUsb2 = 2, kStatus = 3, kBar = 4;

// A blink code as (on ms, off ms) pairs, one cycle.
std::vector<std::pair<int, int>> blink_code(int pattern);

int64_t now_ns();

// The daemon the scenarios run: DIAG_BOARD_DAEMON when set (the device's
// armel build, say, which the board runs under emulation), else the build
// tree's own.
std::string scenario_daemon();

class BoardScenario : public ::testing::Test {
protected:
    void TearDown() override { vboard_stop(&board); }

    // Starts a board with `setup` applied first; the daemon is started unless
    // `hold` (start it later with start_daemon()).
    void start(const std::vector<std::string> &setup, bool hold = false);
    void start_daemon();
    void cmd(const std::string &c);
    // A shell command inside the board; its exit code.
    int sh(const std::string &script, std::string *out = nullptr);
    // A counter of the board's `as` service ("requests", "queries",
    // "unanswered"), -1 when the board does not report it.
    long as_count(const std::string &key);

    // Time of the daemon's first LED write (led_init), 0 before it.
    int64_t first_write_ns();
    // Waits until the daemon's start-up, with the port and interface
    // probes, is over: its monitors hear every change from then on. The
    // first pass may still be due.
    void wait_first_pass();

    Vboard board;
};

// Checks that `led` blinks `pattern` from its first switch-on after
// `since_ns`, phase by phase, for `cycles` whole cycles, each phase within a
// tolerance of its code length, every write a change of state (no restart
// of the pattern), and on the bar every lit phase at level 1. Waits up to
// `timeout_ms` for the phases; `start_ns` gets the first switch-on.
// With `any_start`, the pattern may begin at any later switch-on (another
// pattern may still run at `since_ns`); the first one that matches counts.
::testing::AssertionResult blinks(Vboard *b, int led, int pattern, int64_t since_ns, int cycles,
                                  int timeout_ms, int64_t *start_ns = nullptr, bool any_start = false);

// Writes of `led` at or after `since_ns`, in time order.
std::vector<vb::LedEvent> writes_of(const std::vector<vb::LedEvent> &tl, int led, int64_t since_ns = 0);

// Waits until `led` is off and has stopped changing (no blink phase for
// longer than any phase of a code lasts): a stopped pattern, not a dark
// phase of a running one.
bool wait_dark(Vboard *b, int led, int timeout_ms);

// Waits until the board's log holds a record containing `needle`; its time.
bool wait_log_time(Vboard *b, const std::string &needle, int timeout_ms, int64_t *t_ns);

}  // namespace scen
