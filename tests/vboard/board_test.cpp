// The virtual board on its own (the daemon held back), checked with clients
// nobody here wrote: i2c-tools, iproute2, BusyBox ifconfig, ethtool, logger,
// and raw file and netlink operations.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "fixture.h"

namespace {

// Starts a virtual board for each test, changes its state with control commands and checks what
// programs running inside it then see. Most checks compare printed text exactly, so a refused
// operation shows up as an errno name or an empty string rather than as an exception. Cases in a
// table run in order on the same board and often rely on the state the previous one left. Some
// tests also read the board's own records, such as its LED timeline, I2C trace and service
// counters, to confirm the effect from the other side.
const std::string kProbe = VBOARD_PROBE;
// For scripts that must change the board from within, in step with their other commands. The
// trailing space lets the control command be appended directly.
const std::string kInsideCtl = std::string(VBOARD_BINARY) + " ctl --sock @vboard ";

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        VboardOptions o;
        o.start_daemon = false;
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
    }
    // GoogleTest runs this even when the assertion in SetUp fails and the test body is skipped, so
    // vboard_stop also gets boards that did not start.
    void TearDown() override { vboard_stop(&board); }

    // Returns what the script printed. The exit status is reported only through `code`, and for a
    // pipeline it is that of the last command.
    std::string sh(const std::string &script, int *code = nullptr) {
        std::string out;
        int rc = vboard_exec(&board, {"/bin/sh", "-c", script}, &out);
        if (code) *code = rc;
        return out;
    }
    // `text` is passed on only for "write"; other operations drop it. No shell is involved, so
    // "65\\0" reaches the probe as a backslash and a zero, and the probe makes the NUL of it: the
    // reply "ok 3" counts 6, 5 and NUL.
    std::string probe(const std::string &op, const std::string &path, const std::string &text = "") {
        std::string out;
        std::vector<std::string> argv = {kProbe, op, path};
        if (op == "write") argv.push_back(text);
        vboard_exec(&board, argv, &out);
        return out;
    }
    // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
    // with its next statement.
    void cmd(const std::string &c) { ASSERT_TRUE(vboard_cmd(&board, c)) << board.error; }

    Vboard board;
};

TEST_F(BoardTest, GpioFilesBehaveLikeTheKernelsSysfs) {
    const std::string g = "/sys/class/gpio/";
    // The order matters: the second export of 65 is busy because of the first, and gpio74 can be
    // read only between its export and its unexport.
    struct Step {
        const char *op, *path, *text, *want;
    } steps[] = {
        {"write", "export", "65\\0", "ok 3\n"},          // the writer's NUL is accepted
        {"write", "export", "65\\0", "err EBUSY\n"},
        {"write", "export", "4000\\0", "err EINVAL\n"},
        {"write", "export", "sixty\\0", "err EINVAL\n"},
        {"read", "gpio65/value", "", "ok 1\n"},          // powered input
        {"read", "gpio65/direction", "", "ok in\n"},
        {"write", "gpio65/value", "0\\0", "err EPERM\n"},
        {"write", "export", "74\n", "ok 3\n"},
        {"write", "gpio74/direction", "out\\0", "ok 4\n"},
        {"write", "gpio74/direction", "sideways", "err EINVAL\n"},
        {"read", "gpio74/value", "", "ok 0\n"},          // "out" drives the line low
        {"write", "gpio74/value", "1\\0", "ok 2\n"},
        {"read", "gpio74/value", "", "ok 1\n"},
        {"write", "gpio74/edge", "both\\0", "ok 5\n"},
        {"read", "gpio74/edge", "", "ok both\n"},
        {"write", "unexport", "74\\0", "ok 3\n"},
        {"read", "gpio74/value", "", "err ENOENT\n"},
        {"write", "unexport", "74\\0", "err EINVAL\n"},
    };
    for (const Step &s : steps)
        EXPECT_EQ(probe(s.op, g + s.path, s.text), s.want) << s.op << " " << s.path << " " << s.text;

    cmd("power barrel 0");
    EXPECT_EQ(probe("read", g + "gpio65/value"), "ok 0\n");

    // The status LED's line: low when set to output, then the write of 1.
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_EQ(tl[0].led, 3);
    EXPECT_EQ(tl[0].on, 0);
    EXPECT_EQ(tl[1].on, 1);
    EXPECT_LE(tl[0].t_ns, tl[1].t_ns);
}

