// LED and power-input lines against a fake /sys/class/gpio in a private
// mount namespace: which GPIO each id maps to, what the open operations
// write into sysfs, and the refusals of the checked write and read.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_led_gpio.h"
#include "led_log_spy.h"
#include "sandbox.h"

namespace {

// Must happen before any thread exists. A host without GPIO support has no
// /sys/class/gpio, and sysfs refuses to create it: lay a tmpfs over
// /sys/class first (private to this process's mount namespace).
bool enter_sandbox() {
    if (!sandbox_enter()) return false;
    if (access("/sys/class/gpio", F_OK) != 0 && !sandbox_tmpfs("/sys/class")) return false;
    return true;
}
const bool sandboxed = enter_sandbox();

const std::string kRoot = "/sys/class/gpio";

std::string line_file(int gpio, const char *name) {
    return kRoot + "/gpio" + std::to_string(gpio) + "/" + name;
}

// sysfs texts go out with their terminating NUL.
std::string with_nul(const char *text) { return std::string(text, std::strlen(text) + 1); }

int access_mode(int fd) { return fcntl(fd, F_GETFL) & O_ACCMODE; }

class LedGpio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxed) GTEST_SKIP() << "no mount namespace";
        ASSERT_TRUE(sandbox_fake_gpio({65, 66, 74, 144, 147, 148, 152}));
        spy_clear();
    }
    void TearDown() override {
        for (int fd : opened) close(fd);
    }
    int keep(int fd) {
        if (fd >= 0) opened.push_back(fd);
        return fd;
    }
    std::vector<int> opened;
};

std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto &r : spy_logs()) out.push_back(r.message);
    return out;
}

TEST_F(LedGpio, OpenExportsMappedLineSetsDirectionAndOpensValueFile) {
    struct Case {
        const char *what;
        int (*open)(int);
        int id;
        int gpio;
        const char *direction;
        int mode;
    };
    const Case cases[] = {
        {"terminal input", power_input_open, POWER_INPUT_TERMINAL, 66, "in", O_RDONLY},
        {"barrel input", power_input_open, POWER_INPUT_BARREL, 65, "in", O_RDONLY},
        {"LED 0", led_gpio_open, 0, 144, "out", O_RDWR},
        {"LED 1", led_gpio_open, 1, 147, "out", O_RDWR},
        {"LED 2", led_gpio_open, 2, 148, "out", O_RDWR},
        {"LED 3", led_gpio_open, 3, 74, "out", O_RDWR},
        {"LED 4", led_gpio_open, 4, 152, "out", O_RDWR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_text(kRoot + "/export", ""));
        ASSERT_TRUE(write_text(line_file(c.gpio, "direction"), "xx\n"));
        int fd = keep(c.open(c.id));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_text(kRoot + "/export"), with_nul(std::to_string(c.gpio).c_str()));
        // The old text was three bytes; the NUL-terminated direction covers it.
        std::string dir = read_text(line_file(c.gpio, "direction"));
        EXPECT_EQ(dir.substr(0, std::strlen(c.direction) + 1), with_nul(c.direction));
        EXPECT_EQ(access_mode(fd), c.mode);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(LedGpio, UnknownIdsAreRefusedSilentlyWithoutTouchingSysfs) {
    ASSERT_TRUE(write_text(kRoot + "/export", ""));
    for (int input : {2, -1, 65}) EXPECT_EQ(power_input_open(input), -1) << input;
    for (int led : {5, -1, 144}) EXPECT_EQ(led_gpio_open(led), -1) << led;
    EXPECT_EQ(read_text(kRoot + "/export"), "");
    EXPECT_TRUE(messages().empty());
}

// What the kernel shows of a line that is not exported: no directory.
bool drop_line(int gpio) {
    bool ok = true;
    for (const char *f : {"direction", "value", "edge"}) ok = unlink(line_file(gpio, f).c_str()) == 0 && ok;
    return rmdir((kRoot + "/gpio" + std::to_string(gpio)).c_str()) == 0 && ok;
}

// The export file cannot be written: the refusal the kernel gives a line
// that is already exported (or held by a driver).
bool refuse_exports() {
    return unlink((kRoot + "/export").c_str()) == 0 && mkdir((kRoot + "/export").c_str(), 0755) == 0;
}

TEST_F(LedGpio, FailedExportStopsBeforeDirection) {
    ASSERT_EQ(unlink((kRoot + "/export").c_str()), 0);
    ASSERT_TRUE(drop_line(74));
    EXPECT_EQ(led_gpio_open(3), -1);
    EXPECT_NE(access(line_file(74, "direction").c_str(), F_OK), 0);
    // Only the GPIO layer's own message.
    auto logs = spy_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].file, "arch/linux/gpio_libs");
}

