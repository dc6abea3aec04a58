// What the LEDs must show for a state of the board, written from the
// device's documented behaviour and kept apart from the daemon's own tables:
// the soak compares the daemon against this, so the two must not share code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
constexpr int kWpsFailMs = 30000;
// The Wi-Fi evaluations begin this long after the daemon starts.
constexpr int64_t kGateNs = 5LL * 1000 * 1000 * 1000;

// The blink codes: on/off pairs in ms, repeated. A long flash is 700/300, a
// short one 200/200; every code but the even blink (6) ends on a 2 s pause.
struct Pair {
    int on_ms, off_ms;
};
struct Code {
    int pairs;
    Pair pair[7];
};
constexpr Code kCodes[9] = {
    {0, {}},
    {4, {{700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {5, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {6, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 2000}}},
    {4, {{700, 300}, {200, 200}, {200, 200}, {200, 2000}}},
    {3, {{700, 300}, {200, 200}, {200, 2000}}},
    {1, {{200, 200}}},
    {5, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}}},
    {7, {{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 200}, {200, 2000}}},
};
int cycle_ms(int code);

// One phase of light or dark, as an LED shows it.
struct Shown {
    int on;
    int ms;
    int after_limit = 0;              // begun once the time was used up
};
// The phases a code started with a limit of `duration_ms` shows, from its
// first flash to its last (the dark that follows is for good): each phase
// is charged as it ends and the code stops at the first expiry that finds
// its time used up, so the light outlasts the limit by up to one phase. The
// daemon's next pass sees the time used up and stops the code: a flash
// begun after that may be cut short or not shown at all.
std::vector<Shown> timed_phases(int code, int duration_ms);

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
