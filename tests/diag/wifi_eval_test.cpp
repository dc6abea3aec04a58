// Wi-Fi evaluations in process: the status tool, the marker files, the
// `as` exchange and the pauses are replaced at link time, so every attempt
// and every pause can be scripted and counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diag_rules.h"
#include "diag_utils.h"
#include "diag_wifi.h"
#include "diag_wifi_internal.h"
#include "log_capture.h"
#include "velipc.h"

namespace {

// One scripted answer of the runner. A default one, return code 0 and no lines, is a run that
// succeeded and printed nothing, which the code under test treats like a failed attempt.
struct RunResult {
    int rc = 0;
    std::vector<std::string> lines;  // as the tool prints them, line feeds included
};

// Taken from the front, one per command. Once the script is used up the runner fake answers 0 with
// no output, so an unplanned attempt shows up as an extra command or pause instead of stopping the
// test.
std::deque<RunResult> runs;
std::vector<std::string> commands;
std::vector<int> capacities;
std::vector<int> limits;
std::map<std::string, std::string> files;  // marker path -> content
std::vector<std::string> locked;           // markers whose lock is never granted
std::vector<std::string> files_asked;
std::vector<unsigned> pauses;

struct AsFake {
    // Decides whether the other two fields count: the exchange fake copies flags and byte into the
    // reply on VELIPC_OK and otherwise leaves the reply as it was sent.
    int32_t rc = VELIPC_OK;
    uint32_t flags = 0;
    uint8_t byte = 0;
};
AsFake as_fake;
int as_calls = 0;

// Clears the scripts and the records of the fakes, and nothing else. The marker values remembered
// by the code under test outlive it, and so do wifi_check_enabled and diagNetLinkstatus, so a test
// that depends on those has to set them itself.
void reset() {
    runs.clear();
    commands.clear();
    capacities.clear();
    limits.clear();
    files.clear();
    locked.clear();
    files_asked.clear();
    pauses.clear();
    as_fake = AsFake{};
    as_calls = 0;
}

}  // namespace

extern "C" {
// The runner packs lines as the real one does: each followed by a NUL,
// stopping at the first line that does not fit.
int __wrap__Z28exec_system_cmd_print_withinPKcPcii(const char *command, char *output, int capacity,
                                                   int limit_ms) {
    // Recorded before the script is looked at, so an attempt beyond the scripted ones is still
    // counted.
    commands.push_back(command);
    capacities.push_back(capacity);
    limits.push_back(limit_ms);
    RunResult r;
    if (!runs.empty()) {
        r = runs.front();
        runs.pop_front();
    }
    output[0] = '\0';
    char *pos = output;
    int left = capacity;
    for (const std::string &line : r.lines) {
        int len = static_cast<int>(line.size());
        // A line takes its length plus one byte for the NUL, hence >= and not >. With 256 bytes a
        // line of 255 fits exactly and leaves 0, so whatever follows is dropped; the split
        // topology line below (10 + 245 characters) meets this case.
        if (len >= left) break;
        std::memcpy(pos, line.c_str(), line.size() + 1);
        pos += len + 1;
        left -= len + 1;
    }
    return r.rc;
}

// The linker's wrap option sends calls of a symbol to the same name behind __wrap_. The symbol
// here is the mangled C++ name, so the function must sit in extern "C" to avoid being mangled
// again, and a change to the real function's parameters needs a new name here.
int __wrap__Z16read_marker_filePKcPPcPi(const char *path, char **buffer, int *length) {
    files_asked.push_back(path);
    // Looked up before the content, so a marker that is both locked and present answers
    // READ_FILE_LOCKED. On this path and for an absent marker, buffer and length are left
    // untouched.
    for (const std::string &l : locked)
        if (l == path) return READ_FILE_LOCKED;
    auto it = files.find(path);
    if (it == files.end()) return -1;
    *buffer = static_cast<char *>(std::malloc(it->second.size() + 1));
    // Copies the terminating NUL as well, while the reported length leaves it out. The buffer
    // comes from malloc and passes to the caller.
    std::memcpy(*buffer, it->second.c_str(), it->second.size() + 1);
    *length = static_cast<int>(it->second.size());
    return 0;
}

// Returns 0, as sleep does when the whole time has passed, so the caller sees a full pause while
// the test loses no time.
unsigned __wrap_sleep(unsigned seconds) {
    pauses.push_back(seconds);
    return 0;
}

int32_t __wrap_velipc_send_and_get_msg(velipc_sender *handle, const velipc_msg *request,
                                       velipc_msg *reply, const char *endpoint) {
    ++as_calls;
    EXPECT_EQ(handle, nullptr);
    // The caller passes one record as both request and reply. The checks of the request therefore
    // have to stay ahead of the writes to the reply below, which overwrite the same flags,
    // data_len and data.
    EXPECT_EQ(static_cast<const void *>(request), static_cast<const void *>(reply));
    EXPECT_STREQ(endpoint, "/tmp/ipc/as.ipc");
    EXPECT_EQ(request->msg_type, VELIPC_AS_QUERY);
    EXPECT_EQ(request->param, 0);
    EXPECT_EQ(request->flags, 0u);
    EXPECT_EQ(request->data_len, 0);
    if (as_fake.rc == VELIPC_OK) {
        reply->flags = as_fake.flags;
        reply->data_len = 1;
        reply->data[0] = as_fake.byte;
    }
    return as_fake.rc;
}
}

