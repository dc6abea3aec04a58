// The daemon on the board with an `as` service that takes requests and
// never answers: the pass that asks waits for the exchange's full minute,
// logs the failure and goes on as if the service had answered 0. Meanwhile
// the LEDs fed by kernel events still follow them at once.
#include <unistd.h>

#include "scenario.h"

namespace scen {
namespace {

// An early step shows a change within its 20 ms gap plus a few line writes;
// half a pass leaves room for a loaded host and is still far below the
// minute a pass is stalled, so only an early step can meet it.
constexpr double kEarlyShowMs = 500;

class AsSilent : public BoardScenario {};

TEST_F(AsSilent, PassWaitsAMinuteThenLogsAndGoesOn) {
    start({"as silent"});
    wait_first_pass();
    // wlan0 exists but is down: the first gated pass asks once and, with
    // the answer 0, shows Wi-Fi not running.
    cmd("wlan down");
    const int64_t gate = first_write_ns() + 5000000000;
    // The first gated pass has asked and now waits for the exchange.
    while (as_count("queries") < 1 && now_ns() < gate + 10000000000) usleep(100 * 1000);
    const long asked = as_count("queries");
    ASSERT_GE(asked, 1) << "no pass asked the service within 10 s of the gate";

    const int64_t plugged = now_ns();
    cmd("usb plug 1");
    ASSERT_TRUE(vboard_wait_on(&board, kUsb1, 1, 3000)) << board.error;
    int64_t lit = 0;
    for (const vb::LedEvent &e : writes_of(vboard_timeline(&board), kUsb1, plugged))
        if (e.on && lit == 0) lit = e.t_ns;
    EXPECT_LT(double(lit - plugged) / 1e6, kEarlyShowMs) << "the stick waited for a pass";
    // Halfway through the exchange's minute no other pass has asked: the
    // loop is still held by the first one.
    while (now_ns() < gate + 30000000000) usleep(100 * 1000);
    EXPECT_EQ(asked, as_count("queries")) << "a pass ran while the exchange was waiting";

    int64_t failed = 0;
    ASSERT_TRUE(wait_log_time(&board, "velipc_send_and_get_msg() failed", 80000, &failed));
    const double waited_ms = double(failed - gate) / 1e6;
    EXPECT_GE(waited_ms, 59000.0) << "the exchange gave up before its minute";
    EXPECT_LE(waited_ms, 65000.0);
    EXPECT_LT(lit, failed) << "the stick was shown only once the pass went on";

    int64_t fault = 0;
    EXPECT_TRUE(blinks(&board, kStatus, 2, failed, 1, 4000 + 5600, &fault));
    EXPECT_LT(double(fault - failed) / 1e6, 500.0) << "fault not shown by the pass that asked";
    EXPECT_GE(as_count("unanswered"), 1);
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

}  // namespace
}  // namespace scen
