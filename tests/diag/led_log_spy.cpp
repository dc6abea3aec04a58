// Link-time stand-in for the log facility's tlog_print: keeps every record
// (file, level, formatted message) so that tests can check messages and
// levels without parsing an output stream.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "led_log_spy.h"

namespace {
std::mutex spy_mutex;
std::vector<SpyRecord> spy_records;
}  // namespace

extern "C" void __wrap_tlog_print(const char *file, int32_t, int32_t, int32_t level,
                                  const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(spy_mutex);
    spy_records.push_back({file != nullptr ? file : "", static_cast<int>(level), text});
}

std::vector<SpyRecord> spy_logs() {
    std::lock_guard<std::mutex> lock(spy_mutex);
    return spy_records;
}

void spy_clear() {
    std::lock_guard<std::mutex> lock(spy_mutex);
    spy_records.clear();
}