namespace {

const char *kSignalCommand = "/usr/sbin/kvo_wpa_stat -n |grep -E 'Topology|Channel|RSSI'";
const char *kWpsCommand =
    "/usr/sbin/kvo_wpa_stat -n | grep 'WPS Mode:' | cut -d ':' -f2 | tr -d ' '";

// Builds one complete reading in the order topology, channel, signal, padded with blanks before
// and after the values. The signal is passed with its sign, so -59 becomes "-59 dBm".
RunResult signal_out(const std::string &topology, int channel, int rssi) {
    return {0,
            {"Topology:              " + topology + " \n",
             "Channel:               " + std::to_string(channel) + " \n",
             "RSSI:                  " + std::to_string(rssi) + " dBm\n"}};
}

// ---- Signal level ------------------------------------------------------------

TEST(SignalLevel, TablesAtTheirEdges) {
    // A signal of -63 tells the two tables apart: it gives 4 on channels 14, 35 and 166 but 3 on
    // 36 and 165, which puts both ends of the 5 GHz range, 36 and 165, inside it. The other rows
    // sit at or next to the limits, such as -65 for level 4 and -66 for level 3.
    const struct {
        int channel, rssi, level;
    } rows[] = {
        {6, -59, 5},  {6, -60, 5},  {6, -65, 4},  {6, -66, 3},  {6, -75, 2},
        {6, -80, 1},  {6, -81, 0},  {14, -63, 4}, {36, -60, 5}, {36, -62, 4},
        {36, -63, 3}, {36, -68, 2}, {36, -70, 1}, {36, -71, 0}, {165, -63, 3},
        {166, -63, 4}, {35, -63, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("channel " + std::to_string(r.channel) + " rssi " + std::to_string(r.rssi));
        reset();
        // A good reading does not end the call: all three attempts are made, and three commands
        // are expected below. Successful attempts are not followed by a pause.
        for (int i = 0; i < 3; ++i) runs.push_back(signal_out("Infrastructure", r.channel, r.rssi));
        EXPECT_EQ(get_signal_level(), r.level);
        EXPECT_EQ(commands, std::vector<std::string>(3, kSignalCommand));
        EXPECT_EQ(capacities, std::vector<int>(3, 256));
        EXPECT_TRUE(pauses.empty());
    }
}

// The second attempt decides the level, because the third fails and adds just its one pause. It
// reads channel 6, yet -63 is rated 3 by the table that channel 36 selected in the first attempt.
TEST(SignalLevel, FiveGigahertzFlagStaysForTheCall) {
    reset();
    runs.push_back(signal_out("Infrastructure", 36, -63));
    runs.push_back(signal_out("Infrastructure", 6, -63));  // 2.4 GHz table would say 4
    runs.push_back({-1, {}});
    EXPECT_EQ(get_signal_level(), 3);
    EXPECT_EQ(pauses, std::vector<unsigned>{1});
    // And it does not outlive the call.
    reset();
    for (int i = 0; i < 3; ++i) runs.push_back(signal_out("Infrastructure", 6, -63));
    EXPECT_EQ(get_signal_level(), 4);
}

// The levels of the three attempts are neither averaged nor compared: -50 gives 5, then -77
// replaces it with 1. The third reading is the strongest but has another topology, so it costs a
// pause and changes nothing.
TEST(SignalLevel, LastSuccessfulAttemptDecides) {
    reset();
    runs.push_back(signal_out("Infrastructure", 6, -50));
    runs.push_back(signal_out("Infrastructure", 6, -77));
    runs.push_back(signal_out("Adhoc", 6, -40));
    EXPECT_EQ(get_signal_level(), 1);
    EXPECT_EQ(pauses, std::vector<unsigned>{1});
}

// The level starts at 0 and no attempt raises it. Three pauses for three attempts mean that the
// last attempt is followed by one too.
TEST(SignalLevel, OtherTopologyOnEveryAttemptGivesZeroAfterThreePauses) {
    reset();
    for (int i = 0; i < 3; ++i) runs.push_back(signal_out("Adhoc", 6, -40));
    EXPECT_EQ(get_signal_level(), 0);
    EXPECT_EQ(pauses, std::vector<unsigned>(3, 1));
}

// Whatever the tool prints, an attempt either yields a complete reading or
// nothing (a pause, the level unchanged).
TEST(SignalLevel, MissingOrMalformedLinesYieldNothing) {
    const std::string long_word(300, 'I');
    const struct {
        const char *name;
        RunResult out;
    } rows[] = {
        {"runner failed", {-1, {}}},
        {"no output", {0, {}}},
        {"two lines", {0, {"Topology: Infrastructure\n", "Channel: 6\n"}}},
        {"lines out of order",
         {0, {"Channel: 6\n", "Topology: Infrastructure\n", "RSSI: -40 dBm\n"}}},
        {"channel not a number",
         {0, {"Topology: Infrastructure\n", "Channel: six\n", "RSSI: -40 dBm\n"}}},
        {"signal without its minus",
         {0, {"Topology: Infrastructure\n", "Channel: 6\n", "RSSI: 40 dBm\n"}}},
        {"empty topology", {0, {"Topology:\n", "Channel: 6\n", "RSSI: -40 dBm\n"}}},
        {"topology word longer than its buffer",
         {0, {"Topology: Infrastructure" + std::string(40, 'x') + "\n", "Channel: 6\n",
              "RSSI: -40 dBm\n"}}},
        {"topology line longer than a runner line",
         {0, {"Topology: " + long_word.substr(0, 245), long_word.substr(245) + "\n",
              "Channel: 6\n", "RSSI: -40 dBm\n"}}},
        {"signal too large to negate",
         {0, {"Topology: Infrastructure\n", "Channel: 6\n", "RSSI: --2147483648 dBm\n"}}},
    };
    // The good first attempt sets level 5, and the two bad ones must leave it there. The level
    // alone would not show that a line was wrongly accepted, since -40 is a strong signal as well;
    // the two pauses do. In the last row the number after the first minus is -2147483648, whose
    // negation does not fit a 32-bit int.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        runs.push_back(signal_out("Infrastructure", 6, -50));
        runs.push_back(r.out);
        runs.push_back(r.out);
        EXPECT_EQ(get_signal_level(), 5);
        EXPECT_EQ(pauses, std::vector<unsigned>(2, 1));
    }
}

TEST(SignalParse, StaysInsideOutputAndTopologyBuffer) {
    char topo[16];
    int channel = -1;
    int rssi = 1;
    // Packed output whose last line has no NUL inside the given size.
    std::string packed = std::string("Topology: Infrastructure\n") + '\0' + "Channel: 6\n" + '\0' +
                         "RSSI: -40 dBm";
    // Holds the packed bytes and no more, so a parser that looked for the missing NUL would read
    // past the end of the vector's elements. Adding that single byte afterwards is what turns the
    // refusal into a success.
    std::vector<char> exact(packed.begin(), packed.end());
    EXPECT_FALSE(wifi_parse_signal(exact.data(), exact.size(), topo, sizeof topo, &channel, &rssi));
    exact.push_back('\0');
    ASSERT_TRUE(wifi_parse_signal(exact.data(), exact.size(), topo, sizeof topo, &channel, &rssi));
    EXPECT_STREQ(topo, "Infrastructure");
    EXPECT_EQ(channel, 6);
    EXPECT_EQ(rssi, -40);
    // "Infrastructure" needs 15 bytes: a 14-byte buffer refuses it whole.
    char small[14];
    // A known filler, so that even a partly copied word would show in the first byte.
    std::memset(small, 'z', sizeof small);
    EXPECT_FALSE(wifi_parse_signal(exact.data(), exact.size(), small, sizeof small, &channel, &rssi));
    EXPECT_EQ(small[0], 'z');
}

// ---- WPS row -------------------------------------------------------------------

struct WpsCase {
    const char *name;
    std::vector<RunResult> tool;
    // Absent and empty differ: no value means there is no such file, while "" is a file without
    // content. An empty success marker still counts as success, and an empty failure marker gives
    // row 2.
    std::optional<std::string> success;
    std::optional<std::string> failed;
    int row;
    std::size_t pauses;
    // Marker paths in the order they are read. An empty list means that the tool's answer, or its
    // lack of one, settled the row before any marker was opened.
    std::vector<std::string> asked;
};

TEST(WpsRow, ChoosesFromToolThenSuccessThenFailureMarker) {
    const std::string S = "/tmp/wps.success";
    const std::string F = "/tmp/wps.failed";
    const RunResult no = {0, {"No\n"}};
    // The failure marker is judged by its leading number: 4 or 5 gives row 1, anything else row 2.
    // 4294967300 is 2^32 + 4, so a conversion cut to 32 bits would take it for 4 and give row 1
    // instead of the expected 2.
    const WpsCase cases[] = {
        {"Yes beats both markers", {{0, {"Yes\n"}}}, "", "4", 0, 0, {}},
        {"Yes anywhere in the first line", {{0, {"PBC-Yes-2\n"}}}, {}, {}, 0, 0, {}},
        {"Yes on a later line does not count", {{0, {"No\n", "Yes\n"}}}, {}, {}, WPS_ROW_NONE, 0,
         {S, F}},
        {"success beats failure", {no}, "", "4", WPS_ROW_NONE, 0, {S}},
        {"failure 5 and a line feed", {no}, {}, "5\n", 1, 0, {S, F}},
        {"failure 4 after blanks", {no}, {}, "  4", 1, 0, {S, F}},
        {"failure 4 then text", {no}, {}, "4 (overlap)", 1, 0, {S, F}},
        {"failure 12", {no}, {}, "12", 2, 0, {S, F}},
        {"failure empty", {no}, {}, "", 2, 0, {S, F}},
        {"failure -4", {no}, {}, "-4", 2, 0, {S, F}},
        {"failure far too large", {no}, {}, "4294967300", 2, 0, {S, F}},
        {"no marker", {no}, {}, {}, WPS_ROW_NONE, 0, {S, F}},
        {"a lone line feed counts as output", {{0, {"\n"}}}, {}, "4", 1, 0, {S, F}},
        {"failed and silent attempts are retried", {{-1, {}}, {0, {}}, {0, {"Yes\n"}}}, {}, {}, 0,
         2, {}},
        {"no output three times gives none", {{0, {}}, {-1, {}}, {0, {}}, {0, {"Yes\n"}}}, "", "4",
         WPS_ROW_NONE, 3, {}},
    };
    for (const WpsCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The last case scripts a fourth run that says Yes. It must stay unused: a fourth attempt
        // would turn the expected WPS_ROW_NONE into row 0. The markers are set there as well, to
        // show that they are not consulted when the tool gave no output.
        runs.assign(c.tool.begin(), c.tool.end());
        if (c.success) files[S] = *c.success;
        if (c.failed) files[F] = *c.failed;
        EXPECT_EQ(get_wps_row(), c.row);
        // Compares the number of pauses and their length in one step: two retries must give
        // exactly {1, 1}.
        EXPECT_EQ(pauses, std::vector<unsigned>(c.pauses, 1));
        EXPECT_EQ(files_asked, c.asked);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands[0], kWpsCommand);
        EXPECT_EQ(capacities[0], 128);
        for (int limit : limits) EXPECT_EQ(limit, STATUS_TOOL_TIME_LIMIT_MS);
    }
}

