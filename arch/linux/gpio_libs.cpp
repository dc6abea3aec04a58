// Sysfs GPIO access. One-shot operations open, write or read, and close a
// file under /sys/class/gpio; handle operations keep a line's value file open
// so that the hot path is a seek and a 2-byte write or a 1-byte read.
//
// Every text goes to sysfs together with its terminating NUL: the kernel
// stops parsing at the NUL, and the other programs of the platform write the
// same byte counts.

#include "gpio_libs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "native_tlog.h"

namespace {

constexpr const char *kSourceName = "arch/linux/gpio_libs";
constexpr const char *kGpioRoot = "/sys/class/gpio";
constexpr std::size_t kPathBuf = 128;
constexpr std::size_t kNumberBuf = 16;

#define GPIO_LOG(level, ...) \
    tlog_print(kSourceName, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

// Pointers are shown as 32-bit words, which is what they are on the board.
unsigned int ptr_word(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// The accepted edge texts; the kernel takes exactly these.
constexpr const char *kEdges[] = {"none", "rising", "falling", "both"};

// Which message a failed (non-EINTR) write of a one-shot operation logs
// before the common "only ... bytes written" line.
enum class WriteFailMsg { Numbered, Plain };

ssize_t write_retrying(int fd, const char *buf, std::size_t count) {
    ssize_t n;
    do {
        n = write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Writes `text` and its NUL to an already-open sysfs file; closes it.
int32_t write_text_and_close(int fd, const char *text, WriteFailMsg msg) {
    std::size_t count = std::strlen(text) + 1;
    ssize_t n = write_retrying(fd, text, count);
    int32_t result = 0;
    if (n < 0) {
        int err = errno;
        if (msg == WriteFailMsg::Numbered)
            GPIO_LOG(TLOG_CRIT, "write (%s) failed %s (%d)", text, strerror(err), err);
        else
            GPIO_LOG(TLOG_CRIT, "write %s failed %s", text, strerror(err));
        GPIO_LOG(TLOG_CRIT, "write (%s) failed only (%d) bytes written", text, -1);
        result = -1;
    } else if (static_cast<std::size_t>(n) != count) {
        GPIO_LOG(TLOG_CRIT, "write (%s) failed only (%d) bytes written", text, static_cast<int>(n));
        result = -1;
    }
    close(fd);
    return result;
}

// The export and unexport files carry their own open message, which names
// the directory and the file separately.
int32_t write_control(const char *file, int32_t gpio) {
    char path[kPathBuf];
    std::snprintf(path, sizeof path, "%s/%s", kGpioRoot, file);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (std::strcmp(file, "export") == 0)
            GPIO_LOG(TLOG_CRIT, "open %s/export failed %s", kGpioRoot, strerror(errno));
        else
            GPIO_LOG(TLOG_CRIT, "open %s/unexport failed %s", kGpioRoot, strerror(errno));
        return -1;
    }
    char number[kNumberBuf];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(gpio));
    return write_text_and_close(fd, number, WriteFailMsg::Numbered);
}

int32_t write_line_file(int32_t gpio, const char *file, const char *text, WriteFailMsg msg) {
    char path[kPathBuf];
    std::snprintf(path, sizeof path, "%s/gpio%d/%s", kGpioRoot, static_cast<int>(gpio), file);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        GPIO_LOG(TLOG_CRIT, "open %s failed %s", path, strerror(errno));
        return -1;
    }
    return write_text_and_close(fd, text, msg);
}

void value_path(int32_t gpio, char (&path)[kPathBuf]) {
    std::snprintf(path, sizeof path, "%s/gpio%d/value", kGpioRoot, static_cast<int>(gpio));
}

const char *value_text(int32_t value) { return value != 0 ? "1" : "0"; }

}  // namespace

extern "C" {

DIAGHW_API int32_t gpio_export(int32_t gpio) { return write_control("export", gpio); }

DIAGHW_API int32_t gpio_unexport(int32_t gpio) { return write_control("unexport", gpio); }

DIAGHW_API int32_t gpio_set_direction(int32_t gpio, int32_t output) {
    return write_line_file(gpio, "direction", output != 0 ? "out" : "in", WriteFailMsg::Numbered);
}

DIAGHW_API int32_t gpio_set_edge(int32_t gpio, const char *edge) {
    if (edge == nullptr) {
        GPIO_LOG(TLOG_ERROR, "invalid edge pointer 0x%x", ptr_word(edge));
        return -1;
    }
    bool known = false;
    for (const char *e : kEdges) known = known || std::strcmp(edge, e) == 0;
    if (!known) {
        GPIO_LOG(TLOG_ERROR, "invalid edge string %s", edge);
        return -1;
    }
    return write_line_file(gpio, "edge", edge, WriteFailMsg::Plain);
}

DIAGHW_API int32_t gpio_set_value(int32_t gpio, int32_t value) {
    return write_line_file(gpio, "value", value_text(value), WriteFailMsg::Plain);
}

DIAGHW_API int32_t gpio_get_value(int32_t gpio, int32_t *value_out) {
    if (value_out == nullptr) {
        GPIO_LOG(TLOG_ERROR, "gpio_get_value() invalid pointer 0x%x", ptr_word(value_out));
        return -1;
    }
    char path[kPathBuf];
    value_path(gpio, path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        GPIO_LOG(TLOG_CRIT, "open %s failed %s", path, strerror(errno));
        return -1;
    }
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    int32_t result = 0;
    if (n != 1) {
        // An empty value file says nothing about the line: report it rather
        // than guess a level.
        GPIO_LOG(TLOG_CRIT, "read %s failed %s", path, n < 0 ? strerror(errno) : "end of file");
        result = -1;
    } else {
        *value_out = c == '0' ? 0 : 1;
    }
    close(fd);
    return result;
}

DIAGHW_API int32_t gpio_open(int32_t gpio, int32_t output) {
    char path[kPathBuf];
    value_path(gpio, path);
    int fd = open(path, (output != 0 ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        GPIO_LOG(TLOG_CRIT, "open %s failed %s", path, strerror(errno));
        return -1;
    }
    return fd;
}

DIAGHW_API int32_t gpio_write(int32_t handle, int32_t value) {
    if (lseek(handle, 0, SEEK_SET) < 0) {
        GPIO_LOG(TLOG_CRIT, "lseek failed %s", strerror(errno));
        return -1;
    }
    const char *text = value_text(value);
    ssize_t n = write_retrying(handle, text, 2);
    if (n == 2) return 0;
    if (n < 0) {
        int err = errno;
        GPIO_LOG(TLOG_CRIT, "write (%s) failed %s (%d)", text, strerror(err), err);
    } else {
        GPIO_LOG(TLOG_CRIT, "write (%s) failed only (%d) bytes written", text, static_cast<int>(n));
    }
    return -1;
}

DIAGHW_API int32_t gpio_read(int32_t handle, int32_t *value_out) {
    if (handle == -1 || value_out == nullptr) {
        GPIO_LOG(TLOG_ERROR, "Error gpio_read fd: %d value: 0x%x", static_cast<int>(handle),
                 ptr_word(value_out));
        return -1;
    }
    if (lseek(handle, 0, SEEK_SET) < 0) {
        GPIO_LOG(TLOG_CRIT, "lseek failed %s", strerror(errno));
        return -1;
    }
    char c = 0;
    ssize_t n = read(handle, &c, 1);
    if (n != 1) {
        GPIO_LOG(TLOG_CRIT, "read failed %s", n < 0 ? strerror(errno) : "end of file");
        return -1;
    }
    *value_out = c == '0' ? 0 : 1;
    return 0;
}

DIAGHW_API void gpio_close(int32_t handle) {
    if (handle == -1) {
        GPIO_LOG(TLOG_ERROR, "Error gpio_close fd: %d", static_cast<int>(handle));
        return;
    }
    close(handle);
}

}  // extern "C"
