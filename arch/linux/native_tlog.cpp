// Log facility: one record per call, to the system logger and/or a stream.
//
// The settings are process-wide and are meant to be changed before other
// threads start; they are still kept in atomics so that a record built on any
// thread reads a whole value. There is deliberately no lock on the record
// path: every buffer lives on the caller's stack.

#include "native_tlog.h"

#include <libgen.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kSourceName = "arch/linux/native_tlog";

constexpr std::size_t kFormatBuf = 250;   // formatted message
constexpr std::size_t kMessageBuf = 200;  // message as logged
constexpr std::size_t kTimeBuf = 32;      // stream time stamp
constexpr std::size_t kNameBuf = 16;      // shown source name
constexpr int kNameWidth = 15;
constexpr std::size_t kIdentBuf = 32;
constexpr std::size_t kPathBuf = 4096;

constexpr int32_t kFacilityMax = 22;      // local7
constexpr int32_t kFacilityFallback = 8;  // uucp, as the logger knows it

std::atomic<uint32_t> tlog_outputs{TLOG_TO_SYSLOG};
std::atomic<FILE *> tlog_stream{nullptr};
char tlog_stream_path[kPathBuf];
std::atomic<int> tlog_mask{0xFF};
char tlog_ident[kIdentBuf];
std::atomic<bool> tlog_opened{false};

int priority_of(int32_t level) {
    return (level >= 1 && level <= 7) ? level - 1 : LOG_DEBUG;
}

int facility_bits_of(int32_t facility) {
    uint32_t code = static_cast<uint32_t>(facility);
    if (code > static_cast<uint32_t>(kFacilityMax)) code = kFacilityFallback;
    return static_cast<int>(code << 3);
}

// Keeps the last 15 characters: the end of a name is what tells files apart.
void shown_name(const char *src, char (&out)[kNameBuf]) {
    std::size_t len = std::strlen(src);
    if (len > kNameBuf - 1) src += len - (kNameBuf - 1);
    std::snprintf(out, sizeof out, "%s", src);
}

int thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

bool is_std_stream(FILE *f) { return f == stdout || f == stderr; }

}  // namespace

extern "C" {

DIAGHW_API void tlog_write(const char *file, int32_t line, int32_t facility,
                           int32_t level, const char *text) {
    char name[kNameBuf];
    char *copy = nullptr;
    if (file == nullptr) {
        shown_name("?", name);
    } else {
        copy = strdup(file);
        // basename() from <libgen.h> is the POSIX one and may write into
        // its argument, hence the copy.
        shown_name(copy != nullptr ? basename(copy) : file, name);
    }

    int fac_bits = facility_bits_of(facility);

    char message[kMessageBuf];
    std::snprintf(message, sizeof message, "%s", text != nullptr ? text : "(no description)");
    std::size_t len = std::strlen(message);
    while (len > 0 && message[len - 1] == '\n') message[--len] = '\0';

    uint32_t outputs = tlog_outputs.load(std::memory_order_relaxed);
    if (outputs & TLOG_TO_SYSLOG) {
        syslog(priority_of(level) | fac_bits, "%d.%d %*s:%-4d %s", static_cast<int>(getpid()),
               thread_id(), kNameWidth, name, static_cast<int>(line), message);
    }

    FILE *stream = tlog_stream.load(std::memory_order_acquire);
    if ((outputs & TLOG_TO_STREAM) && stream != nullptr) {
        char stamp[kTimeBuf] = "";
        time_t now = time(nullptr);
        struct tm tmv;
        if (localtime_r(&now, &tmv) != nullptr) strftime(stamp, sizeof stamp, "%b %d %T", &tmv);
        std::fprintf(stream, "%s %d.%d %*s:%-4d %s\n", stamp, static_cast<int>(getpid()),
                     thread_id(), kNameWidth, name, static_cast<int>(line), message);
        std::fflush(stream);
    }

    std::free(copy);
}

DIAGHW_API void tlog_print(const char *file, int32_t line, int32_t facility, int32_t level,
                           const char *format, ...) {
    char text[kFormatBuf];
    const char *shown = nullptr;
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        shown = text;
    }
    tlog_write(file, line, facility, level, shown);
}

DIAGHW_API void tlog_print_line(const char *text) {
    static constexpr char kError[] = "ERROR: ";
    static constexpr char kWarning[] = "WARNING: ";
    if (text != nullptr && std::strncmp(text, kError, sizeof kError - 1) == 0) {
        tlog_write(kSourceName, __LINE__, TLOG_FACILITY_USER, TLOG_ERROR, text + sizeof kError - 1);
    } else if (text != nullptr && std::strncmp(text, kWarning, sizeof kWarning - 1) == 0) {
        tlog_write(kSourceName, __LINE__, TLOG_FACILITY_USER, TLOG_WARNING,
                   text + sizeof kWarning - 1);
    } else {
        tlog_write(kSourceName, __LINE__, TLOG_FACILITY_USER, TLOG_INFO, text);
    }
}

DIAGHW_API void tlog_open(const char *ident) {
    bool expected = false;
    if (!tlog_opened.compare_exchange_strong(expected, true)) return;
    std::snprintf(tlog_ident, sizeof tlog_ident, "%s", ident != nullptr ? ident : "");
    openlog(tlog_ident, 0, LOG_USER);
    setlogmask(tlog_mask.load());
}

DIAGHW_API void tlog_open_default(void) { tlog_open(nullptr); }

DIAGHW_API void tlog_set_max_priority(int32_t priority) {
    // Only the eight syslog priorities make sense; anything else would shift
    // out of range, so it leaves the mask as it is.
    if (priority < LOG_EMERG || priority > LOG_DEBUG) return;
    tlog_mask.store(LOG_UPTO(priority));
    if (tlog_opened.load()) setlogmask(tlog_mask.load());
}

DIAGHW_API void tlog_set_outputs(uint32_t bits) {
    tlog_outputs.store(bits & (TLOG_TO_SYSLOG | TLOG_TO_STREAM));
}

DIAGHW_API void tlog_set_stream(const char *name) {
    if (name == nullptr) return;
    FILE *old = tlog_stream.exchange(nullptr);
    if (old != nullptr && !is_std_stream(old)) std::fclose(old);

    if (std::strncmp(name, "stdout", 6) == 0) {
        tlog_stream_path[0] = '\0';
        tlog_stream.store(stdout);
    } else if (std::strncmp(name, "stderr", 6) == 0) {
        tlog_stream_path[0] = '\0';
        tlog_stream.store(stderr);
    } else {
        std::snprintf(tlog_stream_path, sizeof tlog_stream_path, "%s", name);
        tlog_stream.store(std::fopen(tlog_stream_path, "a+e"));
    }
}

DIAGHW_API void tlog_close_stream(void) {
    FILE *old = tlog_stream.exchange(nullptr);
    if (old != nullptr && !is_std_stream(old)) std::fclose(old);
}

}  // extern "C"
