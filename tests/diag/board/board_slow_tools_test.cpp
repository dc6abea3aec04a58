// The daemon on the board with slow tools: a device busy at boot may run a
// start-up probe past the runner's limit, and the Wi-Fi status tool may
// take seconds while the supplicant scans. Neither may cost the daemon an
// LED for good, nor lose a tool's late but good answer.
//
// A tool is made slow by a script stacked over it: an overlay on /usr/sbin
// inside the board, mounted before the daemon starts.
#include "scenario.h"

namespace scen {
namespace {

class SlowTools : public BoardScenario {
protected:
    // Puts `script` in front of /usr/sbin/`tool`; the tool itself stays
    // reachable as /tmp/slow-real/`tool`.
    void slow(const std::string &tool, const std::string &script) {
        const std::string setup =
            "set -e; mkdir -p /tmp/slow /tmp/slow-real; cp -L /usr/sbin/" + tool + " /tmp/slow-real/" + tool +
            "; cat > /tmp/slow/" + tool + " <<'EOF'\n#!/bin/sh\n" + script + "\nEOF\nchmod 755 /tmp/slow/" + tool;
        std::string out;
        ASSERT_EQ(0, sh(setup, &out)) << out;
    }
    void mount_slow() {
        std::string out;
        ASSERT_EQ(0, sh("mount -t overlay overlay -o lowerdir=/tmp/slow:/usr/sbin /usr/sbin", &out)) << out;
    }
    int count_log(const std::string &needle) {
        int n = 0;
        for (const VboardLog &r : vboard_log(&board)) n += r.text.find(needle) != std::string::npos;
        return n;
    }
};

// The first three runs of each interface probe (eth0's, then wlan0's) run
// past the runner's 5 s limit: both interfaces are unknown at the end of
// start-up. The next pass asks again: the Ethernet LED lights and the bar
// shows the signal.
TEST_F(SlowTools, InterfaceProbesPastTheLimitAtStartUpAreTriedAgain) {
    start({}, true);
    slow("ifconfig",
         "n=$(cat /tmp/ifconfig.runs 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/ifconfig.runs\n"
         "[ $n -le 6 ] && sleep 8\n"
         "exec /tmp/slow-real/ifconfig \"$@\"");
    mount_slow();
    start_daemon();
    // Six runs of 5 s and their pauses, then the first pass asks again and
    // finds both.
    EXPECT_TRUE(vboard_wait_on(&board, kEth, 1, 90000)) << board.error;
    // The board's signal of -55 dBm on channel 6 is level 5.
    EXPECT_TRUE(vboard_wait_bar(&board, 5, 15000)) << board.error;
    EXPECT_EQ(6, count_log("still running after 5000 ms"));
    EXPECT_EQ(1, count_log("eth0 not probed at start-up"));
    EXPECT_EQ(1, count_log("wlan0 not probed at start-up"));
    EXPECT_EQ(1, count_log("eth0 probed on a later pass: listed"));
    EXPECT_EQ(1, count_log("wlan0 probed on a later pass: listed"));
    // Found once, not asked again.
    std::string runs;
    ASSERT_EQ(0, sh("sleep 3; cat /tmp/ifconfig.runs", &runs));
    EXPECT_EQ(8, std::atoi(runs.c_str())) << "ifconfig runs";
}

// The status tool takes 7 s to answer (past the old 5 s limit, within its
// own 20 s): its answer counts, WPS shows on the bar, nothing is killed.
TEST_F(SlowTools, StatusToolThatAnswersLateIsNotKilled) {
    start({"wps start"}, true);
    slow("kvo_wpa_stat", "sleep 7\nexec /tmp/slow-real/kvo_wpa_stat \"$@\"");
    mount_slow();
    start_daemon();
    EXPECT_TRUE(vboard_wait_pattern(&board, kBar, 6, 40000)) << board.error;
    EXPECT_EQ(0, count_log("still running after"));
}

}  // namespace
}  // namespace scen
