// Wi-Fi evaluations: the two Wi-Fi faults of the status LED (association
// state from the `as` service plus the route monitor's bits), the WPS row
// of the bar and the signal level.
//
// The Wi-Fi status tool's output is foreign text: every parse here stays
// inside the collected output and inside its own buffers whatever it prints.
#include "diag_wifi.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag_common.h"
#include "diag_rules.h"
#include "diag_utils.h"
#include "diag_wifi_internal.h"
#include "velipc.h"

// Thresholds in dBm for bar levels 5 down to 1.
const int32_t rssi_bar_tbl_5GHZ[5] = {-60, -62, -65, -68, -70};
const int32_t rssi_bar_tbl_2GHZ[5] = {-60, -65, -70, -75, -80};

namespace {

constexpr const char *kSourceName = "diag";

constexpr const char *kWpsCommand =
    "/usr/sbin/kvo_wpa_stat -n | grep 'WPS Mode:' | cut -d ':' -f2 | tr -d ' '";
constexpr int kWpsCapacity = 128;
constexpr const char *kSignalCommand = "/usr/sbin/kvo_wpa_stat -n |grep -E 'Topology|Channel|RSSI'";
constexpr int kSignalCapacity = 256;
constexpr const char *kWpsSuccessMarker = "/tmp/wps.success";
constexpr const char *kWpsFailedMarker = "/tmp/wps.failed";

// Longest topology word taken; a longer one makes its line malformed
// rather than being cut down to something that might match.
constexpr std::size_t kTopologyMax = 63;

// The next NUL-terminated line of the runner's packed output, or null when
// it would run past the collected bytes.
const char *next_line(const char *&pos, const char *end) {
    if (pos >= end) return nullptr;
    const void *nul = std::memchr(pos, '\0', static_cast<std::size_t>(end - pos));
    if (nul == nullptr) return nullptr;
    const char *line = pos;
    pos = static_cast<const char *>(nul) + 1;
    return line;
}

int rssi_level(const int32_t table[5], int32_t rssi) {
    for (int i = 0; i < 5; ++i) {
        if (rssi >= table[i]) return 5 - i;
    }
    return 0;
}

// Shared by both Wi-Fi faults: false unless the gate is open, wlan0 exists
// and the `as` service does not suppress the indication; then true while
// `bit` is clear.
int wlan_fault(uint32_t bit) {
    if (wifi_check_enabled.load() == 0) return 0;
    if (interface_exist("wlan0") == 0) return 0;
    if (query_as_state() != 0) return 0;
    return (diagNetLinkstatus.load() & bit) == 0 ? 1 : 0;
}

// What each marker said when it was last read. Its writer holds the
// marker's lock while it writes; a lock not granted within its limit says
// nothing about the marker, so the last value read stands (absent until
// one was read). Without this, a success marker held briefly by its writer
// would let a stale failure marker win. Main thread only.
bool success_present = false;
int failure_row = WPS_ROW_NONE;

bool success_marker_present() {
    char *content = nullptr;
    int length = 0;
    const int rc = read_marker_file(kWpsSuccessMarker, &content, &length);
    if (rc == READ_FILE_LOCKED) return success_present;
    if (rc == 0) std::free(content);
    success_present = rc == 0;
    return success_present;
}

int failure_marker_row() {
    char *content = nullptr;
    int length = 0;
    const int rc = read_marker_file(kWpsFailedMarker, &content, &length);
    if (rc == READ_FILE_LOCKED) return failure_row;
    if (rc != 0) {
        failure_row = WPS_ROW_NONE;
    } else {
        failure_row = wifi_wps_failure_row(content);
        std::free(content);
    }
    return failure_row;
}

}  // namespace

