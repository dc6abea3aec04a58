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

// Opens the datagram socket that carries the Ethernet queries; -1 on failure.
int open_ethtool_socket();