TEST_F(BoardTest, ActiveLowLinesAndAMissingLine) {
    const std::string g = "/sys/class/gpio/";
    EXPECT_EQ(probe("write", g + "export", "147\\0"), "ok 4\n");
    EXPECT_EQ(probe("write", g + "gpio147/direction", "out\\0"), "ok 4\n");
    EXPECT_EQ(probe("write", g + "gpio147/value", "1\\0"), "ok 2\n");
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_EQ(tl.back().led, 1);
    EXPECT_EQ(tl.back().raw, 1);
    EXPECT_EQ(tl.back().on, 0);     // USB1's LED is lit by level 0

    cmd("power terminal missing");
    EXPECT_EQ(probe("write", g + "export", "66\\0"), "err EINVAL\n");
}

TEST_F(BoardTest, I2cToolsSeeTheChipsAndNothingElse) {
    int code = -1;
    std::string grid = sh("i2cdetect -y 0", &code);
    ASSERT_EQ(code, 0) << grid;
    std::set<std::string> found;
    std::istringstream in(grid);
    std::string line;
    std::getline(in, line);   // column header
    while (std::getline(in, line)) {
        // Cuts off the row label up to the colon, so that "50:" is not taken for a chip found at
        // 50. Extraction with >> skips the blank cells, leaving "--" as the only filler to ignore.
        std::istringstream cells(line.substr(line.find(':') + 1));
        std::string c;
        while (cells >> c)
            if (c != "--") found.insert(c);
    }
    EXPECT_EQ(found, (std::set<std::string>{"18", "58", "59", "68", "69"})) << grid;

    // JC-42.4 identification, most significant byte first on the wire; i2cget
    // prints the SMBus word with the first byte low.
    EXPECT_EQ(sh("i2cget -y 0 0x18 6 w"), "0x3111\n");
    // Only the second byte on the wire is checked, as i2cget prints it in the upper half of the
    // word.
    EXPECT_EQ(sh("i2cget -y 0 0x18 7 w").substr(0, 4), "0x03");
    sh("i2cget -y 0 0x50", &code);
    EXPECT_NE(code, 0);
}

TEST_F(BoardTest, TemperatureRegisterFollowsTheBoardAndTheLimits) {
    // lower 10 C, upper 80 C, critical 100 C, in quarter degrees at bits 12..2
    sh("i2cset -y 0 0x18 3 0xa000 w && i2cset -y 0 0x18 2 0x0005 w && i2cset -y 0 0x18 4 0x4006 w");
    // Words are byte-swapped on the way, so the limit written as 0xa000 is register value 0x00a0,
    // or 160 sixteenths: 10 C. Likewise 90.5 C is 1448 = 0x05a8, plus 0x4000 for above upper gives
    // 0x45a8, printed as 0xa845. Reaching the critical limit exactly already sets its flag, and
    // the case of 5 after 100 shows that flags do not stick.
    struct Case {
        const char *temp, *word;
    } cases[] = {
        {"40", "0x8002"},        // 0x0280: inside the limits
        {"90.5", "0xa845"},      // 0x45a8: above upper
        {"100", "0x40c6"},       // 0xc640: critical and upper
        {"5", "0x5020"},         // 0x2050: below lower
        {"-10.25", "0x5c3f"},    // 0x3f5c: negative, below lower
    };
    for (const Case &c : cases) {
        cmd(std::string("temp ") + c.temp);
        EXPECT_EQ(sh("i2cget -y 0 0x18 5 w"), std::string(c.word) + "\n") << c.temp;
    }
}

TEST_F(BoardTest, InjectedI2cFaultsFailTransfersAndAreTraced) {
    struct Case {
        const char *mode;
        // The errno number as the trace prints it: 5 for EIO, 6 for ENXIO.
        int err;
    } cases[] = {{"eio", 5}, {"enxio", 6}};
    for (const Case &c : cases) {
        cmd(std::string("i2c fail 0x58 ") + c.mode);
        int code = 0;
        sh("i2cset -y 0 0x58 0xe5", &code);
        EXPECT_NE(code, 0) << c.mode;
        std::string trace;
        ASSERT_TRUE(vboard_cmd(&board, "i2c log", &trace));
        // Takes the last line of the trace. Starting at size - 2 steps over the final newline, so
        // rfind stops at the one before the last line; with a single line it finds none, and npos
        // + 1 wraps to 0, the start.
        std::string last = trace.substr(trace.rfind('\n', trace.size() - 2) + 1);
        EXPECT_NE(last.find("0x58 w"), std::string::npos) << last;
        EXPECT_NE(last.find("err=" + std::to_string(c.err)), std::string::npos) << last;
    }
    cmd("i2c fail 0x58 off");
    int code = -1;
    sh("i2cset -y 0 0x58 0xe5", &code);
    EXPECT_EQ(code, 0);
    // The byte that was refused above now gets through, and the expander's LED bar shows it as
    // level 3.
    VboardLed bar;
    ASSERT_TRUE(vboard_led(&board, vb::kLedBar, &bar));
    EXPECT_EQ(bar.level, 3);
}

