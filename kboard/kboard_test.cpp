// The unmodified daemon on Debian's kernel in a QEMU guest: each scenario
// drives the guest (monitor, I2C and GPIO knobs, files) and judges the LED
// lines' changes as the guest reported them. KBOARD_GUEST picks the guest:
// x86_64 (default; this tree's programs on the amd64 kernel) or arm (the
// armel tree's programs on the armmp kernel, the device's own ABI).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "guest.h"

namespace {

constexpr int kEth = 0, kUsb1 = 1, kUsb2 = 2, kStatus = 3, kBar = 4;
// Three passes of the main loop, slow under software emulation on a busy
// host; waits end as soon as the LED shows what is expected.
constexpr int kFollowMs = 10000;

bool wait_until(int timeout_ms, const std::function<bool()> &ok) {
    const int64_t deadline = vb::mono_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        if (ok()) return true;
        if (vb::mono_ns() > deadline) return false;
        usleep(100000);
    }
}

// The LED's last phases and the daemon's last log lines, for a failure.
std::string describe(int led) {
    std::string text = "\n  phases of LED " + std::to_string(led) + " (ms):";
    std::vector<vb::Phase> ph = vb::led_phases(kb::timeline(), led);
    for (size_t i = ph.size() > 24 ? ph.size() - 24 : 0; i < ph.size(); ++i)
        text += (ph[i].on ? " +" : " -") + std::to_string(int(ph[i].ms));
    std::string log;
    // (the systemd guest's logger is its journal)
    kb::guest_sh("tail -n 15 /var/log/messages 2>/dev/null || journalctl -q -n 15 --no-pager", &log);
    return text + "\n  log:\n" + log;
}