// A marker whose writer holds its lock past the reader's limit keeps the
// value it had when last read; one never read counts as absent. The steps
// run in order, each after the one before.
TEST(WpsRow, MarkerLockedPastItsLimitKeepsItsLastValue) {
    struct Step {
        const char *name;
        std::optional<std::string> success;  // content, or absent
        std::optional<std::string> failed;
        bool success_locked;
        bool failed_locked;
        int row;
    };
    // The first step reads both markers as absent, which replaces whatever earlier tests left
    // remembered. In the fifth step the file holds 5 but is locked, so the 4 from before gives row
    // 1; treating the lock as absence would give WPS_ROW_NONE. The last step is the reverse: the 4
    // in the file is never read, and the remembered absence stands.
    const Step steps[] = {
        {"neither marker", {}, {}, false, false, WPS_ROW_NONE},
        {"failure 4", {}, "4", false, false, 1},
        {"success written", "", "4", false, false, WPS_ROW_NONE},
        {"success locked by its writer: still success", "", "4", true, false, WPS_ROW_NONE},
        {"success gone, failure locked: still failure 4", {}, "5", false, true, 1},
        {"failure 12", {}, "12", false, false, 2},
        {"both gone", {}, {}, false, false, WPS_ROW_NONE},
        {"failure locked after it was read absent: absent", {}, "4", false, true, WPS_ROW_NONE},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        reset();
        runs = {{0, {"No\n"}}};
        if (st.success) files["/tmp/wps.success"] = *st.success;
        if (st.failed) files["/tmp/wps.failed"] = *st.failed;
        if (st.success_locked) locked.push_back("/tmp/wps.success");
        if (st.failed_locked) locked.push_back("/tmp/wps.failed");
        EXPECT_EQ(get_wps_row(), st.row);
    }
}

