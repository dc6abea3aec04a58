// Internals of the Wi-Fi evaluations, shared with their tests and fuzzers:
// the parsers of the status tool's output and of the failure marker, and
// the signal thresholds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag_wifi.h"

// `out` is the runner's packed output (lines each ending in a NUL) of `cap`
// bytes; nothing beyond it is read. True when the Topology, Channel and RSSI
// lines all match; the topology word is stored only if it fits `topo_cap`.
bool wifi_parse_signal(const char *out, std::size_t cap, char *topology, std::size_t topo_cap,
                       int *channel, int *rssi);
// 1 when the first line (within `cap` bytes) contains "Yes".
int wifi_wps_in_progress(const char *out, std::size_t cap);
// The row for a NUL-terminated failure marker: 1 for code 4 or 5, else 2.
int wifi_wps_failure_row(const char *content);

// Thresholds in dBm for bar levels 5 down to 1.
extern const int32_t rssi_bar_tbl_5GHZ[5];
extern const int32_t rssi_bar_tbl_2GHZ[5];
