// The daemon on the board while another program holds the I2C bus lock for
// 40 s, past the lock's 30 s limit: the main loop does not wait for the
// bus, so a stick plugged meanwhile shows at once; the held bus alone
// raises no over-temperature; and the bar is written again once the wait
// for the lock is over.
#include <thread>

#include "scenario.h"

namespace scen {
namespace {

constexpr int kHoldSeconds = 40;
constexpr int64_t kMs = 1000000;

class BusHeld : public BoardScenario {};

TEST_F(BusHeld, StickShowsWithinTwoPassesAndTheBarIsWrittenAfterTheHold) {
    start({});
    wait_first_pass();
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 15000)) << board.error;

    std::string output;
    int rc = -1;
    const int64_t asked = now_ns();
    std::thread holder([&] {
        rc = vboard_exec(&board, {LOCK_HOLDER, "/i2c_sem", std::to_string(kHoldSeconds)}, &output);
    });
    // The holder takes the free lock at once; two seconds into its hold a
    // stick is plugged and the signal weakens (a new bar level to write).
    ::usleep(2000 * 1000);
    cmd("usb plug 1");
    cmd("rssi -72");
    // Two passes of one second each, and their work.
    EXPECT_TRUE(vboard_wait_on(&board, kUsb1, 1, 2500)) << board.error;
    EXPECT_LT(now_ns() - asked, 30000 * kMs) << "the stick showed only once the lock's limit ran out";
    holder.join();
    const int64_t released = now_ns();
    ASSERT_EQ(rc, 0) << output << board.error;

    // -72 dBm on channel 6 is level 2, written once the bar thread's wait
    // for the lock is over: at its 30 s limit it takes the lock over.
    EXPECT_TRUE(vboard_wait_bar(&board, 2, 10000)) << board.error;
    // No status pattern at any time of the hold: the sensor read waited
    // for the lock too, but its last reading stood.
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kStatus, asked))
        EXPECT_LE(e.t_ns, asked) << "status LED written during the hold at " << (e.t_ns - asked) / kMs
                                 << " ms (released at " << (released - asked) / kMs << " ms)";
}

}  // namespace
}  // namespace scen