TEST_F(BoardTest, NetworkToolsFollowCableSpeedAndWlan) {
    const std::string probe_eth = "ifconfig | grep eth0 | cut -d ' ' -f1";
    EXPECT_EQ(sh(probe_eth), "eth0\n");
    // cut splits at the colon and keeps the blank after it, hence the leading space in the
    // expected text.
    EXPECT_EQ(sh("ethtool eth0 | grep detected | cut -d ':' -f2"), " yes\n");
    cmd("eth cable pull");
    EXPECT_EQ(sh("ethtool eth0 | grep detected | cut -d ':' -f2"), " no\n");
    cmd("eth speed 10 duplex half");
    std::string et = sh("ethtool eth0");
    EXPECT_NE(et.find("Speed: 10Mb/s"), std::string::npos) << et;
    EXPECT_NE(et.find("Duplex: Half"), std::string::npos) << et;

    EXPECT_EQ(sh("ifconfig | grep wlan0 | cut -d ' ' -f1"), "wlan0\n");
    cmd("wlan down");
    // Without -a, ifconfig lists only interfaces that are up, so taking wlan0 down removes it from
    // the output.
    EXPECT_EQ(sh("ifconfig | grep wlan0 | cut -d ' ' -f1"), "");
}

// One shell runs the monitor, the changes and the waits, which keeps them in order. The MTU
// differs on each try because setting the same value again sends no notification. Each loop gives
// up after 600 tries, and the script still prints the capture, so a failure shows what did arrive.
TEST_F(BoardTest, RouteNotificationsReachIpMonitor) {
    // ip monitor is listening once a change of lo shows in its output; then
    // the board's changes are made and waited for, each wait bounded.
    const std::string script =
        "ip monitor link address > /tmp/mon 2>&1 & m=$!; i=0; "
        "until grep -q ' lo: ' /tmp/mon || [ $i -ge 600 ]; do i=$((i+1)); ip link set lo mtu $((60000+i)); sleep 0.05; done; " +
        kInsideCtl + "eth cable pull; " + kInsideCtl + "wlan addr del; i=0; "
        "until grep -q 'eth0: <NO-CARRIER' /tmp/mon && grep -q '^Deleted.*wlan0' /tmp/mon || [ $i -ge 600 ]; do "
        "i=$((i+1)); sleep 0.05; done; kill $m; cat /tmp/mon";
    std::string out = sh(script);
    EXPECT_NE(out.find("eth0: <NO-CARRIER"), std::string::npos) << out;
    EXPECT_NE(out.find("Deleted"), std::string::npos) << out;
    EXPECT_NE(out.find("wlan0"), std::string::npos) << out;
}

TEST_F(BoardTest, UsbPlugSendsABurstAndListsTheDevice) {
    // The dots in the grep pattern match any character, so it finds the interface entry "1-1:1.0";
    // cut then leaves "1-1".
    const std::string list1 = "ls /sys/bus/usb/devices | grep 1-1.1.0 | cut -d ':' -f1";
    EXPECT_EQ(sh(list1), "");
    std::string out;
    vboard_exec(&board, {kProbe, "uevents", "800", VBOARD_BINARY, "ctl", "--sock", "@vboard", "usb", "plug", "1"},
                &out);
    EXPECT_NE(out.find("add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 ACTION=add SUBSYSTEM=usb SEQNUM="),
              std::string::npos)
        << out;
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 4) << out;   // a burst, not one event
    // As the kernel does, the drivers' bindings follow the interface's add.
    const size_t intf_add = out.find("add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 ");
    // Searching from intf_add enforces the order. If the add is missing, intf_add is npos and this
    // search fails as well.
    EXPECT_NE(out.find("bind@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 ACTION=bind SUBSYSTEM=usb", intf_add),
              std::string::npos) << out;
    EXPECT_NE(out.find("bind@/devices/platform/at91_ohci/usb1/1-1 ACTION=bind", intf_add), std::string::npos) << out;
    EXPECT_EQ(sh(list1), "1-1\n");

    vboard_exec(&board, {kProbe, "uevents", "300", VBOARD_BINARY, "ctl", "--sock", "@vboard", "usb", "unplug", "1"},
                &out);
    EXPECT_NE(out.find("remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 "), std::string::npos) << out;
    // A missing unbind gives npos, the largest value, so this fails for an absent event as well as
    // for a late one.
    EXPECT_LT(out.find("unbind@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 "),
              out.find("remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 ")) << out;
    EXPECT_EQ(sh(list1), "");

    vboard_exec(&board, {kProbe, "uevents", "300", VBOARD_BINARY, "ctl", "--sock", "@vboard", "usb", "burst", "5"},
                &out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
}

