// Internals of the start-up and the main loop, shared with their tests.
#pragma once

#include <cstdint>

#include "diag.h"
#include "diag_rules.h"

// A row fed by the event monitors: the check it is recognised by and the
// changes (DIAG_EVENT_*) that call for its re-evaluation. Every other row is
// polled: only a pass evaluates it.
struct DiagEventFeed {
    int (*check)();
    uint32_t events;
};

// The main loop's pass over any three tables (diag_main_pass gives the
// built-in ones), with the built-in event feeds or with `feeds`.
void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared);
void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared, const DiagEventFeed *feeds, int n_feeds);
// The step between passes after the monitors reported `changes`: the
// dedicated rows those feed, and the shared LED's choice when they feed a
// shared row, with the polled rows' last values from the passes. Never
// calls a polled check, never touches the bar.
void diag_early_step_tables(uint16_t *shown_mask, uint32_t changes, const LedDiagRule *dedicated,
                            int n_dedicated, const LedDiagRule *shared, int n_shared,
                            const DiagEventFeed *feeds, int n_feeds);
// Forgets the polled rows' last values, as at start.
void diag_loop_forget();

// Start-up probes (interfaces, Ethernet link) whose runner failed on every
// attempt are tried once more on each pass, until each answers once.
void startup_probes_retry();

// Opens the datagram socket that carries the Ethernet queries; -1 on failure.
int open_ethtool_socket();

// Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, those not ignored
// at start) are blocked in the calling thread, and so in every thread it
// creates afterwards, and taken by one thread of their own. That thread
// waits, within the bus lock's limit and a margin, until no thread holds or
// waits for a platform lock, then lets the signal end the process as it
// would have. Call before any other thread starts. False, with the mask
// left as it was, when the thread cannot be started.
bool diag_start_termination_thread();
