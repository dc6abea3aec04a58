// Wi-Fi evaluations (work in progress).
#include "diag.h"

const LedDiagRule wps_led_diag[WPS_ROWS] = {
    {0x0100, 4, 6, -1, nullptr},
    {0x0200, 4, 7, 30000, nullptr},
    {0x0400, 4, 8, 30000, nullptr},
};
const int32_t rssi_bar_tbl_5GHZ[5] = {-60, -62, -65, -68, -70};
const int32_t rssi_bar_tbl_2GHZ[5] = {-60, -65, -70, -75, -80};

uint8_t query_as_state() { return 0; }
int check_wlan_not_running() { return 0; }
int check_wlan_no_address() { return 0; }
int get_wps_row() { return WPS_ROW_NONE; }
int get_signal_level() { return 0; }
