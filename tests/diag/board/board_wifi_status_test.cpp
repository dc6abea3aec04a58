// The daemon on the board: the Wi-Fi faults of the status LED, their place
// below Ethernet, the `as` service's say over them, and a daemon started
// while Wi-Fi already runs.
#include <unistd.h>

#include "scenario.h"

namespace scen {
namespace {

constexpr int kFollowMs = 4000;
constexpr int kGateMs = 5000;

class WifiStatus : public BoardScenario {
protected:
    // Status LED writes lit at or after `since_ns`.
    int lit_writes(int64_t since_ns) {
        int n = 0;
        for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kStatus, since_ns)) n += e.on;
        return n;
    }
};

TEST_F(WifiStatus, NotRunningThenNoAddressThenNothing) {
    start({});
    wait_first_pass();
    const int64_t down = now_ns();
    cmd("wlan down");
    EXPECT_TRUE(blinks(&board, kStatus, 2, down, 1, kGateMs + kFollowMs + 5600));
    // IPv4 addresses outlive a link going down: remove it, then bring the
    // link back.
    const int64_t up = now_ns();
    cmd("wlan addr del");
    cmd("wlan up");
    EXPECT_TRUE(blinks(&board, kStatus, 3, up, 1, kFollowMs + 5600 + 6000, nullptr, true));
    cmd("wlan addr add");
    EXPECT_TRUE(wait_dark(&board, kStatus, kFollowMs + 2600)) << board.error;
    const int64_t quiet = now_ns() + 500000000;
    sleep(2);
    EXPECT_EQ(lit_writes(quiet), 0);
}

TEST_F(WifiStatus, EthernetWithoutLinkOutranksWifi) {
    start({});
    wait_first_pass();
    cmd("wlan down");
    ASSERT_TRUE(vboard_wait_on(&board, kStatus, 1, kGateMs + kFollowMs)) << board.error;
    const int64_t pulled = now_ns();
    cmd("eth cable pull");
    int64_t start1 = 0;
    EXPECT_TRUE(blinks(&board, kStatus, 1, pulled, 1, kFollowMs + 5600 + 4600, &start1, true));
    const int64_t plugged = now_ns();
    cmd("eth cable plug");
    EXPECT_TRUE(blinks(&board, kStatus, 2, plugged, 1, kFollowMs + 4600 + 5600, nullptr, true));
}

TEST_F(WifiStatus, AsServiceAnsweringOneSuppressesBothWifiFaults) {
    start({"as answer 1"});
    wait_first_pass();
    cmd("wlan down");
    // The gate has opened once the bar shows the signal.
    ASSERT_TRUE(vboard_wait_bar(&board, 5, kGateMs + kFollowMs)) << board.error;
    const int64_t gated = now_ns();
    sleep(3);
    cmd("wlan addr del");
    cmd("wlan up");
    sleep(3);
    EXPECT_EQ(lit_writes(gated), 0) << "a Wi-Fi fault showed although the as service said no";
    EXPECT_GE(as_count("queries"), 6) << "the Wi-Fi conditions did not ask the as service";

    // Answer 0: the faults are the links' own (no address now).
    const int64_t zero = now_ns();
    cmd("as answer 0");
    EXPECT_TRUE(blinks(&board, kStatus, 3, zero, 1, kFollowMs + 6000 + 6000));
}

TEST_F(WifiStatus, AsServiceRefusingOrAbsentCountsAsAnswerZero) {
    start({"as answer 1", "wlan addr del"});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, kGateMs + 2 * kFollowMs)) << board.error;
    struct Row {
        const char *mode;
    } rows[] = {{"as error"}, {"as off"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        cmd("as answer 1");
        ASSERT_TRUE(wait_dark(&board, kStatus, kFollowMs + 2600)) << board.error;
        const size_t logged = vboard_log(&board).size();
        cmd(r.mode);
        EXPECT_TRUE(vboard_wait_on(&board, kStatus, 1, kFollowMs)) << board.error;
        bool found = false;
        std::vector<VboardLog> log = vboard_log(&board);
        for (size_t i = logged; i < log.size(); ++i)
            found = found || log[i].text.find("velipc_send_and_get_msg() failed") != std::string::npos;
        EXPECT_TRUE(found) << "the failed exchange was not logged";
    }
}

TEST_F(WifiStatus, DaemonStartedWhileWifiRunsShowsNoWifiFault) {
    // wlan0 up with its address before the daemon starts; the as service
    // answers 0, so the link bits alone decide.
    start({});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, kGateMs + 2 * kFollowMs)) << board.error;
    sleep(3);
    EXPECT_EQ(lit_writes(0), 0) << "Wi-Fi shown as not running or without address";
    EXPECT_GE(as_count("queries"), 4) << "the Wi-Fi conditions were not evaluated";
}

}  // namespace
}  // namespace scen
