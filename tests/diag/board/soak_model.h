// What the LEDs must show for a state of the board, written from the
// device's documented behaviour and kept apart from the daemon's own tables:
// the soak compares the daemon against this, so the two must not share code.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

enum class AsMode { Answer, Error, Off };

// The board's inputs as the soak has set them.
struct BoardState {
    int cable = 1, full = 1, speed = 100;
    int wlan_up = 1, wlan_addr = 1;
    int usb[2] = {0, 0};
    int temp_mdeg = 40000;
    int sensor_nak = 0;
    int terminal = 1, barrel = 1;
    int wps = 0;                      // 0 idle, 1 in progress, 2 success, 3 failed
    int wps_code = 0;
    int rssi = -55, channel = 6;
    int infrastructure = 1;
    int tool_silent = 0;
    AsMode as = AsMode::Answer;
    int as_byte = 0;
};

// The daemon's own memory that outlives a pass: what it found at start-up
// and what the bar's WPS pattern has done.
struct DaemonMemory {
    int wlan_present = 1;             // wlan0 was up when the daemon started
    int bar_row = -1;                 // WPS row on show: 0 in progress, 1 or 2 failed; -1 none
    bool bar_expired = false;         // a timed WPS pattern ran out and none was started since
    int64_t bar_timed_start_ns = 0;
};

// Timed WPS failure patterns last this long.
constexpr int64_t kWpsFailNs = 30LL * 1000 * 1000 * 1000;

struct Picture {
    int eth = 0, usb1 = 0, usb2 = 0;
    int status = 0;                   // blink code on the status LED, 0 dark
    int bar_pattern = 0;              // WPS blink code on the bar, 0 for none
    int bar_level = 0;                // bar level when no pattern runs
};

// Signal level 0..5 the bar shows for a report of the status tool.
int bar_level(int channel, int rssi_dbm, bool infrastructure);

// The WPS row the tool and the marker files choose, -1 for none.
int wps_row(const BoardState &b);

// One settled pass of the daemon over `b`, `now_ns` being when the state
// took effect: updates the bar's WPS memory and returns the picture.
// `gate_open`: the Wi-Fi checks have begun (five seconds after start-up).
Picture settle(const BoardState &b, DaemonMemory *m, bool gate_open, int64_t now_ns);

std::string describe(const Picture &p);

}  // namespace soak