// A restarted daemon finds its lines exported by its earlier run: the
// export is refused, and the line is taken as it is (direction set again,
// value file opened). A refused export of a line the kernel does not list
// as exported still fails before the direction step.
TEST_F(LedGpio, RefusedExportTakesLineOnlyWhenAlreadyExported) {
    struct Case {
        const char *what;
        int (*open)(int);
        int id;
        int gpio;
        const char *direction;
        int mode;
        bool exported;  // the line's directory is there
    };
    const Case cases[] = {
        {"terminal input, restart", power_input_open, POWER_INPUT_TERMINAL, 66, "in", O_RDONLY, true},
        {"barrel input, restart", power_input_open, POWER_INPUT_BARREL, 65, "in", O_RDONLY, true},
        {"LED 3, restart", led_gpio_open, 3, 74, "out", O_RDWR, true},
        {"terminal input, held elsewhere", power_input_open, POWER_INPUT_TERMINAL, 66, "in", O_RDONLY, false},
        {"LED 0, held elsewhere", led_gpio_open, 0, 144, "out", O_RDWR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sandbox_fake_gpio({65, 66, 74, 144}));
        ASSERT_TRUE(refuse_exports());
        // A direction the earlier run (or another program) left behind.
        ASSERT_TRUE(write_text(line_file(c.gpio, "direction"), std::string("xx\n")));
        if (!c.exported) {
            ASSERT_TRUE(drop_line(c.gpio));
        }
        spy_clear();

        const int fd = keep(c.open(c.id));

        std::vector<SpyRecord> mine;
        for (const auto &r : spy_logs())
            if (r.file == "diag_led_gpio.cpp") mine.push_back(r);
        if (!c.exported) {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(access(line_file(c.gpio, "direction").c_str(), F_OK), 0);
            EXPECT_TRUE(mine.empty());
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(access_mode(fd), c.mode);
        std::string dir = read_text(line_file(c.gpio, "direction"));
        EXPECT_EQ(dir.substr(0, std::strlen(c.direction) + 1), with_nul(c.direction));
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].level, 5);
        EXPECT_EQ(mine[0].message, "gpio " + std::to_string(c.gpio) + " already exported, taken as it is");
    }
}

TEST_F(LedGpio, WriteRefusesBadHandleOrLevelAndReportsFailedWrite) {
    int led = keep(led_gpio_open(0));
    int input = keep(power_input_open(POWER_INPUT_BARREL));
    ASSERT_GE(led, 0);
    ASSERT_GE(input, 0);
    spy_clear();

    struct Case {
        int handle;
        int value;
        const char *value_file;  // expected contents afterwards
        std::vector<std::string> logs;  // this module's messages
    };
    const std::string refused = "Error diag_gpio_write() fd: ";
    const Case cases[] = {
        {led, 1, "1\0", {}},
        {led, 0, "0\0", {}},
        {led, 2, "0\0", {refused + std::to_string(led) + " value: 2"}},
        {led, -1, "0\0", {refused + std::to_string(led) + " value: -1"}},
        {-1, 0, "0\0", {refused + "-1 value: 0"}},
        // A read-only handle: the write itself fails.
        {input, 1, "0\0", {"Error gpio_write fd: " + std::to_string(input) + " value: 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.handle) + "/" + std::to_string(c.value));
        spy_clear();
        diag_gpio_write(c.handle, c.value);
        EXPECT_EQ(read_text(line_file(144, "value")).substr(0, 2), std::string(c.value_file, 2));
        std::vector<std::string> mine;
        for (const auto &r : spy_logs()) {
            if (r.file != "diag_led_gpio.cpp") continue;
            EXPECT_EQ(r.level, 4);
            mine.push_back(r.message);
        }
        EXPECT_EQ(mine, c.logs);
    }
}

TEST_F(LedGpio, ReadStoresLevelOrReportsWhy) {
    int fd = keep(power_input_open(POWER_INPUT_TERMINAL));
    ASSERT_GE(fd, 0);
    spy_clear();

    struct Case {
        const char *file_text;
        bool null_out;
        int handle_override;  // 0: use the open handle
        int result;
        int value;  // expected when result is 0
        std::string log;
    };
    const std::string fds = std::to_string(fd);
    const Case cases[] = {
        {"0\n", false, 0, 0, 0, ""},
        {"1\n", false, 0, 0, 1, ""},
        {"1\n", false, -1, -1, 0, "Error led_gpio_read() fd: -1 inValue: 0x"},
        {"1\n", true, 0, -1, 0, "Error led_gpio_read() fd: " + fds + " inValue: 0x0"},
        // An empty value file cannot be read.
        {"", false, 0, -1, 0, "Error led_gpio_read() fd: " + fds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.file_text + "'");
        spy_clear();
        ASSERT_TRUE(write_text(line_file(66, "value"), c.file_text));
        int handle = c.handle_override != 0 ? c.handle_override : fd;
        int value = 7;
        EXPECT_EQ(led_gpio_read(handle, c.null_out ? nullptr : &value), c.result);
        std::vector<SpyRecord> mine;
        for (const auto &r : spy_logs())
            if (r.file == "diag_led_gpio.cpp") mine.push_back(r);
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(mine.empty());
        } else {
            EXPECT_EQ(value, 7);
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].level, 4);
            EXPECT_EQ(mine[0].message.rfind(c.log, 0), 0u) << mine[0].message;
            if (c.log.back() != 'x') {
                EXPECT_EQ(mine[0].message, c.log);
            }
        }
    }
}

TEST_F(LedGpio, CloseHandsOverToGpioLayer) {
    int fd = power_input_open(POWER_INPUT_BARREL);
    ASSERT_GE(fd, 0);
    diag_gpio_close(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    spy_clear();
    diag_gpio_close(-1);
    auto logs = spy_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "Error gpio_close fd: -1");
}

}  // namespace
