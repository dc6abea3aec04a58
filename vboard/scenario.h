// Scenario files: a board test written as YAML (starting inputs, then steps
// of board commands, waits and expectations), read once and checked before
// any board starts, then run on the virtual board (`vboard test`) or the
// kernel board. The format is described in scenario(5).
//
// Three pieces, each usable alone:
//   - the parser: text to a Scenario, or a message with file:line:column;
//   - the checker: judges one expectation against what a board recorded
//     (LED writes, log records, sampled chip registers and daemon state);
//     it knows nothing of boards, so recorded faulty timelines test it;
//   - the runner: walks the steps on a board given as a record of
//     operations (the virtual board here, the QEMU guest in kboard/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

namespace sc {

// ---- The format ---------------------------------------------------------------

// The timing tolerance every phase of a blink code and every steady level is
// judged with, unless a scenario widens it. Derived from the board's measured
// timer floor: see kDefaultToleranceMs in scenario_check.cpp and scenario(5).
int64_t default_tolerance_ns();

struct Mark {
    int line = 0;      // 1-based, as editors count
    int column = 0;
};

enum class CondKind {
    Steady,        // led, on: lit or dark and not blinking
    Blinks,        // led, pattern, phases
    Dark,          // led, dark_ns: off and unchanged for that long
    BarLevel,      // level
    BarByte,       // byte
    Log,           // regex, level
    Chip,          // addr, reg, word, value
    Daemon,        // running, or exited with status/signal
};

struct Condition {
    CondKind kind = CondKind::Steady;
    Mark mark;
    int led = -1;
    int on = 0;
    int pattern = 0;
    int phases = 0;
    int64_t dark_ns = 0;
    int level = 0;
    int byte = 0;
    std::string regex;         // Log: POSIX extended regular expression
    int log_level = -1;        // Log: syslog priority 0..7, -1 any
    int addr = 0;              // Chip
    int reg = -1;              //   -1: a receive-byte transfer, no register
    int word = 0;              //   1: a word register, value MSB first
    int value = 0;
    int running = 0;           // Daemon: 1 running, 0 exited
    int exit_status = -1;      //   exited with this status, -1 any
    int signal = -1;           //   killed by this signal, -1 any
};

enum class StepKind { Do, Wait, Expect };

struct Step {
    StepKind kind = StepKind::Do;
    Mark mark;
    std::string command;               // Do: as `vboard ctl` takes it
    int64_t wait_ns = 0;               // Wait
    std::vector<Condition> conds;      // Expect: all of them
    int64_t within_ns = 0;
    int64_t hold_ns = 0;
};

struct Scenario {
    std::string file;
    std::string name;
    std::string description;
    std::vector<std::string> set;      // starting inputs, `vboard run --set` words
    int64_t tolerance_ns = 0;
    std::vector<Step> steps;
};

// Parses `text` (the contents of `file`). On a mistake returns false with
// `err` as "file:line:column: what".
bool scenario_parse(const std::string &text, const std::string &file, Scenario *out, std::string *err);
bool scenario_load(const std::string &path, Scenario *out, std::string *err);

// "500ms", "3s", "1.5s", "2min" in nanoseconds; false for anything else.
bool parse_duration(const std::string &text, int64_t *ns);
std::string format_duration(int64_t ns);

// The board's commands: "" when `words` is one the board takes, else why not.
std::string board_command_check(const std::vector<std::string> &words);
// The table's forms ("usb plug|unplug 1|2", "temp %-255..255", ...).
std::vector<std::string> board_command_forms();
std::vector<std::string> split_words(const std::string &s);

// A blink code's phases in milliseconds, on first: one whole cycle (the even
// blink 6: one on and one off phase). Empty for no code.
std::vector<int> blink_code_ms(int pattern);

// One line describing a condition, as reports show it.
std::string describe(const Condition &c);

// ---- The checker ----------------------------------------------------------------

struct LogRecord {
    int64_t t_ns;
    int priority;      // syslog priority with facility, or -1/-2 for the board's own lines
    std::string text;
};

// A sampled value: a chip register (-1 when the read failed) or the daemon's
// state (0 held, 1 running, 2 exited) with its wait status.
struct Sample {
    int64_t t_ns;
    int value;
    int status;
};

// What a board recorded so far, all on one clock.
struct Observation {
    std::vector<vb::LedEvent> leds;    // every write, in time order
    std::vector<LogRecord> log;
    std::vector<Sample> samples;       // of the one sampled condition judged
    int64_t now_ns = 0;
};

enum class Verdict { Pending, Met, Failed };

struct Judgement {
    Verdict verdict = Verdict::Pending;
    int64_t met_ns = 0;                // when the condition became true
    std::string why;                   // Failed: what was seen instead
};

struct Window {
    int64_t start_ns;                  // the expectation's step began
    int64_t within_ns;
    int64_t hold_ns;
    int64_t tolerance_ns;
    size_t log_from = 0;               // Log: records from this index on count
};

Judgement judge(const Condition &c, const Observation &o, const Window &w);

// The LED changes of `leds` in [from_ns, to_ns], one per line, with times
// relative to `zero_ns`; the bar with its level and port byte.
std::string timeline_text(const std::vector<vb::LedEvent> &leds, int64_t from_ns, int64_t to_ns, int64_t zero_ns,
                          unsigned led_mask = 0x1f);

// ---- The runner -------------------------------------------------------------------

// A board as the runner drives it. Every operation returns "" or an error.
struct BoardOps {
    void *ctx = nullptr;
    std::string (*command)(void *ctx, const std::string &cmd) = nullptr;
    // Brings `o` up to date: new LED writes and log records appended, now set.
    std::string (*observe)(void *ctx, Observation *o) = nullptr;
    // A sample of a Chip or Daemon condition's value now.
    std::string (*sample)(void *ctx, const Condition &c, Sample *s) = nullptr;
};

struct Result {
    bool passed = false;
    bool board_error = false;          // the board failed, not the daemon
    double seconds = 0;
    int failed_step = -1;
    std::string report;                // why it failed, with the timeline around it
};

// Runs the steps of `s` on a board whose daemon has started at `zero_ns`.
Result run_steps(const Scenario &s, const BoardOps &b, int64_t zero_ns);

// JUnit XML for the results, one test case per scenario.
std::string junit_xml(const std::vector<Scenario> &ss, const std::vector<Result> &rs, const std::string &suite);

}  // namespace sc