// Steady at `on`: lit or dark and not blinking.
::testing::AssertionResult steady(int led, int on, int timeout_ms) {
    vb::LedReading r;
    if (wait_until(timeout_ms, [&] {
            r = kb::reading(led);
            return r.on == on && !r.blinking;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "LED " << led << " not steady " << (on ? "lit" : "dark") << ": on=" << r.on
                                         << " blinking=" << r.blinking << " pattern=" << r.pattern << describe(led);
}

::testing::AssertionResult blinks(int led, int pattern, int timeout_ms) {
    vb::LedReading r;
    if (wait_until(timeout_ms, [&] {
            r = kb::reading(led);
            return r.blinking && r.pattern == pattern;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "LED " << led << " does not blink pattern " << pattern
                                         << ": on=" << r.on << " blinking=" << r.blinking << " pattern=" << r.pattern
                                         << describe(led);
}

void sh_ok(const std::string &script) {
    std::string out;
    ASSERT_EQ(kb::guest_sh(script, &out), 0) << script << "\n" << out;
}

void qmp_ok(const std::string &cmd, const std::string &args) {
    std::string err;
    ASSERT_TRUE(kb::qmp(cmd, args, &err)) << cmd << " " << args << ": " << err;
}

constexpr const char *kKnobs = "/sys/kernel/debug/kboard";
constexpr const char *kLines = "/run/kb/lines";   // gpio-mockup's knobs, linked by the guest's init

// What the Wi-Fi status tool prints next.
void wifi_tool(const std::string &wps, int channel, int rssi) {
    char text[512];
    snprintf(text, sizeof text,
             "printf 'Interface:             wlan0\\nSSID:                  kboard\\n"
             "WPS Mode:              %s\\nTopology:              Infrastructure\\n"
             "Channel:               %d\\nRSSI:                  %d dBm\\n' >/run/kb/wpa_stat.new && "
             "mv /run/kb/wpa_stat.new /run/kb/wpa_stat",
             wps.c_str(), channel, rssi);
    sh_ok(text);
}

::testing::AssertionResult bar_at(int level, int timeout_ms) {
    int now = -1;
    vb::LedReading r;
    if (wait_until(timeout_ms, [&] {
            now = kb::bar_level_now();
            r = kb::reading(kBar);
            return now == level && !r.blinking;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bar not steady at level " << level << ": level " << now
                                         << " blinking=" << r.blinking << " pattern=" << r.pattern << describe(kBar);
}

// Which sticks' block backends the running guest's QEMU has (a program may
// boot one guest after another).
bool backend[3];

// A USB stick on a port of the OHCI controller, as the monitor plugs it.
void stick(int port, bool plug) {
    const std::string p = std::to_string(port);
    if (!backend[port]) {
        qmp_ok("blockdev-add", R"({"driver":"null-co","node-name":"stick)" + p +
                                   R"(","size":67108864,"read-zeroes":true})");
        backend[port] = true;
    }
    if (plug) {
        qmp_ok("device_add", R"({"driver":"usb-storage","id":"usb)" + p + R"(","drive":"stick)" + p +
                                 R"(","bus":"ohci.0","port":")" + p + R"("})");
    } else {
        qmp_ok("device_del", R"({"id":"usb)" + p + R"("})");
        ASSERT_TRUE(kb::qmp_wait_event("DEVICE_DELETED", 10000)) << "stick " << p << " not removed";
    }
    // The guest's hub driver takes its time on a slow emulation: the LED is
    // judged from when the kernel has the interface (or no longer has it).
    const std::string check = std::string(plug ? "" : "! ") + "test -e /sys/bus/usb/devices/1-" + p + ":1.0";
    ASSERT_TRUE(wait_until(60000, [&] { return kb::guest_sh(check) == 0; }))
        << "the guest did not see stick " << p << (plug ? " plugged" : " removed");
}

bool arm_guest() {
    const char *g = getenv("KBOARD_GUEST");
    return g && std::string(g) == "arm";
}

// The guest's programs: this tree's, or the armel tree's for the ARM guest
// (whose tree the guest also mounts, to run its unit tests).
bool guest_paths(kb::GuestPaths *p, std::string *err) {
    if (!arm_guest()) {
        *p = {KBOARD_SCRIPT, KBOARD_WORK, KBOARD_DIAG, KBOARD_AGENT, KBOARD_AS};
        p->tools = KBOARD_TOOLS;
        p->init_script = KBOARD_INIT;
        return true;
    }
#ifdef KBOARD_ARMEL_BUILD
    const std::string t = KBOARD_ARMEL_BUILD;
    *p = {KBOARD_SCRIPT, KBOARD_ARM_WORK, t + "/diag/diag", t + "/kboard/kboard_agent", t + "/kboard/kboard_as"};
    p->arch = "arm";
    p->tools = t + "/tools";
    p->init_script = KBOARD_INIT;
    p->share = t;
    for (const std::string &f : {p->diag, p->agent, p->as_service})
        if (access(f.c_str(), X_OK) != 0) {
            *err = "no " + f + ": build the armel tree configured with -DDIAG_BUILD_KBOARD=ON";
            return false;
        }
    return true;
#else
    *err = "the ARM guest needs the armel tree: configure with -DDIAG_ARMEL_BUILD=...";
    return false;
#endif
}

// The daemon starts and restarts as on the device, through its init script.
constexpr const char *kInit = "/etc/init.d/diag";

class Kernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kb::GuestPaths p;
        std::fill(std::begin(backend), std::end(backend), false);
        booted = guest_paths(&p, &boot_error) && kb::guest_boot(p, &boot_error);
        std::string out;
        if (booted && kb::guest_sh(std::string(kInit) + " start", &out) != 0) {
            booted = false;
            boot_error = "the init script did not start the daemon: " + out;
        }
    }
    static void TearDownTestSuite() { kb::guest_shutdown(); }
    void SetUp() override { ASSERT_TRUE(booted) << boot_error; }

    static bool booted;
    static std::string boot_error;
};
bool Kernel::booted = false;
std::string Kernel::boot_error;

TEST_F(Kernel, BootLevels) {
    // The Wi-Fi gate opens five seconds after start: then the bar shows the
    // signal, and every LED has been through several passes.
    EXPECT_TRUE(bar_at(5, 40000));
    // The guest is the device as the daemon knows it: its bus, lines and
    // USB controller at their paths.
    sh_ok("test -c /dev/i2c-0 && test -d /sys/devices/platform/at91_ohci/usb1 && "
          "test -e /run/kb/lines/159");
    EXPECT_TRUE(steady(kEth, 1, 30000));
    EXPECT_TRUE(steady(kUsb1, 0, kFollowMs));
    EXPECT_TRUE(steady(kUsb2, 0, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs));
    // Started by its init script, which keeps its pid.
    std::string out;
    EXPECT_EQ(kb::guest_sh(std::string(kInit) + " status", &out), 0) << out;
    if (arm_guest()) {
        // The device's configuration: a 32-bit ARM kernel under the armel
        // daemon.
        kb::guest_sh("uname -m", &out);
        EXPECT_EQ(out, "armv7l\n");
    }
    // Nothing of the device the daemon expects is missing or refused. (A
    // guest starved by a busy host may overrun the daemon's netlink socket
    // while it starts: that warning and its recovery are by design.)
    std::string errors;
    kb::guest_sh("grep -E 'user\\.(crit|err|warn)' /var/log/messages | grep -v ': events lost ('", &errors);
    EXPECT_EQ(errors, "");
}

TEST_F(Kernel, CablePulledShowsNoLinkAndPluggedLightsEthernetAgain) {
    qmp_ok("set_link", R"({"name":"net0","up":false})");
    EXPECT_TRUE(steady(kEth, 0, kFollowMs));
    EXPECT_TRUE(blinks(kStatus, 1, kFollowMs + 9000));
    qmp_ok("set_link", R"({"name":"net0","up":true})");
    EXPECT_TRUE(steady(kEth, 1, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
}

TEST_F(Kernel, UsbLedsFollowSticksOnEachPort) {
    // The kernel's own events, as a listener of the uevent group sees them.
    sh_ok("rm -f /tmp/uevents; uevent sh -c 'echo \"$ACTION@$DEVPATH $SUBSYSTEM $DRIVER\" >>/tmp/uevents' "
          "</dev/null >/dev/null 2>&1 &");
    for (int port : {1, 2}) {
        SCOPED_TRACE("port " + std::to_string(port));
        const int led = port, other = 3 - port;
        stick(port, true);
        EXPECT_TRUE(steady(led, 1, kFollowMs));
        EXPECT_EQ(kb::reading(other).on, 0);
        stick(port, false);
        EXPECT_TRUE(steady(led, 0, kFollowMs));
    }
    // The listener runs a helper per event: give the last one time to land.
    wait_until(20000, [] {
        return kb::guest_sh("grep -q 'remove@/devices/platform/at91_ohci/usb1/1-2 ' /tmp/uevents") == 0;
    });
    std::string events;
    kb::guest_sh("killall uevent; cat /tmp/uevents", &events);
    for (const char *header : {"add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 usb",
                               "remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0 usb",
                               "add@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0 usb",
                               "remove@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0 usb"})
        EXPECT_NE(events.find(header), std::string::npos) << "no event " << header << " in\n" << events;
}

TEST_F(Kernel, UsbLedFollowsThePortAfterAnOverrunOfUevents) {
    // While the stick comes and goes, the guest floods the uevent group
    // from a real-time task, which the daemon's monitor cannot interrupt:
    // far more than its small receive buffer holds arrives at once.
    const std::string flood =
        "rm -f /tmp/flood.done; (kb-agent flood /sys/devices/platform/at91_ohci/uevent 400; "
        "touch /tmp/flood.done) </dev/null >/dev/null 2>&1 &";
    for (bool plug : {true, false}) {
        SCOPED_TRACE(plug ? "plug" : "unplug");
        stick(1, plug);
        sh_ok(flood);
        EXPECT_TRUE(wait_until(60000, [] { return kb::guest_sh("test -e /tmp/flood.done") == 0; }));
        EXPECT_TRUE(steady(kUsb1, plug ? 1 : 0, kFollowMs));
    }
    std::string log;
    kb::guest_sh("grep -c 'usb_monitor: events lost' /var/log/messages", &log);
    EXPECT_GT(atoi(log.c_str()), 0) << "no overrun was reported: the flood did not overflow the buffer";
    // The monitor still follows an ordinary plug afterwards.
    stick(2, true);
    EXPECT_TRUE(steady(kUsb2, 1, kFollowMs));
    stick(2, false);
    EXPECT_TRUE(steady(kUsb2, 0, kFollowMs));
}

TEST_F(Kernel, SensorFaultsShowOverTemperature) {
    struct Row {
        const char *why, *fault, *clear;
    } rows[] = {
        {"90 degrees", "echo 90000 >temp_mdeg", "echo 85000 >temp_mdeg"},   // 85 is not above the limit
        {"sensor not acknowledging", "echo 24 >nak", "echo -1 >nak"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        sh_ok(std::string("cd ") + kKnobs + " && " + r.fault);
        EXPECT_TRUE(blinks(kStatus, 4, kFollowMs + 4000 + 7000));
        sh_ok(std::string("cd ") + kKnobs + " && " + r.clear);
        EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 4000 + 2600));
    }
    sh_ok(std::string("echo 40000 >") + kKnobs + "/temp_mdeg");
}

TEST_F(Kernel, UnderVoltageOnlyWhenBothSuppliesAreLow) {
    const std::string dir = std::string("cd ") + kLines + " && ";
    sh_ok(dir + "echo 0 >66");   // terminal block low, barrel jack still there
    EXPECT_FALSE(blinks(kStatus, 5, kFollowMs)) << "one supply is enough";
    sh_ok(dir + "echo 0 >65");
    EXPECT_TRUE(blinks(kStatus, 5, kFollowMs + 7000));
    sh_ok(dir + "echo 1 >66");
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
    sh_ok(dir + "echo 1 >65");
}

TEST_F(Kernel, BarShowsTheSignalLevel) {
    struct Row {
        int channel, rssi, level;
    } rows[] = {
        {6, -65, 4}, {6, -81, 0}, {36, -62, 4}, {165, -63, 3}, {6, -60, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("channel " + std::to_string(r.channel) + " rssi " + std::to_string(r.rssi));
        wifi_tool("No", r.channel, r.rssi);
        EXPECT_TRUE(bar_at(r.level, kFollowMs + 2600));
    }
    wifi_tool("No", 6, -55);
}

TEST_F(Kernel, BarBlinksWhileWpsRunsAndAfterItFails) {
    wifi_tool("Yes", 6, -55);
    const int64_t wps = kb::guest_now();
    EXPECT_TRUE(blinks(kBar, 6, kFollowMs + 4000));
    // Blinking is one segment on and off, not the signal level.
    int lit = 0;
    for (const vb::LedEvent &e : kb::timeline())
        if (e.led == kBar && e.t_ns > wps && e.on && ++lit > 1) {   // the first may still be the signal
            EXPECT_EQ(vb::bar_level(e.raw), 1) << "bar port 0x" << std::hex << e.raw;
        }
    EXPECT_GT(lit, 2);
    // Failed with code 4: the failure code of the bar for 30 s.
    sh_ok("echo 4 >/tmp/wps.failed");
    wifi_tool("No", 6, -55);
    EXPECT_TRUE(blinks(kBar, 7, kFollowMs + 7000));
    sh_ok("rm /tmp/wps.failed && touch /tmp/wps.success");
    EXPECT_TRUE(bar_at(5, kFollowMs + 2600));
    sh_ok("rm /tmp/wps.success");
}

TEST_F(Kernel, WifiFaultsShowUnlessTheAsServiceSuppressesThem) {
    qmp_ok("set_link", R"({"name":"net1","up":false})");
    EXPECT_TRUE(blinks(kStatus, 2, kFollowMs + 7000));
    // The `as` service answering nonzero hides the Wi-Fi faults.
    sh_ok("echo 1 >/run/kb/as_byte");
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
    sh_ok("echo 0 >/run/kb/as_byte");
    qmp_ok("set_link", R"({"name":"net1","up":true})");
    sh_ok("ip addr flush dev wlan0");
    EXPECT_TRUE(blinks(kStatus, 3, kFollowMs + 7000));
    sh_ok("ifconfig wlan0 10.0.3.15 netmask 255.255.255.0 up");
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
}

TEST_F(Kernel, RestartedDaemonShowsTheSameState) {
    stick(2, true);
    EXPECT_TRUE(steady(kUsb2, 1, kFollowMs));
    sh_ok(std::string(kInit) + " stop && ! pidof diag");
    const int64_t restart = kb::guest_now();
    sh_ok(std::string(kInit) + " start");
    // A new start-up sets the bar dark, then the gate opens on the signal.
    EXPECT_TRUE(wait_until(20000, [&] {
        for (const vb::LedEvent &e : kb::timeline())
            if (e.led == kBar && e.t_ns > restart && vb::bar_level(e.raw) == 0) return true;
        return false;
    })) << "the restarted daemon never set the bar dark" << describe(kBar);
    EXPECT_TRUE(bar_at(5, 40000));
    EXPECT_TRUE(steady(kEth, 1, kFollowMs));
    EXPECT_TRUE(steady(kUsb2, 1, kFollowMs));
    EXPECT_TRUE(steady(kUsb1, 0, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs));
    std::string out;
    EXPECT_EQ(kb::guest_sh("pidof diag", &out), 0) << "the daemon did not stay up:\n" << out;
    stick(2, false);
}

TEST_F(Kernel, SelfTestToolDrivesBothChips) {
    // The technician's tool, run as on a bench with the daemon stopped, so
    // that only its own writes reach the bar port.
    sh_ok(std::string(kInit) + " stop");
    std::string out;
    EXPECT_EQ(kb::guest_sh("diag-selftest max7325-port 0x58 2>&1", &out, 120000), 0) << out;
    EXPECT_NE(out.find("max7325_test_O() finish test on addr 0x58"), std::string::npos) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    // The sensor's test runs until interrupted.
    kb::guest_sh("timeout -s INT 9 diag-selftest se97b 2>&1", &out, 60000);
    EXPECT_NE(out.find("se97b_test(): Manufacture ID: 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("se97b_test(): Device ID: 0x"), std::string::npos) << out;
    size_t readings = 0;
    for (size_t at = out.find("temperature: "); at != std::string::npos; at = out.find("temperature: ", at + 1))
        ++readings;
    EXPECT_GE(readings, 2u) << out;
    EXPECT_EQ(out.find("fail"), std::string::npos) << out;
    sh_ok(std::string(kInit) + " start");
    EXPECT_TRUE(bar_at(5, 40000));
}

TEST_F(Kernel, IpcToolsExchangeAndCallTheAsService) {
    // A server and a client of the platform's IPC, two programs of the
    // guest: the request's fields and text come back.
    std::string out;
    EXPECT_EQ(kb::guest_sh("velipc-server /tmp/ipc/kbtest.ipc --echo --count 1 >/tmp/server.out 2>&1 & "
                           "i=0; until grep -q listening /tmp/server.out || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done; "
                           "velipc-client /tmp/ipc/kbtest.ipc --type 0x21 --param 7 --aux 3 --data hello; rc=$?; "
                           "wait; cat /tmp/server.out; exit $rc",
                           &out),
              0)
        << out;
    EXPECT_NE(out.find("reply sender_id="), std::string::npos) << out;
    EXPECT_NE(out.find("msg_type=0x0021 param=7 aux=3"), std::string::npos) << out;
    EXPECT_NE(out.find("reply data: hello"), std::string::npos) << out;
    // A call to the platform's `as` service, as the daemon makes it: the
    // byte the service holds is the answer.
    sh_ok("echo 5 >/run/kb/as_byte");
    EXPECT_EQ(kb::guest_sh("velipc-client /tmp/ipc/as.ipc --type 1", &out), 0) << out;
    EXPECT_NE(out.find("reply data:\n  05"), std::string::npos) << out;
    sh_ok("echo 0 >/run/kb/as_byte");
}

TEST_F(Kernel, BusLockHeldByAnotherProgramHoldsTheBarBack) {
    // The bar blinks for WPS (a write every phase); the status LED blinks
    // for the pulled cable on its GPIO line, which needs no bus.
    qmp_ok("set_link", R"({"name":"net0","up":false})");
    wifi_tool("Yes", 6, -55);
    ASSERT_TRUE(blinks(kBar, 6, kFollowMs + 4000));
    ASSERT_TRUE(blinks(kStatus, 1, kFollowMs + 9000));
    // Another program of the platform takes the bus lock for 10 s.
    std::string out;
    ASSERT_EQ(kb::guest_sh("kb-agent hold /i2c_sem 10", &out, 60000), 0) << out;
    long long held = 0, released = 0;
    ASSERT_EQ(sscanf(out.c_str(), "held %lld released %lld", &held, &released), 2) << out;
    int bar = 0, status = 0, after = 0;
    for (const vb::LedEvent &e : kb::timeline()) {
        if (e.led == kBar && e.t_ns > held && e.t_ns < released) ++bar;
        if (e.led == kStatus && e.t_ns > held && e.t_ns < released) ++status;
    }
    EXPECT_EQ(bar, 0) << "the bar was written through the held lock";
    // The status code's phases are 200, 300, 700 and 2000 ms: a dozen
    // changes in 10 s, and more than half of them on a slow guest.
    EXPECT_GE(status, 6) << "the status LED stalled while the bus was held" << describe(kStatus);
    // Free again: the bar blinks on.
    EXPECT_TRUE(wait_until(kFollowMs, [&] {
        after = 0;
        for (const vb::LedEvent &e : kb::timeline())
            if (e.led == kBar && e.t_ns > released) ++after;
        return after >= 2;
    })) << describe(kBar);
    wifi_tool("No", 6, -55);
    qmp_ok("set_link", R"({"name":"net0","up":true})");
    EXPECT_TRUE(bar_at(5, kFollowMs + 2600));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
}

// The armel tree's GoogleTest programs among its unit tests (as its ctest
// runs them under qemu-arm), each a program and its arguments. What else
// carries the label (checks run on the host, the tools' usage cases judged
// by ctest's properties) stays out.
struct UnitTest {
    std::string name, dir;
    std::vector<std::string> argv;
};

// (unused in a tree that knows no armel tree)
[[maybe_unused]] std::vector<UnitTest> armel_unit_tests(const std::string &tree) {
    std::vector<UnitTest> tests;
    FILE *f = popen(("ctest --test-dir '" + tree + "' -L unit -N -V 2>/dev/null").c_str(), "r");
    if (!f) return tests;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    pclose(f);
    std::istringstream lines(text);
    std::string line;
    UnitTest cur;
    while (std::getline(lines, line)) {
        size_t at = line.find(": Test command: ");
        if (at != std::string::npos) {
            // Quoted words; the program is the first inside the tree, behind
            // the emulator.
            cur = {};
            std::vector<std::string> words;
            for (size_t q = line.find('"', at); q != std::string::npos; q = line.find('"', q + 1)) {
                size_t e = line.find('"', q + 1);
                if (e == std::string::npos) break;
                words.push_back(line.substr(q + 1, e - q - 1));
                q = e;
            }
            for (size_t i = 0; i < words.size(); ++i)
                if (words[i].rfind(tree + "/", 0) == 0 && line.find("qemu-arm") != std::string::npos) {
                    cur.argv.assign(words.begin() + long(i), words.end());
                    break;
                }
        } else if ((at = line.find(": Working Directory: ")) != std::string::npos) {
            cur.dir = line.substr(at + 21);
        } else if ((at = line.find("Test #")) != std::string::npos || (at = line.find("Test  #")) != std::string::npos) {
            const std::string name = line.substr(line.find(": ", at) + 2);
            if (!cur.argv.empty() && cur.argv[0].substr(cur.argv[0].rfind('/') + 1) == name) {
                cur.name = name;
                tests.push_back(cur);
            }
            cur = {};
        }
    }
    return tests;
}

// The daemon as its package installs it on a device that runs systemd: the
// package's scripts start it through the unit, the unit's hardening is in
// force on the running process, and the daemon still does all of its work
// under it. One guest for the suite; its cases follow each other.
class KernelSystemd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (arm_guest()) return;
        kb::GuestPaths p;
        if (!guest_paths(&p, &boot_error)) return;
        p.work += "-systemd";
        p.init_script = "";
        p.share = KBOARD_DEBS;
        p.systemd = true;
        std::fill(std::begin(backend), std::end(backend), false);
        booted = kb::guest_boot(p, &boot_error);
    }
    static void TearDownTestSuite() {
        if (!arm_guest()) kb::guest_shutdown();
    }
    void SetUp() override {
        if (arm_guest()) GTEST_SKIP() << "the systemd guest runs the amd64 packages only";
        if (boot_error == kb::kNoRootError) GTEST_SKIP() << boot_error;
        ASSERT_TRUE(booted) << boot_error;
    }
    static int main_pid() {
        std::string out;
        kb::guest_sh("systemctl show -p MainPID --value diag", &out);
        return atoi(out.c_str());
    }

    static bool booted;
    static std::string boot_error;
};
bool KernelSystemd::booted = false;
std::string KernelSystemd::boot_error;

TEST_F(KernelSystemd, PackageStartsTheDaemonUnderItsHardenedUnit) {
    const std::string debs = KBOARD_DEBS;
    std::string out;
    ASSERT_EQ(kb::guest_sh("ls " + debs + "/diag_*_amd64.deb", &out), 0)
        << "no packages in " << debs << " (the test kboard_debs makes them)";
    ASSERT_EQ(kb::guest_sh("dpkg -i " + debs + "/libdiaghw0_*_amd64.deb " + debs + "/libvelipc0_*_amd64.deb " + debs +
                               "/diag_*_amd64.deb 2>&1",
                           &out, 180000),
              0)
        << out;
    // The board check holds here: nothing says the daemon was left off.
    EXPECT_EQ(out.find("not started"), std::string::npos) << out;
    ASSERT_TRUE(wait_until(30000, [] { return kb::guest_sh("systemctl -q is-active diag") == 0; }))
        << (kb::guest_sh("systemctl status diag; journalctl -q -u diag", &out), out);
    const std::string pid = std::to_string(main_pid());

    // Hardening on the process itself, not only in the unit's text: no new
    // privileges and a system-call filter (the address families) ...
    EXPECT_EQ(kb::guest_sh("grep -E '^(NoNewPrivs|Seccomp):' /proc/" + pid + "/status", &out), 0);
    EXPECT_NE(out.find("NoNewPrivs:\t1"), std::string::npos) << out;
    EXPECT_NE(out.find("Seccomp:\t2"), std::string::npos) << out;
    // ... /usr and /etc read-only and the home directories empty in its
    // view of the files, while /tmp/ipc and /sys stay writable ...
    // (test -w asks the kernel, which answers for the mount too)
    kb::guest_sh("touch /root/.kb-home && nsenter -t " + pid +
                     " -m sh -c 'for d in /usr/sbin /etc; do test -w $d && echo \"$d writable\"; done; "
                     "test -e /root/.kb-home && echo \"/root visible\"; "
                     "for d in /tmp/ipc /sys/class/gpio/export; do test -w $d || echo \"$d read-only\"; done' 2>&1",
                 &out);
    EXPECT_EQ(out, "");
    // ... and of the devices, the bus and the standard pseudo devices only:
    // a shell in the unit's control group opens /dev/i2c-0, not /dev/kmsg.
    EXPECT_EQ(kb::guest_sh("cg=$(sed -n 's/^0:://p' /proc/" + pid + "/cgroup); "
                           "sh -c 'echo $$ >/sys/fs/cgroup'$cg'/cgroup.procs && exec 3<>/dev/i2c-0 && "
                           "exec 4>/dev/null && ! (exec 5</dev/kmsg) 2>/dev/null' 2>&1",
                           &out),
              0)
        << out;

    // Under all of it the daemon does its work: GPIO lines, the I2C bar,
    // the Ethernet query, the kernel's uevents over netlink.
    EXPECT_TRUE(bar_at(5, 40000));
    EXPECT_TRUE(steady(kEth, 1, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs));
    stick(1, true);
    EXPECT_TRUE(steady(kUsb1, 1, kFollowMs));
    stick(1, false);
    EXPECT_TRUE(steady(kUsb1, 0, kFollowMs));
    qmp_ok("set_link", R"({"name":"net0","up":false})");
    EXPECT_TRUE(steady(kEth, 0, kFollowMs));
    qmp_ok("set_link", R"({"name":"net0","up":true})");
    EXPECT_TRUE(steady(kEth, 1, kFollowMs));
    // Nothing it needs was refused (an overrun of its netlink sockets on a
    // starved guest is not a refusal).
    kb::guest_sh("journalctl -q -u diag -p warning --no-pager | grep -v ': events lost ('", &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::to_string(main_pid()), pid) << "the daemon was restarted";
}

TEST_F(KernelSystemd, InitScriptLeavesTheDaemonToSystemd) {
    // Sourcing the LSB functions hands the script's start to systemctl: no
    // second daemon outside the unit.
    const int pid = main_pid();
    ASSERT_GT(pid, 0);
    std::string out;
    EXPECT_EQ(kb::guest_sh("/etc/init.d/diag start 2>&1", &out), 0) << out;
    EXPECT_EQ(kb::guest_sh("pidof diag", &out), 0);
    EXPECT_EQ(out, std::to_string(pid) + "\n");
}

TEST_F(KernelSystemd, StopFreesTheBusLockAndRemovalLeavesNothingRunning) {
    std::string out;
    EXPECT_EQ(kb::guest_sh("systemctl stop diag && ! pidof diag", &out, 60000), 0) << out;
    // Stopped cleanly: the platform's bus lock is free at once.
    EXPECT_EQ(kb::guest_sh("timeout 5 kb-agent hold /i2c_sem 0", &out, 30000), 0) << out;
    EXPECT_EQ(kb::guest_sh("systemctl start diag && dpkg -r diag 2>&1", &out, 120000), 0) << out;
    EXPECT_NE(kb::guest_sh("pidof diag"), 0) << "a daemon runs after removal";
    EXPECT_NE(kb::guest_sh("systemctl -q is-active diag"), 0);
}

// Programs that cannot run in the guest, and why.
struct NotInGuest {
    const char *name, *why;
} constexpr kNotInGuest[] = {
    {"monitor_netns_test", "builds veth pairs with iproute2's `ip link add ... peer name`, which BusyBox's ip lacks"},
};

TEST_F(Kernel, ArmelUnitTestsPassOnTheArmKernel) {
    if (!arm_guest()) GTEST_SKIP() << "the x86_64 tree's unit tests run natively";
#ifdef KBOARD_ARMEL_BUILD
    // The same programs qemu-arm runs in the armel stage, here on the 32-bit
    // ARM kernel itself: where the two disagree, the kernel is right. The
    // daemon is stopped: some tests take the platform's locks.
    sh_ok(std::string(kInit) + " stop");
    const std::vector<UnitTest> tests = armel_unit_tests(KBOARD_ARMEL_BUILD);
    ASSERT_GT(tests.size(), 10u) << "no unit tests listed by ctest in " << KBOARD_ARMEL_BUILD;
    for (const UnitTest &t : tests) {
        bool skip = false;
        for (const NotInGuest &x : kNotInGuest)
            if (t.name == x.name) {
                printf("%s: not run on the ARM kernel: %s\n", x.name, x.why);
                skip = true;
            }
        if (skip) continue;
        std::string cmd = "cd '" + t.dir + "' &&";
        for (const std::string &a : t.argv) cmd += " '" + a + "'";
        std::string out;
        // Each program's own time limit (ctest's default for them is 120 s).
        const int rc = kb::guest_sh(cmd + " >/tmp/unit.out 2>&1; rc=$?; grep -E '^\\[  (FAILED|SKIPPED) ' /tmp/unit.out; "
                                          "[ $rc = 0 ] || tail -n 40 /tmp/unit.out; exit $rc",
                                    &out, 120000);
        EXPECT_EQ(rc, 0) << t.name << " on the ARM kernel:\n" << out;
        if (rc == 0 && !out.empty()) printf("%s on the ARM kernel:\n%s", t.name.c_str(), out.c_str());
    }
#endif
}

}  // namespace