// ---- The `as` query and the two conditions ----------------------------------------

TEST(AsQuery, AnswersZeroOnEveryFailure) {
    // The failing rows carry byte 1 so that it differs from the expected 0. It reaches the reply
    // just in the last row, where the exchange itself succeeds and the error flag alone must make
    // the answer 0.
    const struct {
        const char *name;
        AsFake fake;
        uint8_t answer;
        int logged;
    } rows[] = {
        {"answer 7", {VELIPC_OK, 0, 7}, 7, 0},
        {"answer 255 with the done flag", {VELIPC_OK, VELIPC_FLAG_DONE, 255}, 255, 0},
        {"connection refused", {VELIPC_ERR_CONNECT, 0, 1}, 0, 1},
        {"no answer in time", {VELIPC_TIMEOUT, 0, 1}, 0, 1},
        {"peer gone", {VELIPC_PEER_CLOSED, 0, 1}, 0, 1},
        {"service reports an error", {VELIPC_OK, VELIPC_FLAG_ERROR | VELIPC_FLAG_DONE, 1}, 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        as_fake = r.fake;
        LogCapture cap;
        EXPECT_EQ(query_as_state(), r.answer);
        // A failed query is not repeated within the call.
        EXPECT_EQ(as_calls, 1);
        EXPECT_EQ(cap.count("velipc_send_and_get_msg() failed"), r.logged);
    }
}

TEST(WlanConditions, GateInterfaceServiceThenBits) {
    const uint32_t up = LINK_WLAN0_UP;
    const uint32_t addr = LINK_WLAN0_ADDR;
    const struct {
        const char *name;
        uint8_t gate;
        bool wlan0;
        AsFake as;
        uint32_t bits;
        // Each of the two conditions makes its own query, so a row that gets as far as the service
        // counts 2. A closed gate or a missing wlan0 ends both checks before the exchange and
        // counts 0.
        int not_running, no_address, exchanges;
    } rows[] = {
        {"gate closed", 0, true, {}, 0, 0, 0, 0},
        {"wlan0 not present", 1, false, {}, 0, 0, 0, 0},
        {"as suppresses", 1, true, {VELIPC_OK, 0, 1}, 0, 0, 0, 2},
        {"down, no address", 1, true, {}, 0, 1, 1, 2},
        {"up, no address", 1, true, {}, up, 0, 1, 2},
        {"address without link", 1, true, {}, addr, 1, 0, 2},
        {"up and addressed", 1, true, {}, up | addr, 0, 0, 2},
        {"as unreachable counts as 0", 1, true, {VELIPC_ERR_CONNECT, 0, 1}, up, 0, 1, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        as_fake = r.as;
        wifi_check_enabled.store(r.gate);
        // The eth0 bit is set in all rows, so the row without wlan0 also shows that another
        // interface does not stand in for it.
        diagNetLinkstatus.store(r.bits | (r.wlan0 ? LINK_WLAN0_EXIST : 0) | LINK_ETH0_EXIST);
        EXPECT_EQ(check_wlan_not_running() != 0, r.not_running != 0);
        EXPECT_EQ(check_wlan_no_address() != 0, r.no_address != 0);
        EXPECT_EQ(as_calls, r.exchanges);
    }
    // The gate is a global shared with the other tests of this program, so it is closed again
    // here.
    wifi_check_enabled.store(0);
}

}  // namespace
