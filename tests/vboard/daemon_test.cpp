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

// Deadlines are generous: CI runs two tests at once on two cores, also
// with sanitizer builds; a wait ends as soon as its condition holds.
constexpr int kStartMs = 30000;       // the daemon's start-up done
constexpr int kPatternMs = 40000;     // a blink code known (a few passes and one cycle)

// Reads of the temperature sensor: on a board without Wi-Fi and with a
// linked Ethernet, every pass of the main loop reads it once.
size_t sensor_reads(Vboard *b) {
    size_t n = 0;
    for (const VboardI2c &r : vboard_i2c_log(b))
        if (r.addr == 0x18 && r.read) ++n;
    return n;
}

class DaemonTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }
    void stop() {
        // In a sanitizer build the daemon's reports reach its stderr, which
        // the board keeps with the log records.
        if (board.pid > 0)
            for (const VboardLog &r : vboard_log(&board))
                if (r.text.find("Sanitizer") != std::string::npos || r.text.find("runtime error:") != std::string::npos)
                    ADD_FAILURE() << "the daemon: " << r.text;
        vboard_stop(&board);
    }
    void start(const std::vector<std::string> &setup) {
        VboardOptions o;
        o.setup = setup;
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
    }
    // Waits until the main loop has made `passes` more passes.
    bool wait_passes(int passes) {
        size_t want = sensor_reads(&board) + size_t(passes);
        for (int64_t end = vb::mono_ns() / 1000000 + kStartMs; vb::mono_ns() / 1000000 < end;) {
            if (sensor_reads(&board) >= want) return true;
            usleep(50 * 1000);
        }
        return false;
    }
    Vboard board;
};

// wlan0 down at boot is not listed by the interface probe, so no Wi-Fi
// indication follows; half duplex keeps the Ethernet LED dark.
const std::vector<std::string> kQuietBoard = {"wlan down", "eth speed 100 duplex half"};

TEST_F(DaemonTest, EveryLedIsOffAfterStartUp) {
    start(kQuietBoard);
    std::map<int, int> levels;
    for (int64_t end = vb::mono_ns() / 1000000 + kStartMs; levels.size() < 4 && vb::mono_ns() / 1000000 < end;) {
        levels = last_levels(vboard_timeline(&board));
        usleep(20 * 1000);
    }
    ASSERT_EQ(levels.size(), 4u) << "the daemon did not drive all four LED lines";
    ASSERT_TRUE(wait_passes(2)) << "the main loop made no two passes";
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
        ASSERT_TRUE(vboard_wait_exit(&board, kStartMs, &status)) << board.error;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(vboard_wait_log(&board, c.message, 10000)) << board.error;
        stop();
    }
}

TEST_F(DaemonTest, StickPresentAtBootIsFoundByTheStartUpProbe) {
    for (int port : {1, 2}) {
        SCOPED_TRACE(port);
        std::vector<std::string> setup = kQuietBoard;
        setup.push_back("usb plug " + std::to_string(port));
        start(setup);
        EXPECT_TRUE(vboard_wait_on(&board, port, 1, kStartMs)) << board.error;
        EXPECT_TRUE(vboard_wait_on(&board, 3 - port, 0, 100)) << board.error;
        stop();
    }
}

TEST_F(DaemonTest, EthernetLinkProbeFollowsLinkDetected) {
    // Cable pulled before start: the probe reads "no", the status LED shows
    // Ethernet without link.
    start({"wlan down", "eth cable pull"});
    EXPECT_TRUE(vboard_wait_pattern(&board, 3, 1, kPatternMs)) << board.error;
    VboardLed eth;
    ASSERT_TRUE(vboard_led(&board, 0, &eth));
    EXPECT_EQ(eth.on, 0);
    stop();

    // Cable plugged, full duplex: "yes", the Ethernet LED lights and the
    // status LED stays dark.
    start({"wlan down", "eth speed 100 duplex full"});
    EXPECT_TRUE(vboard_wait_on(&board, 0, 1, kStartMs)) << board.error;
    ASSERT_TRUE(wait_passes(3)) << "the main loop made no three passes";
    for (const vb::LedEvent &e : vboard_timeline(&board))
        if (e.led == 3) {
            EXPECT_EQ(e.on, 0) << "the status LED lit at " << e.t_ns;
        }
}

}  // namespace
