// The board's wiring of logical LEDs and external power inputs to kernel
// GPIO numbers, and thin checked wrappers around the handle operations of
// the sysfs GPIO library. The module keeps no state: handles belong to the
// callers and stay open for the life of the process.

#include "diag_led_gpio.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "diag_common.h"
#include "diag_led.h"
#include "gpio_libs.h"

namespace {

constexpr const char *kSourceName = "diag_led_gpio.cpp";


constexpr int32_t kPowerInputGpio[] = {
    65,  // POWER_INPUT_BARREL
    66,  // POWER_INPUT_TERMINAL
};
constexpr int kPowerInputCount = sizeof kPowerInputGpio / sizeof kPowerInputGpio[0];

// LED 4 is the expander's bar graph and is never opened by the engine; the
// line is listed so that the table covers every LED id.
constexpr int32_t kLedGpio[LED_COUNT] = {144, 147, 148, 74, 152};

// Pointers are shown as 32-bit words, which is what they are on the board.
unsigned int ptr_word(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// The kernel lists a line's directory under /sys/class/gpio only while the
// line is exported through sysfs (it follows the link to the chip's device).
bool line_exported(int32_t gpio) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", static_cast<int>(gpio));
    struct stat st;
    return stat(path, &st) == 0;
}

// Export, set the direction, open the value file; the first failing step
// ends the operation and nothing done before it is undone (each step has
// already logged its own failure). Nothing unexports the lines when the
// daemon ends, so a restarted daemon finds its own lines still exported and
// the kernel refuses the export: such a line is taken as it is, since the
// direction and value steps that follow set it up whoever exported it. An
// export refused for any other reason (the line is held by a kernel driver)
// leaves no directory behind and still ends the operation.
int open_line(int32_t gpio, int32_t output) {
    if (gpio_export(gpio) == -1) {
        if (!line_exported(gpio)) return -1;
        DIAG_LOG(TLOG_WARNING, "gpio %d already exported, taken as it is", static_cast<int>(gpio));
    }
    if (gpio_set_direction(gpio, output) == -1) return -1;
    return gpio_open(gpio, output);
}

}  // namespace

int power_input_open(int input) {
    if (input < 0 || input >= kPowerInputCount) return -1;
    return open_line(kPowerInputGpio[input], 0);
}

int led_gpio_open(int led) {
    if (led < 0 || led >= LED_COUNT) return -1;
    return open_line(kLedGpio[led], 1);
}

void diag_gpio_write(int handle, int value) {
    if (handle == -1 || (value != 0 && value != 1)) {
        DIAG_LOG(TLOG_ERROR, "Error diag_gpio_write() fd: %d value: %d", handle, value);
        return;
    }
    if (gpio_write(handle, value) == -1)
        DIAG_LOG(TLOG_ERROR, "Error gpio_write fd: %d value: %d", handle, value);
}

int led_gpio_read(int handle, int *value_out) {
    if (handle == -1 || value_out == nullptr) {
        DIAG_LOG(TLOG_ERROR, "Error led_gpio_read() fd: %d inValue: 0x%x", handle,
                 ptr_word(value_out));
        return -1;
    }
    int32_t level = 0;
    if (gpio_read(handle, &level) == -1) {
        DIAG_LOG(TLOG_ERROR, "Error led_gpio_read() fd: %d", handle);
        return -1;
    }
    *value_out = level;
    return 0;
}

void diag_gpio_close(int handle) { gpio_close(handle); }