bool wifi_parse_signal(const char *out, std::size_t cap, char *topology, std::size_t topo_cap,
                       int *channel, int *rssi) {
    if (out == nullptr || topology == nullptr || topo_cap == 0 || channel == nullptr ||
        rssi == nullptr) {
        return false;
    }
    const char *pos = out;
    const char *end = out + cap;
    const char *topo_line = next_line(pos, end);
    const char *chan_line = next_line(pos, end);
    const char *rssi_line = next_line(pos, end);
    if (topo_line == nullptr || chan_line == nullptr || rssi_line == nullptr) return false;

    char word[kTopologyMax + 1];
    int used = 0;
    if (std::sscanf(topo_line, "Topology: %63s%n", word, &used) != 1) return false;
    const char after = topo_line[used];
    if (after != '\0' && !std::isspace(static_cast<unsigned char>(after))) return false;
    std::size_t wlen = std::strlen(word);
    if (wlen >= topo_cap) return false;

    int ch = 0;
    if (std::sscanf(chan_line, "Channel: %d ", &ch) != 1) return false;
    int magnitude = 0;
    if (std::sscanf(rssi_line, "RSSI: -%d dBm", &magnitude) != 1) return false;
    if (magnitude == INT_MIN) return false;  // its negative does not exist

    std::memcpy(topology, word, wlen + 1);
    *channel = ch;
    *rssi = -magnitude;
    return true;
}

int wifi_wps_in_progress(const char *out, std::size_t cap) {
    if (out == nullptr) return 0;
    std::size_t n = strnlen(out, cap);
    return memmem(out, n, "Yes", 3) != nullptr ? 1 : 0;
}

int wifi_wps_failure_row(const char *content) {
    // atoi's reading (blanks, sign, digits), saturated instead of overflowing.
    const char *p = content;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long code = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (code < INT_MAX) code = code * 10 + (*p - '0');
        ++p;
    }
    if (negative) code = -code;
    return code == 4 || code == 5 ? 1 : 2;
}

uint8_t query_as_state() {
    auto *msg = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    if (msg == nullptr) return 0;
    msg->msg_type = VELIPC_AS_QUERY;
    uint8_t answer = 0;
    int32_t rc = velipc_send_and_get_msg(nullptr, msg, msg, VELIPC_EP_AS);
    if (rc != VELIPC_OK || (msg->flags & VELIPC_FLAG_ERROR) != 0) {
        DIAG_LOG(TLOG_ERROR, "velipc_send_and_get_msg() failed");
    } else {
        answer = msg->data[0];
    }
    std::free(msg);
    return answer;
}

int check_wlan_not_running() { return wlan_fault(LINK_WLAN0_UP); }

int check_wlan_no_address() { return wlan_fault(LINK_WLAN0_ADDR); }

int get_wps_row() {
    char out[kWpsCapacity] = {};
    bool got = false;
    for (int attempt = 0; attempt < DIAG_PROBE_ATTEMPTS && !got; ++attempt) {
        out[0] = '\0';
        if (exec_system_cmd_print_within(kWpsCommand, out, kWpsCapacity, STATUS_TOOL_TIME_LIMIT_MS) == -1 ||
            out[0] == '\0') {
            sleep(1);
            continue;
        }
        got = true;
    }
    if (!got) return WPS_ROW_NONE;
    if (wifi_wps_in_progress(out, sizeof out)) return 0;

    if (success_marker_present()) return WPS_ROW_NONE;
    return failure_marker_row();
}

int get_signal_level() {
    int level = 0;
    bool five_ghz = false;
    for (int attempt = 0; attempt < DIAG_PROBE_ATTEMPTS; ++attempt) {
        char command[128];
        std::snprintf(command, sizeof command, "%s", kSignalCommand);
        char out[kSignalCapacity] = {};
        if (exec_system_cmd_print_within(command, out, kSignalCapacity, STATUS_TOOL_TIME_LIMIT_MS) == -1 ||
            out[0] == '\0') {
            sleep(1);
            continue;
        }
        char topology[32];
        int channel = 0;
        int rssi = 0;
        if (!wifi_parse_signal(out, sizeof out, topology, sizeof topology, &channel, &rssi)) {
            sleep(1);
            continue;
        }
        if (channel >= 36 && channel <= 165) five_ghz = true;
        if (std::strcmp(topology, "Infrastructure") != 0) {
            sleep(1);
            continue;
        }
        level = rssi_level(five_ghz ? rssi_bar_tbl_5GHZ : rssi_bar_tbl_2GHZ, rssi);
    }
    return level;
}
