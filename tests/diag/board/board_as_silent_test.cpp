// The daemon on the board with an `as` service that takes requests and
// never answers: the pass that asks waits for the exchange's full minute,
// logs the failure and goes on as if the service had answered 0.
#include <unistd.h>

#include "scenario.h"

namespace scen {
namespace {

class AsSilent : public BoardScenario {};

TEST_F(AsSilent, PassWaitsAMinuteThenLogsAndGoesOn) {
    start({"as silent"});
    wait_first_pass();
    // wlan0 exists but is down: the first gated pass asks once and, with
    // the answer 0, shows Wi-Fi not running.
    cmd("wlan down");
    const int64_t gate = first_write_ns() + 5000000000;
    while (now_ns() < gate + 1500000000) usleep(100 * 1000);
    cmd("usb plug 1");   // seen only by the pass after the stalled one

    int64_t failed = 0;
    ASSERT_TRUE(wait_log_time(&board, "velipc_send_and_get_msg() failed", 80000, &failed));
    const double waited_ms = double(failed - gate) / 1e6;
    EXPECT_GE(waited_ms, 59000.0) << "the exchange gave up before its minute";
    EXPECT_LE(waited_ms, 65000.0);

    int64_t fault = 0;
    EXPECT_TRUE(blinks(&board, kStatus, 2, failed, 1, 4000 + 5600, &fault));
    EXPECT_LT(double(fault - failed) / 1e6, 500.0) << "fault not shown by the pass that asked";
    ASSERT_TRUE(vboard_wait_on(&board, kUsb1, 1, 3000)) << board.error;
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kUsb1, gate))
        if (e.on) {
            EXPECT_GT(e.t_ns, failed) << "a pass ran while the exchange was waiting";
        }
    EXPECT_GE(as_count("unanswered"), 1);
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

}  // namespace
}  // namespace scen