TEST_F(BoardTest, StatusToolAndWpsMarkersFollowTheBoard) {
    const std::string signal = "/usr/sbin/kvo_wpa_stat -n |grep -E 'Topology|Channel|RSSI'";
    EXPECT_EQ(sh(signal), "Topology:              Infrastructure\nChannel:               6\n"
                          "RSSI:                  -55 dBm\n");
    cmd("rssi -71");
    cmd("channel 36");
    cmd("topology Adhoc");
    EXPECT_EQ(sh(signal), "Topology:              Adhoc\nChannel:               36\nRSSI:                  -71 dBm\n");

    // Joins three signs into one text: the mode, the contents of the failure marker, and "success"
    // if that marker exists. "No\n4\n" is thus a failure with code 4. In the table, success must
    // also remove the earlier failure marker, and clear must remove the success marker.
    const std::string wps = "/usr/sbin/kvo_wpa_stat -n | grep 'WPS Mode:' | cut -d ':' -f2 | tr -d ' '; "
                            "cat /tmp/wps.failed 2>/dev/null; test -e /tmp/wps.success && echo success";
    struct Case {
        const char *command, *want;
    } cases[] = {
        {"wps start", "Yes\n"},
        {"wps fail 4", "No\n4\n"},
        {"wps success", "No\nsuccess\n"},
        {"wps clear", "No\n"},
    };
    for (const Case &c : cases) {
        cmd(c.command);
        EXPECT_EQ(sh(wps), c.want) << c.command;
    }
    cmd("tool silent");
    EXPECT_EQ(sh("/usr/sbin/kvo_wpa_stat -n"), "");
}

TEST_F(BoardTest, AsServiceAnswersRefusesStaysSilentOrIsAbsent) {
    // 0x5012 is the association query. The probe's wait ends at the reply;
    // only the silent service lets it run out, so that one is kept short.
    auto query = [&](const char *wait_s) {
        std::string out;
        // The probe is expected to exit with 0 even when it gets no reply or finds no socket; the
        // outcome is in its text.
        EXPECT_EQ(vboard_exec(&board, {kProbe, "ipc", "/tmp/ipc/as.ipc", "0x5012", wait_s}, &out), 0);
        return out;
    };
    struct Case {
        const char *command, *want;
    } cases[] = {
        {nullptr, "reply flags=0x100 len=1 data0=0\n"},    // the board starts answering 0
        {"as answer 7", "reply flags=0x100 len=1 data0=7\n"},
        {"as answer 255", "reply flags=0x100 len=1 data0=255\n"},
        {"as error", "reply flags=0x400 len=0 data0=0\n"},
        // Read but never answered, the connection kept: the wait runs out
        // (2) instead of seeing the connection end.
        {"as silent", "result 2\n"},
        {"as answer 1", "reply flags=0x100 len=1 data0=1\n"},   // the service outlived the silent client
        {"as off", "result 4\n"},                               // no socket file
        {"as answer 3", "reply flags=0x100 len=1 data0=3\n"},
    };
    for (const Case &c : cases) {
        if (c.command) cmd(c.command);
        bool silent = c.command && std::string(c.command) == "as silent";
        EXPECT_EQ(query(silent ? "2" : "30"), c.want) << (c.command ? c.command : "at start");
    }
    VboardAs as;
    ASSERT_TRUE(vboard_as(&board, &as)) << board.error;
    EXPECT_EQ(as.mode, "answer");
    EXPECT_EQ(as.byte, 3);
    // Eight cases less the one with the service off make seven. The refused and the silent query
    // count too, but only the silent one is unanswered.
    EXPECT_EQ(as.queries, std::size(cases) - 1);   // none while off
    EXPECT_EQ(as.unanswered, 1u);

    cmd("as off");
    int code = -1;
    sh("test -e /tmp/ipc/as.ipc", &code);
    EXPECT_NE(code, 0);
    // The answer is a single byte: 255 was accepted above, 256 must be refused.
    EXPECT_FALSE(vboard_cmd(&board, "as answer 256"));
}

TEST_F(BoardTest, SyslogSinkKeepsRecords) {
    sh("logger -t vbtest 'hello board'");
    ASSERT_TRUE(vboard_wait_log(&board, "vbtest: hello board", 20000)) << board.error;
    for (const VboardLog &r : vboard_log(&board)) {
        if (r.text == "vbtest: hello board") {
            // Facility user is 1 and severity notice is 5, so the priority is 1 * 8 + 5 = 13, the
            // default of logger.
            EXPECT_EQ(r.priority, 13);   // user.notice
        }
    }
}

}  // namespace
