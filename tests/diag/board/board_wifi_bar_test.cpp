// The daemon on the board: the signal bar behind the five-second gate, the
// signal levels, and the WPS blinking on the bar.
#include <unistd.h>

#include "scenario.h"

namespace scen {
namespace {

constexpr int64_t kGateNs = 5000000000;
// A pass with Wi-Fi runs the status tool four times on top of its pause.
constexpr int kFollowMs = 4000;

class WifiBar : public BoardScenario {};

TEST_F(WifiBar, NothingOfWifiBeforeTheGateThenTheBarFollowsTheSignal) {
    // wlan0 up without an address: a fault to show once the gate opens.
    start({"wlan addr del", "rssi -55", "channel 6"});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 12000)) << board.error;
    ASSERT_TRUE(vboard_wait_on(&board, kStatus, 1, kFollowMs)) << board.error;
    // The gate timer is armed after the LED engine's first writes.
    const int64_t gate = first_write_ns() + kGateNs;
    const std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    for (const vb::LedEvent &e : writes_of(tl, kBar))
        if (vb::bar_level(e.raw) > 0) {
            EXPECT_GE(e.t_ns, gate) << "bar lit before the gate";
        }
    for (const vb::LedEvent &e : writes_of(tl, kStatus))
        if (e.on) {
            EXPECT_GE(e.t_ns, gate) << "Wi-Fi fault shown before the gate";
        }

    struct Row {
        int rssi, channel, level;
    } rows[] = {
        {-66, 6, 3},      // 2.4 GHz: just below -65
        {-62, 36, 4},     // 5 GHz table from channel 36
        {-71, 36, 0},     // below the last 5 GHz threshold
        {-70, 165, 1},    // channel 165 is still 5 GHz
        {-65, 166, 4},    // channel 166 is 2.4 GHz again
        {-80, 14, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.rssi) + " dBm on channel " + std::to_string(r.channel));
        cmd("channel " + std::to_string(r.channel));
        cmd("rssi " + std::to_string(r.rssi));
        EXPECT_TRUE(vboard_wait_bar(&board, r.level, kFollowMs)) << board.error;
    }
}

TEST_F(WifiBar, WpsInProgressBlinksTheBarUntilItSucceeds) {
    start({});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 12000)) << board.error;
    const int64_t pressed = now_ns();
    cmd("wps start");
    // Every lit phase is the bar's first segment, through the expander.
    EXPECT_TRUE(blinks(&board, kBar, 6, pressed, 6, kFollowMs + 6 * 400));
    cmd("wps success");
    ASSERT_TRUE(vboard_wait_bar(&board, 5, kFollowMs)) << board.error;
    // The blinking is over: only the signal level from now on.
    const int64_t back = now_ns();
    sleep(2);
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kBar, back))
        EXPECT_EQ(vb::bar_level(e.raw), 5) << "bar port 0x" << std::hex << e.raw;
}

TEST_F(WifiBar, WpsFailureWithAnotherCodeBlinksPattern8) {
    start({});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 12000)) << board.error;
    const int64_t failed = now_ns();
    cmd("wps fail 9");
    EXPECT_TRUE(blinks(&board, kBar, 8, failed, 1, kFollowMs + 6400));
}

TEST_F(WifiBar, WpsFailureCode4BlinksPattern7ForThirtySecondsThenTheSignalStays) {
    start({});
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 12000)) << board.error;
    const int64_t failed = now_ns();
    cmd("wps fail 4");
    int64_t blink_start = 0;
    // Five whole cycles (28 s) undisturbed by the passes that keep choosing
    // the same row.
    ASSERT_TRUE(blinks(&board, kBar, 7, failed, 5, kFollowMs + 5 * 5600, &blink_start));
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 8000)) << board.error;
    int64_t level_back = 0;
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kBar, blink_start))
        if (vb::bar_level(e.raw) == 5) {
            level_back = e.t_ns;
            break;
        }
    const double shown_ms = double(level_back - blink_start) / 1e6;
    // The last phase runs out after 30 s; the next pass shows the signal.
    EXPECT_GE(shown_ms, 30000.0);
    EXPECT_LE(shown_ms, 30000.0 + 700 + 2 * kFollowMs);
    // The failure marker stays, and the pattern is not shown again.
    sleep(3);
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kBar, level_back))
        EXPECT_EQ(vb::bar_level(e.raw), 5) << "bar port 0x" << std::hex << e.raw;
    EXPECT_EQ(sh("test -e /tmp/wps.failed"), 0);
}

}  // namespace
}  // namespace scen
