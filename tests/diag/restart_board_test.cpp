// The daemon on the board, started a second time after its first run was
// killed: nothing unexports its lines, so it finds them still exported and
// must take them as they are and run on as the first run did.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "scenario.h"

namespace scen {
namespace {

// A pass of the main loop is a one-second pause plus its work; three passes
// leave room for a busy host.
constexpr int kFollowMs = 3500;

class Restart : public BoardScenario {};

TEST_F(Restart, SecondStartTakesTheLinesLeftExportedAndRuns) {
    start({"wlan down"});
    wait_first_pass();

    ASSERT_EQ(0, sh("kill -KILL $(pidof diag)"));
    int status = 0;
    ASSERT_TRUE(vboard_wait_exit(&board, 5000, &status)) << board.error;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // What the second run meets: every line of the first still exported.
    for (int gpio : {65, 66, 74, 144, 147, 148})
        ASSERT_EQ(0, sh("test -d /sys/class/gpio/gpio" + std::to_string(gpio))) << gpio;

    const int64_t restarted = now_ns();
    start_daemon();
    EXPECT_TRUE(vboard_wait_log(&board, "gpio 66 already exported, taken as it is", 5000))
        << board.error;
    // The power inputs read and the LED lines written by the second run.
    cmd("usb plug 1");
    EXPECT_TRUE(vboard_wait_on(&board, kUsb1, 1, 8000)) << board.error;
    cmd("eth cable pull");
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 0, kFollowMs)) << board.error;
    EXPECT_TRUE(blinks(&board, kStatus, 1, restarted, 1, 9000));
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

}  // namespace
}  // namespace scen
