// The real daemon on the virtual board: start-up as the device sees it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>

#include "fixture.h"

namespace {

// Levels of the four LED lines as last written, by LED id.
std::map<int, int> last_levels(const std::vector<vb::LedEvent> &tl) {
    std::map<int, int> m;
    for (const vb::LedEvent &e : tl)
        if (e.led < 4) m[e.led] = e.raw;
    return m;
}

class DaemonTest : public ::testing::Test {
protected:
    void TearDown() override { vboard_stop(&board); }
    void start(const std::vector<std::string> &setup) {
        VboardOptions o;
        o.setup = setup;
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
    }
    Vboard board;
};

// wlan0 down at boot is not listed by the interface probe, so no Wi-Fi
// indication follows; half duplex keeps the Ethernet LED dark.
const std::vector<std::string> kQuietBoard = {"wlan down", "eth speed 100 duplex half"};

TEST_F(DaemonTest, EveryLedIsOffAfterStartUp) {
    start(kQuietBoard);
    std::map<int, int> levels;
    for (int i = 0; i < 300 && levels.size() < 4; ++i) {
        levels = last_levels(vboard_timeline(&board));
        usleep(10 * 1000);
    }
    ASSERT_EQ(levels.size(), 4u) << "the daemon did not drive all four LED lines";
    sleep(2);   // two passes of the main loop
    levels = last_levels(vboard_timeline(&board));
    EXPECT_EQ(levels[0], 0);   // GPIO 144, active-high
    EXPECT_EQ(levels[1], 1);   // GPIO 147, active-low
    EXPECT_EQ(levels[2], 1);   // GPIO 148, active-low
    EXPECT_EQ(levels[3], 0);   // GPIO 74, active-high
    std::string status;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &status));
    EXPECT_EQ(status, "running\n");
}

TEST_F(DaemonTest, MissingPowerLineEndsTheDaemonWithStatus1) {
    struct Case {
        const char *setup, *message;
    } cases[] = {
        {"power terminal missing", "fail to initialize external power terminal gpio"},
        {"power barrel missing", "fail to initialize external power barrel gpio"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        start({c.setup});
        int status = 0;
        ASSERT_TRUE(vboard_wait_exit(&board, 10000, &status)) << board.error;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(vboard_wait_log(&board, c.message, 2000)) << board.error;
        vboard_stop(&board);
    }
}

TEST_F(DaemonTest, StickPresentAtBootIsFoundByTheStartUpProbe) {
    for (int port : {1, 2}) {
        SCOPED_TRACE(port);
        std::vector<std::string> setup = kQuietBoard;
        setup.push_back("usb plug " + std::to_string(port));
        start(setup);
        EXPECT_TRUE(vboard_wait_on(&board, port, 1, 8000)) << board.error;
        EXPECT_TRUE(vboard_wait_on(&board, 3 - port, 0, 100)) << board.error;
        vboard_stop(&board);
    }
}

TEST_F(DaemonTest, EthernetLinkProbeFollowsLinkDetected) {
    // Cable pulled before start: the probe reads "no", the status LED shows
    // Ethernet without link.
    start({"wlan down", "eth cable pull"});
    EXPECT_TRUE(vboard_wait_pattern(&board, 3, 1, 15000)) << board.error;
    VboardLed eth;
    ASSERT_TRUE(vboard_led(&board, 0, &eth));
    EXPECT_EQ(eth.on, 0);
    vboard_stop(&board);

    // Cable plugged, full duplex: "yes", the Ethernet LED lights and the
    // status LED stays dark.
    start({"wlan down", "eth speed 100 duplex full"});
    EXPECT_TRUE(vboard_wait_on(&board, 0, 1, 8000)) << board.error;
    sleep(3);
    VboardLed status;
    ASSERT_TRUE(vboard_led(&board, 3, &status));
    EXPECT_EQ(status.blinking, 0);
    EXPECT_EQ(status.on, 0);
}

}  // namespace
