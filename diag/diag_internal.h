// Internals of the start-up and the main loop, shared with their tests.
#pragma once

#include <cstdint>

#include "diag.h"
#include "diag_rules.h"

// The main loop's pass over any three tables (diag_main_pass gives the
// built-in ones).
void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared);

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
