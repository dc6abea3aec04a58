// The init script on the board, run by BusyBox as on the device: it starts
// the foreground daemon in the background, reports it, and stops it.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class InitScript : public ::testing::Test {
protected:
    void SetUp() override {
        VboardOptions o;
        o.start_daemon = false;
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
        // Every command the script uses comes from BusyBox.
        ASSERT_EQ(sh("/bin/busybox mkdir -p /tmp/bb && /bin/busybox --install -s /tmp/bb"), 0) << out;
    }
    void TearDown() override { vboard_stop(&board); }

    // Runs a BusyBox shell line inside the board, BusyBox's commands first
    // in the path (the daemon's shell pipelines need ethtool as well); `out`
    // gets what it printed.
    int sh(const std::string &line) {
        out.clear();
        return vboard_exec(&board, {"/bin/busybox", "sh", "-c", "PATH=/tmp/bb:$PATH; " + line}, &out);
    }
    // The init script with `settings` (VAR=value ...) in its environment.
    int init(const std::string &action, const std::string &settings = "") {
        return sh("env PIDFILE=/tmp/diag.pid DAEMON=" VBOARD_DAEMON " " + settings + " sh " INIT_SCRIPT " " +
                  action);
    }

    Vboard board;
    std::string out;
};

TEST_F(InitScript, StartsReportsAndStopsTheDaemon) {
    EXPECT_EQ(init("status"), 3) << out;
    EXPECT_EQ(init("stop"), 0) << out;   // stopping what does not run is no failure

    ASSERT_EQ(init("start"), 0) << out;
    EXPECT_NE(out.find("diag started (pid "), std::string::npos) << out;
    // The daemon runs: it drives the board's LEDs.
    EXPECT_TRUE(vboard_wait_on(&board, 0, 1, 20000)) << board.error;
    ASSERT_EQ(sh("cat /tmp/diag.pid"), 0);
    std::string pid = out.substr(0, out.find('\n'));
    ASSERT_EQ(sh("tr '\\000' ' ' </proc/" + pid + "/cmdline"), 0);
    EXPECT_EQ(out, std::string(VBOARD_DAEMON) + " ") << "the pid file does not name the daemon";

    EXPECT_EQ(init("start"), 0) << out;
    EXPECT_NE(out.find("already running (pid " + pid + ")"), std::string::npos) << out;
    EXPECT_EQ(init("status"), 0) << out;
    EXPECT_NE(out.find("diag is running (pid " + pid + ")"), std::string::npos) << out;

    ASSERT_EQ(init("stop"), 0) << out;
    EXPECT_NE(sh("kill -0 " + pid), 0) << "the daemon still runs";
    EXPECT_NE(sh("test -e /tmp/diag.pid"), 0) << "the pid file stayed";
    EXPECT_EQ(init("status"), 3) << out;
}

// Restart is stop, then start. (A stand-in daemon: diag itself cannot start
// again while the lines its killed predecessor exported stay exported.)
TEST_F(InitScript, RestartReplacesTheDaemonProcess) {
    ASSERT_EQ(sh("printf '#!/tmp/bb/sh\nwhile :; do sleep 1; done\n' >/tmp/sleeper && chmod +x /tmp/sleeper"), 0);
    ASSERT_EQ(init("start", "DAEMON=/tmp/sleeper"), 0) << out;
    ASSERT_EQ(sh("cat /tmp/diag.pid"), 0);
    std::string first = out;
    ASSERT_EQ(init("restart", "DAEMON=/tmp/sleeper"), 0) << out;
    EXPECT_NE(sh("kill -0 " + first), 0) << "the first process still runs";
    EXPECT_EQ(init("status", "DAEMON=/tmp/sleeper"), 0) << out;
    ASSERT_EQ(sh("cat /tmp/diag.pid"), 0);
    EXPECT_NE(out, first);
    EXPECT_EQ(init("stop", "DAEMON=/tmp/sleeper"), 0) << out;
}

// A BusyBox system has no LSB init functions (Debian's, which the script
// sources where they exist): the script runs without them all the same.
TEST_F(InitScript, RunsWithoutTheLsbInitFunctions) {
    ASSERT_EQ(sh("mount -t tmpfs none /lib/lsb && test ! -e /lib/lsb/init-functions"), 0) << out;
    ASSERT_EQ(init("start"), 0) << out;
    EXPECT_NE(out.find("diag started (pid "), std::string::npos) << out;
    EXPECT_TRUE(vboard_wait_on(&board, 0, 1, 20000)) << board.error;
    EXPECT_EQ(init("status"), 0) << out;
    EXPECT_EQ(init("stop"), 0) << out;
    EXPECT_EQ(init("status"), 3) << out;
}

// Off the device (no at91_ohci USB host controller) start runs nothing, says
// why in one line and succeeds, so that installing the package on a PC
// neither touches its bus nor fails.
TEST_F(InitScript, StartsNothingWhereTheMachineIsNotTheDevice) {
    ASSERT_EQ(sh("rmdir /sys/bus/platform/devices/at91_ohci"), 0) << out;
    ASSERT_EQ(init("start"), 0) << out;
    EXPECT_EQ(out, "diag not started: no /sys/bus/platform/devices/at91_ohci here, so this is not the device\n");
    EXPECT_NE(sh("test -e /tmp/diag.pid"), 0) << "a pid file was written";
    EXPECT_EQ(init("status"), 3) << out;
    EXPECT_FALSE(vboard_wait_on(&board, 0, 1, 3000)) << "a daemon drives the LEDs";
    EXPECT_TRUE(vboard_timeline(&board).empty()) << "an LED line was written";
}

TEST_F(InitScript, TellsAStalePidFileAndAFailedStartFromARunningDaemon) {
    // A pid file naming a live process that is not the daemon (the board's
    // init): not running, and start starts the daemon all the same.
    ASSERT_EQ(sh("echo 1 >/tmp/diag.pid"), 0);
    EXPECT_EQ(init("status"), 1) << out;
    EXPECT_NE(out.find("not running, but /tmp/diag.pid exists"), std::string::npos) << out;
    EXPECT_EQ(init("stop"), 0) << out;
    EXPECT_EQ(sh("kill -0 1"), 0) << "stop killed a process that was not the daemon";

    // A daemon that ends at once is reported, and leaves no pid file.
    EXPECT_EQ(init("start", "DAEMON=/tmp/bb/false"), 1) << out;
    EXPECT_NE(out.find("failed to start"), std::string::npos) << out;
    EXPECT_NE(sh("test -e /tmp/diag.pid"), 0);
}

TEST_F(InitScript, StopKillsADaemonThatIgnoresTermAfterItsTimeLimit) {
    ASSERT_EQ(sh("printf '#!/tmp/bb/sh\\ntrap \"\" TERM\\nwhile :; do sleep 1; done\\n' >/tmp/stubborn && "
                 "chmod +x /tmp/stubborn"),
              0);
    ASSERT_EQ(init("start", "DAEMON=/tmp/stubborn"), 0) << out;
    ASSERT_EQ(sh("cat /tmp/diag.pid"), 0);
    std::string pid = out.substr(0, out.find('\n'));
    EXPECT_EQ(init("stop", "DAEMON=/tmp/stubborn STOP_TIMEOUT=1"), 0) << out;
    EXPECT_NE(out.find("did not stop within 1 s; killing pid " + pid), std::string::npos) << out;
    EXPECT_NE(sh("kill -0 " + pid), 0) << "still running after stop";
}

}  // namespace
