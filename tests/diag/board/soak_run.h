// A randomized, reproducible run of the daemon on the virtual board: events
// drawn from a seed, and after each quiet period the LEDs compared with the
// picture the rules demand. Shared by the short run under ctest and the
// long one in the benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace soak {

enum : unsigned { kOpenRestart = 1, kOpenHold = 2, kOpenHang = 4 };

struct Options {
    uint64_t seed = 1;
    double minutes = 3;
    std::string daemon;               // empty: the build tree's daemon
    // A daemon restart as the device's init system does one.
    bool restart = true;
    // The episodes a run opens with, whatever the seed draws, so that even a
    // short run meets them: a restart, a held bus lock, a hung tool.
    unsigned open_with = kOpenRestart | kOpenHold | kOpenHang;
    // Checks while the status tool hangs and while another process holds
    // the bus lock: the LEDs that need neither must keep following. The
    // episodes themselves run either way; without these only the picture
    // after each is checked.
    bool during_hang = true;
    bool during_hold = true;
    // The board's `as` service speaks the record itself, so that a wire
    // fault shared by both sides of the IPC library shows.
    bool raw_as = true;
    int tool_limit_ms = 20000;        // a hung status tool run is ended after this (and a second's grace)
    int lock_limit_ms = 30000;        // a held bus lock is taken over after at most this
    int pass_work_ms = 1000;          // a healthy pass's work on top of its one-second sleep
    FILE *trace = nullptr;            // every command and check, when set
};

struct Stats {
    int fds = -1;
    long rss_kb = -1;
    long long cpu_ms = -1;            // the daemon and the commands it waited for
    int64_t t_ns = 0;
};

struct Result {
    uint64_t events = 0;
    uint64_t checks_passed = 0, checks_failed = 0;
    uint64_t checks_undecided = 0;    // of the failed: could not decide within their limit
    uint64_t restarts = 0;
    uint64_t restarts_lock_left_held = 0;   // a killed daemon left the bus lock held: each a failed check
    std::string first_mismatch;       // with the commands that led to it
    std::vector<std::string> failures;   // every failed check, one line each (minute of the run, what, why)
    std::string error;                // the board itself failed
    Stats start, after_minute, end;   // the daemon's cost, as the run went (after a restart: the new one's)
    int fds_max = -1;                 // of the samples taken once a minute
    long rss_max_kb = -1;
    double seconds = 0;
    double pass_ms = 0;               // mean length of a healthy pass, from the sensor's reads
};

// Runs the soak; false when the board could not be run at all (`error`).
bool run(const Options &o, Result *r);

// The figures of a run, one per line.
std::string report(const Options &o, const Result &r);

}  // namespace soak
