// Test-only: sends the log facility's records to a temporary file for the
// lifetime of one object, and reads them back as (file, line, message).
#pragma once

#include <string>
#include <vector>

struct LogRecord {
    std::string name;     // shown source name (right-aligned field, trimmed)
    int line = 0;
    std::string message;
};

struct LogCapture {
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    // Number of records whose message contains `text`.
    int count(const std::string &text) const;
    std::string raw() const;

    std::string path;
};
