// The daemon on the board: the USB and Ethernet LEDs follow sticks and the
// cable, also after bursts of kernel events that overflow the monitors'
// small receive buffers.
#include <unistd.h>

#include "scenario.h"

namespace scen {
namespace {

// A pass of the main loop is a one-second pause plus its work; three passes
// leave room for a busy host.
constexpr int kFollowMs = 3500;

class Links : public BoardScenario {};

// The USB LEDs following sticks on each port, and the Ethernet LED at half
// and full duplex with the status LED dark throughout, are scenario files
// (scenarios/usb-leds.yaml, scenarios/eth-link.yaml), judged from every
// write as these were.

TEST_F(Links, UsbLedFollowsThePortAfterAnOverrunOfUevents) {
    start({"wlan down"});
    wait_first_pass();
    // Each burst is far more than the uevent socket's 1024-byte buffer holds
    // while the monitor is busy; the kernel drops the rest and the next
    // receive reports the overrun.
    cmd("usb burst 300");
    cmd("usb plug 1");
    EXPECT_TRUE(vboard_wait_on(&board, kUsb1, 1, kFollowMs)) << board.error;
    cmd("usb burst 300");
    cmd("usb unplug 1");
    EXPECT_TRUE(vboard_wait_on(&board, kUsb1, 0, kFollowMs)) << board.error;
    // The monitor is still there for an ordinary plug afterwards.
    cmd("usb plug 2");
    EXPECT_TRUE(vboard_wait_on(&board, kUsb2, 1, kFollowMs)) << board.error;
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

TEST_F(Links, CablePulledShowsNoLinkAndPluggedLightsEthernetAgain) {
    start({"wlan down"});
    wait_first_pass();
    const int64_t pulled = now_ns();
    cmd("eth cable pull");
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 0, kFollowMs)) << board.error;
    EXPECT_TRUE(blinks(&board, kStatus, 1, pulled, 1, 9000));

    cmd("eth cable plug");
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 1, kFollowMs)) << board.error;
    EXPECT_TRUE(wait_dark(&board, kStatus, kFollowMs + 2600)) << board.error;
}

TEST_F(Links, LinkFlappingEndsWithTheLastState) {
    start({"wlan down"});
    wait_first_pass();
    // Link changes in quick succession: whatever the route monitor lost, the
    // LEDs settle on the cable's final state.
    for (int i = 0; i < 40; ++i) cmd(i % 2 ? "eth cable plug" : "eth cable pull");
    cmd("eth cable pull");
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 0, kFollowMs)) << board.error;
    EXPECT_TRUE(vboard_wait_on(&board, kStatus, 1, kFollowMs)) << board.error;
    cmd("eth cable plug");
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 1, kFollowMs)) << board.error;
}

}  // namespace
}  // namespace scen
