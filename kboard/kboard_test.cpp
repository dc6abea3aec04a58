// The unmodified daemon on Debian's kernel in a QEMU guest: each scenario
// drives the guest (monitor, I2C and GPIO knobs, files) and judges the LED
// lines' changes as the guest reported them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "guest.h"

namespace {

constexpr int kEth = 0, kUsb1 = 1, kUsb2 = 2, kStatus = 3, kBar = 4;
// Three passes of the main loop, slow under software emulation.
constexpr int kFollowMs = 6000;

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
    kb::guest_sh("tail -n 15 /var/log/messages", &log);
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

class Kernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kb::GuestPaths p{KBOARD_SCRIPT, KBOARD_WORK, KBOARD_DIAG, KBOARD_AGENT, KBOARD_AS};
        booted = kb::guest_boot(p, &boot_error);
        if (booted) booted = kb::guest_sh("/usr/sbin/diag </dev/null >/var/log/diag.out 2>&1 &") == 0;
    }
    static void TearDownTestSuite() { kb::guest_shutdown(); }
    void SetUp() override { ASSERT_TRUE(booted) << boot_error; }

    static bool booted;
    static std::string boot_error;
};
bool Kernel::booted = false;
std::string Kernel::boot_error;

TEST_F(Kernel, BootLevels) {
    // The guest is the device as the daemon knows it: its bus, lines and
    // USB controller at their paths.
    sh_ok("test -c /dev/i2c-0 && test -d /sys/devices/platform/at91_ohci/usb1 && "
          "test -e /sys/kernel/debug/gpio-mockup/gpiochip0/159");
    EXPECT_TRUE(steady(kEth, 1, 30000));
    EXPECT_TRUE(steady(kUsb1, 0, kFollowMs));
    EXPECT_TRUE(steady(kUsb2, 0, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs));
}

TEST_F(Kernel, CablePulledShowsNoLinkAndPluggedLightsEthernetAgain) {
    qmp_ok("set_link", R"({"name":"net0","up":false})");
    EXPECT_TRUE(steady(kEth, 0, kFollowMs));
    EXPECT_TRUE(blinks(kStatus, 1, kFollowMs + 9000));
    qmp_ok("set_link", R"({"name":"net0","up":true})");
    EXPECT_TRUE(steady(kEth, 1, kFollowMs));
    EXPECT_TRUE(steady(kStatus, 0, kFollowMs + 2600));
}

}  // namespace
