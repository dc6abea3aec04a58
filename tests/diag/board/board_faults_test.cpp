// The daemon on the board: the status LED shows over-temperature and
// under-voltage by priority, a pattern that stays true runs undisturbed,
// and a failing or missing I2C bus leaves the daemon running.
#include <unistd.h>

#include <sstream>

#include "scenario.h"

namespace scen {
namespace {

constexpr int kFollowMs = 3500;

class Faults : public BoardScenario {};

TEST_F(Faults, StartUpLeavesTheBarDark) {
    // wlan0 absent for the daemon: nothing but start-up touches the bar.
    start({"wlan down"});
    wait_first_pass();
    const std::vector<vb::LedEvent> bar = writes_of(vboard_timeline(&board), kBar);
    ASSERT_FALSE(bar.empty()) << "the daemon never wrote the bar port";
    for (const vb::LedEvent &e : bar) EXPECT_EQ(e.raw, 0xFF) << "bar port written 0x" << std::hex << e.raw;
    std::string trace;
    ASSERT_TRUE(vboard_cmd(&board, "i2c log", &trace));
    EXPECT_NE(trace.find("0x58 w size=1 cmd=0xff"), std::string::npos)
        << "no write-byte of 0xff to port 0x58:\n" << trace;
}

TEST_F(Faults, OverTemperatureBlinksUndisturbedUntilItClears) {
    start({"wlan down"});
    wait_first_pass();
    const int64_t hot = now_ns();
    cmd("temp 90");
    // Three whole cycles, phase by phase: a pass that restarted the row
    // would cut a phase short or write the LED lit twice.
    EXPECT_TRUE(blinks(&board, kStatus, 4, hot, 3, 3 * 4000 + 4000));
    cmd("temp 85");   // 85 degrees is not above the limit
    EXPECT_TRUE(wait_dark(&board, kStatus, kFollowMs + 2600)) << board.error;
}

TEST_F(Faults, HigherFaultHidesTheLowerWhichTakesOverInTheSamePass) {
    start({"wlan down"});
    wait_first_pass();
    const int64_t both = now_ns();
    cmd("temp 90");
    cmd("power terminal 0");
    cmd("power barrel 0");
    EXPECT_TRUE(blinks(&board, kStatus, 4, both, 2, 2 * 4000 + 4000));

    const int64_t cooled = now_ns();
    cmd("temp 40");
    int64_t start5 = 0;
    ASSERT_TRUE(blinks(&board, kStatus, 5, cooled, 1, 3000 + 4000 + 3000, &start5, true));
    // The write before the new pattern is the stop of the old one, made in
    // the same pass: no one-second pause lies between them.
    const std::vector<vb::LedEvent> ws = writes_of(vboard_timeline(&board), kStatus, cooled);
    size_t i = 0;
    while (i < ws.size() && ws[i].t_ns < start5) ++i;
    ASSERT_GT(i, 0u) << "no stop before under-voltage started";
    EXPECT_EQ(ws[i - 1].on, 0);
    EXPECT_LT(double(start5 - ws[i - 1].t_ns) / 1e6, 500.0) << "stopped and started in different passes";

    cmd("power terminal 1");   // one input powered is enough
    EXPECT_TRUE(wait_dark(&board, kStatus, kFollowMs + 2600)) << board.error;
}

TEST_F(Faults, UnreadableSensorCountsAsOverTemperature) {
    start({"wlan down"});
    wait_first_pass();
    const int64_t failed = now_ns();
    cmd("i2c fail 0x18 enxio");
    // Three reads one second apart before the pass decides.
    EXPECT_TRUE(blinks(&board, kStatus, 4, failed, 1, 4000 + 4000 + 4000));
    cmd("i2c fail 0x18 off");
    EXPECT_TRUE(wait_dark(&board, kStatus, 4000 + kFollowMs + 2600)) << board.error;
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
    // The failed transfers were the sensor's temperature register.
    std::string trace;
    ASSERT_TRUE(vboard_cmd(&board, "i2c log", &trace));
    EXPECT_NE(trace.find("0x18 r size=3 cmd=0x05 data=0x0000 err=6"), std::string::npos) << trace;
}

TEST_F(Faults, MissingBusDeviceIsLoggedAndTheDaemonGoesOn) {
    start({"wlan down"}, true);
    std::string out;
    ASSERT_EQ(sh("umount /dev/i2c-0 && rm /dev/i2c-0", &out), 0) << out;
    start_daemon();
    EXPECT_TRUE(vboard_wait_log(&board, "I2cInit() fail to open i2c device /dev/i2c-0", 5000)) << board.error;
    // Without its bus the sensor cannot be read: shown as over-temperature.
    EXPECT_TRUE(blinks(&board, kStatus, 4, 0, 1, 5000 + 4000 + 4000));
    // The loop goes on, each pass slowed by the three sensor attempts.
    cmd("usb plug 1");
    EXPECT_TRUE(vboard_wait_on(&board, kUsb1, 1, 4000 + kFollowMs)) << board.error;
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

}  // namespace
}  // namespace scen
