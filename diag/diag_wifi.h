// Wi-Fi evaluations: the association state from the `as` service, the two
// Wi-Fi conditions of the shared table, the WPS row and the signal level.
#pragma once

#include <cstdint>

inline constexpr int WPS_ROW_NONE = -1;

uint8_t query_as_state();
int check_wlan_not_running();
int check_wlan_no_address();
int get_wps_row();        // 0..2 or WPS_ROW_NONE
int get_signal_level();   // 0..5
