/*
 * Computes the LED picture expected for a board state. settle() derives the lamps and the status
 * code from the state alone, but the bar also depends on DaemonMemory, so calls must follow time
 * order with the same memory. timed_phases() separately expands a blink code into the phases shown
 * under a time limit, from the shared kCodes table.
 */
#include "soak_model.h"

#include <algorithm>
#include <cstdio>

namespace soak {

namespace {

struct Band {
    int first_channel, last_channel;
    int floor_dbm[5];                 // weakest signal for levels 5, 4, 3, 2, 1
};
constexpr Band k5GHz = {36, 165, {-60, -62, -65, -68, -70}};
constexpr int k24GHzFloor[5] = {-60, -65, -70, -75, -80};

}  // namespace

int bar_level(int channel, int rssi_dbm, bool infrastructure) {
    if (!infrastructure) return 0;
    // Channels outside 36 to 165 take the 2.4 GHz floors: at -63 dBm channel 165 gives level 3,
    // channel 166 level 4.
    const bool five = channel >= k5GHz.first_channel && channel <= k5GHz.last_channel;
    const int *floor = five ? k5GHz.floor_dbm : k24GHzFloor;
    for (int i = 0; i < 5; ++i)
        if (rssi_dbm >= floor[i]) return 5 - i;
    return 0;
}

// A silent tool hides even a WPS run in progress.
int wps_row(const BoardState &b) {
    if (b.tool_silent) return -1;
    if (b.wps == 1) return 0;
    if (b.wps == 3) return b.wps_code == 4 || b.wps_code == 5 ? 1 : 2;
    return -1;   // idle, or the success marker
}

Picture settle(const BoardState &b, DaemonMemory *m, bool gate_open, int64_t now_ns) {
    Picture p;
    p.eth = b.cable && b.full;
    p.usb1 = b.usb[0];
    p.usb2 = b.usb[1];

    const bool wifi = gate_open && m->wlan_present;
    const bool as_hides = b.as == AsMode::Answer && b.as_byte != 0;
    // The first match wins, so the order is the fault priority; a nonzero `as` answer skips only
    // codes 2 and 3.
    if (!b.cable) p.status = 1;
    else if (wifi && !as_hides && !b.wlan_up) p.status = 2;
    else if (wifi && !as_hides && !b.wlan_addr) p.status = 3;
    else if (b.sensor_nak || b.temp_mdeg > 85000) p.status = 4;
    else if (!b.terminal && !b.barrel) p.status = 5;

    if (!wifi) {
        m->bar_row = -1;
        return p;   // the bar stays dark as start-up left it
    }
    // Must precede the row choice, so a pass at exactly 30 s already shows the level.
    if (m->bar_row > 0 && now_ns - m->bar_timed_start_ns >= kWpsFailNs) m->bar_expired = true;
    const int row = wps_row(b);
    // Only row 0 clears an expired failure; until then every failure row shows the level. Before
    // expiry, a change of failure row restarts the timer.
    if (row == 0 || (row > 0 && !m->bar_expired)) {
        if (m->bar_row != row) {
            m->bar_row = row;
            m->bar_expired = false;
            m->bar_timed_start_ns = now_ns;
        }
        p.bar_pattern = 6 + row;
    } else {
        m->bar_row = -1;
        p.bar_level = b.tool_silent ? 0 : bar_level(b.channel, b.rssi, b.infrastructure);
    }
    return p;
}

int cycle_ms(int code) {
    int ms = 0;
    for (int i = 0; i < kCodes[code].pairs; ++i) ms += kCodes[code].pair[i].on_ms + kCodes[code].pair[i].off_ms;
    return ms;
}

std::vector<Shown> timed_phases(int code, int duration_ms) {
    const Code &c = kCodes[code];
    std::vector<Shown> out;
    int64_t left = duration_ms;
    int step = 0;
    bool lit = true;   // started: the first flash is on
    for (;;) {
        const Pair &p = c.pair[step];
        out.push_back({lit ? 1 : 0, lit ? p.on_ms : p.off_ms, left == 0 ? 1 : 0});
        if (left == 0) break;   // this expiry puts it out for good
        // Clamped because the loop ends only on exactly zero: code 1 with 100 ms shows its full
        // 700 ms flash, then stops.
        left = std::max<int64_t>(0, left - (lit ? p.on_ms : p.off_ms));
        if (!lit) step = (step + 1) % c.pairs;
        lit = !lit;
    }
    // A code that ends in the dark shows its last light as the end.
    if (!out.empty() && !out.back().on) out.pop_back();
    return out;
}

std::string describe(const Picture &p) {
    char s[160];
    snprintf(s, sizeof s, "eth=%d usb1=%d usb2=%d status=%d bar_pattern=%d bar_level=%d", p.eth, p.usb1, p.usb2,
             p.status, p.bar_pattern, p.bar_level);
    return s;
}

}  // namespace soak
