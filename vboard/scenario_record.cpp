// `vboard run --record FILE`: a live session written as a scenario. Each
// board command that changed something becomes a `do` and the time until
// the next one a `wait`; before each command and at the end, the LEDs'
// settled state becomes an `expect`. The file is written when the board
// stops, ready to replay on a fresh board and to edit.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board.h"
#include "scenario.h"
#include "scenario_vboard.h"

namespace sc {

namespace {

// A settled LED state: steady, a named code, or (unsettled) nothing.
struct Snapshot {
    int64_t t_ns;
    std::string command;    // empty for the end of the session
    std::string expect;     // YAML flow list, "" when no LED had settled
    bool blinking;
};

// A command is followed within a pass or two of the daemon (a second's
// pause and its work each), and a level counts as settled once unchanged
// for longer than any blink phase: what is shown sooner after a command
// may still be the state before it.
constexpr int64_t kSettleNs = 4000000000;

std::mutex rec_mu;
std::vector<Snapshot> snaps;
std::vector<std::string> sets;
int64_t daemon_ns = 0;
bool recording = false;

// Commands that only read the board.
bool query(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    if (c == "help" || c == "state" || c == "timeline" || c == "log" || c == "vcd" || c == "watch") return true;
    if (c == "i2c" && a.size() >= 2 && (a[1] == "log" || a[1] == "lock")) return true;
    if (c == "daemon" && a.size() == 2 && (a[1] == "status" || a[1] == "stats")) return true;
    return false;
}

// The LEDs as a person would have called them settled at `t_ns`.
std::string settled(int64_t t_ns, bool *blinking) {
    std::vector<vb::LedEvent> tl = vb::timeline_recent(t_ns - vb::kReadingWindowNs), upto;
    for (const vb::LedEvent &e : tl)
        if (e.t_ns <= t_ns) upto.push_back(e);
    std::string out;
    *blinking = false;
    for (int led = 0; led < vb::kLedCount; ++led) {
        int raw = -1;
        for (const vb::LedEvent &e : upto)
            if (e.led == led) raw = e.raw;
        if (raw < 0) continue;
        vb::LedReading r = vb::classify_led(upto, led, t_ns);
        char item[64];
        if (r.blinking && !r.pattern) continue;   // changing: not settled
        if (r.blinking) {
            snprintf(item, sizeof item, "{led: %s, blinks: %d}", vb::kLedNames[led], r.pattern);
            *blinking = true;
        } else if (led == vb::kLedBar) {
            snprintf(item, sizeof item, "{led: BAR, level: %d}", vb::bar_level(raw));
        } else {
            snprintf(item, sizeof item, "{led: %s, is: %s}", vb::kLedNames[led], r.on ? "on" : "off");
        }
        out += std::string(out.empty() ? "" : ", ") + item;
    }
    return out;
}

void hook(const std::vector<std::string> &args, int64_t arrived_ns) {
    if (args.empty() || query(args) || board_command_check(args) != "") return;
    std::string cmd;
    for (const std::string &w : args) cmd += (cmd.empty() ? "" : " ") + w;
    bool blinking;
    std::string state = settled(arrived_ns, &blinking);
    std::lock_guard<std::mutex> g(rec_mu);
    snaps.push_back({arrived_ns, cmd, state, blinking});
}

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string secs(int64_t ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1fs", double(ns) / 1e9);
    return buf;
}

}  // namespace

void record_start(const std::vector<std::string> &set_commands) {
    std::lock_guard<std::mutex> g(rec_mu);
    sets = set_commands;
    recording = true;
    vb::g_command_hook = hook;
}

void record_daemon_started(int64_t t_ns) {
    std::lock_guard<std::mutex> g(rec_mu);
    daemon_ns = t_ns;
}

bool record_write(int fd, std::string *err) {
    bool blinking;
    const int64_t end = vb::mono_ns();
    std::string last = settled(end, &blinking);
    std::lock_guard<std::mutex> g(rec_mu);
    vb::g_command_hook = nullptr;
    time_t now = time(nullptr);
    char date[64];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", gmtime(&now));
    std::string y = "name: recorded session\n";
    y += "description: |\n  Recorded by vboard run --record on " + std::string(date) +
         ".\n  Each command as the board got it, the time until the next, and the\n"
         "  LEDs as they had settled before the next command.\n";
    if (!sets.empty()) {
        y += "set:\n";
        for (const std::string &s : sets) y += "  - " + quoted(s) + "\n";
    }
    y += "steps:\n";
    int64_t prev = daemon_ns;
    std::vector<Snapshot> all = snaps;
    all.push_back({end, "", last, blinking});
    for (const Snapshot &s : all) {
        if (s.t_ns > prev) y += "  - wait: " + secs(s.t_ns - prev) + "\n";
        const int64_t gap = s.t_ns - prev;
        prev = std::max(prev, s.t_ns);
        if (gap < kSettleNs) {
            // What the LEDs showed had not followed the last command yet.
            y += "  # the LEDs had not settled: the next command came " + secs(gap) + " after the last\n";
        } else if (!s.expect.empty()) {
            // Replayed, the same state may come a little later; a code is
            // seen from the start of its next cycle.
            y += "  - expect: [" + s.expect + "]\n    within: " + std::string(s.blinking ? "10s" : "4s") + "\n";
        }
        if (!s.command.empty()) y += "  - do: " + quoted(s.command) + "\n";
    }
    if (all.size() == 1 && last.empty()) y += "  - wait: 0s\n";
    bool ok = write(fd, y.data(), y.size()) == ssize_t(y.size());
    if (!ok) *err = strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        *err = strerror(errno);
    }
    return ok;
}

}  // namespace sc
