// The board's means of making the device's life hard: a status tool that
// hangs, another process holding the bus lock, the system logger restarted,
// and the daemon restarted as an init system would, with its cost reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "fixture.h"

namespace {

const std::string kProbe = VBOARD_PROBE;

class Adversary : public ::testing::Test {
protected:
    void start(bool daemon) {
        VboardOptions o;
        o.start_daemon = daemon;
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
    }
    void TearDown() override { vboard_stop(&board); }
    std::string sh(const std::string &script) {
        std::string out;
        vboard_exec(&board, {"/bin/sh", "-c", script}, &out);
        return out;
    }
    void cmd(const std::string &c) { ASSERT_TRUE(vboard_cmd(&board, c)) << board.error; }
    // Polls `script` until it prints `want`; its last output.
    std::string sh_until(const std::string &script, const std::string &want, int timeout_ms) {
        std::string out;
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            if ((out = sh(script)) == want) break;
            usleep(100 * 1000);
        }
        return out;
    }
    Vboard board;
};

TEST_F(Adversary, HungStatusToolBlocksUntilTheBoardLetsItEndWithNoOutput) {
    start(false);
    cmd("tool hang");
    EXPECT_EQ(sh("timeout 1 /usr/sbin/kvo_wpa_stat -n; echo $?"), "124\n");
    sh("(/usr/sbin/kvo_wpa_stat -n > /tmp/hung.out; echo \"ended $?\" >> /tmp/hung.out) </dev/null >/dev/null 2>&1 &");
    usleep(300 * 1000);
    EXPECT_EQ(sh("cat /tmp/hung.out"), "") << "the run should still be waiting";
    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "state", &state));
    EXPECT_NE(state.find(" tool=hung"), std::string::npos) << state;
    cmd("tool on");
    // The waiting run ends with nothing printed; a new one gets the report.
    EXPECT_EQ(sh_until("cat /tmp/hung.out", "ended 0\n", 5000), "ended 0\n");
    EXPECT_EQ(sh("/usr/sbin/kvo_wpa_stat -n | grep -c 'RSSI:'"), "1\n");
    // Hung, then silent: the waiting run is let go the same way.
    cmd("tool hang");
    cmd("tool silent");
    EXPECT_EQ(sh("timeout 2 /usr/sbin/kvo_wpa_stat -n; echo $?"), "0\n");
}

TEST_F(Adversary, BusLockHeldForItsTimeThenGivenBack) {
    start(false);
    EXPECT_FALSE(vboard_cmd(&board, "i2c hold 1")) << "no I2C user has created the lock yet";
    std::string out;
    vboard_exec(&board, {kProbe, "semtry", "/i2c_sem"}, &out);
    ASSERT_EQ(out, "taken\n");
    ASSERT_TRUE(vboard_cmd(&board, "i2c lock", &out));
    EXPECT_EQ(out, "value=1\n");
    cmd("i2c hold 2");
    vboard_exec(&board, {kProbe, "semtry", "/i2c_sem"}, &out);
    EXPECT_EQ(out, "busy\n");
    ASSERT_TRUE(vboard_cmd(&board, "i2c lock", &out));
    EXPECT_EQ(out, "value=0\n");
    usleep(2500 * 1000);
    vboard_exec(&board, {kProbe, "semtry", "/i2c_sem"}, &out);
    EXPECT_EQ(out, "taken\n");
    EXPECT_TRUE(vboard_wait_log(&board, "i2c hold: /i2c_sem released", 1000)) << board.error;
    EXPECT_FALSE(vboard_cmd(&board, "i2c hold 0"));
    // A second holder waits for the first only so long, and says so.
    cmd("i2c hold 15");
    std::string why;
    EXPECT_FALSE(vboard_cmd(&board, "i2c hold 1", &why));
    EXPECT_NE(why.find("timed out"), std::string::npos) << why;
    EXPECT_TRUE(vboard_wait_log(&board, "i2c hold: /i2c_sem not taken within 10 s", 1000)) << board.error;
}

TEST_F(Adversary, RestartedLoggerTakesRecordsAgain) {
    start(false);
    sh("logger -t vbtest before");
    ASSERT_TRUE(vboard_wait_log(&board, "vbtest: before", 10000)) << board.error;
    cmd("syslog restart 300");
    sh("logger -t vbtest after");
    EXPECT_TRUE(vboard_wait_log(&board, "vbtest: after", 10000)) << board.error;
    EXPECT_FALSE(vboard_cmd(&board, "syslog restart soon"));
}

TEST_F(Adversary, DaemonRestartedWithItsCostReported) {
    start(false);
    std::string out;
    EXPECT_FALSE(vboard_cmd(&board, "daemon stats", &out)) << "no daemon runs yet";
    cmd("daemon start");
    auto stats = [&](int *pid, int *fds, long *rss) {
        std::string text;
        if (!vboard_cmd(&board, "daemon stats", &text)) return false;
        long long cpu, children;
        return sscanf(text.c_str(), "pid=%d fds=%d rss_kb=%ld cpu_ms=%lld children_cpu_ms=%lld", pid, fds, rss, &cpu,
                      &children) == 5;
    };
    int pid1 = 0, fds = 0, pid2 = 0;
    long rss = 0;
    // The first pass lights the Ethernet LED: start-up has opened everything.
    ASSERT_TRUE(vboard_wait_on(&board, 0, 1, 30000)) << board.error;
    ASSERT_TRUE(stats(&pid1, &fds, &rss)) << board.error;
    EXPECT_GT(fds, 3);
    EXPECT_GT(rss, 0);
    cmd("daemon restart");
    EXPECT_TRUE(vboard_wait_log(&board, "daemon killed by signal 15", 5000)) << board.error;
    ASSERT_TRUE(stats(&pid2, &fds, &rss)) << board.error;
    EXPECT_NE(pid2, pid1);
    // The new daemon gets through its start-up and stays.
    int status = 0;
    EXPECT_FALSE(vboard_wait_exit(&board, 4000, &status)) << "exit status " << status;
}

}  // namespace
