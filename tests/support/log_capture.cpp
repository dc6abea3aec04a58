/*
 * Redirects the log facility's output to a fresh temporary file while the object lives and parses
 * that file on request. Each query rereads the file, so it sees what has been written by then. The
 * destructor selects syslog whatever the outputs were before.
 */
#include "log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "native_tlog.h"
#include "sandbox.h"

LogCapture::LogCapture() {
    char tmpl[] = "/tmp/logcapture-XXXXXX";
    // mkstemp writes the chosen name into tmpl, which therefore has to be a writable array.
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
    tlog_set_stream(path.c_str());
    tlog_set_outputs(TLOG_TO_STREAM);
}

LogCapture::~LogCapture() {
    tlog_close_stream();
    tlog_set_outputs(TLOG_TO_SYSLOG);
    unlink(path.c_str());
}

std::string LogCapture::raw() const { return read_text(path); }

// Stream lines read "Mon dd hh:mm:ss pid.tid <name right-aligned 15>:<line> msg".
std::vector<LogRecord> LogCapture::records() const {
    std::vector<LogRecord> out;
    std::stringstream ss(raw());
    std::string text;
    while (std::getline(ss, text)) {
        // Skip the 15-character time stamp and the pid.tid field.
        std::size_t p = text.find(' ', 16);
        // With p = 25 the name fills columns 26 to 40 and the colon is at 41; a line too short to
        // reach its colon is dropped.
        if (p == std::string::npos || text.size() < p + 1 + 15 + 1) continue;
        std::string name = text.substr(p + 1, 15);
        name.erase(0, name.find_first_not_of(' '));
        std::size_t colon = p + 1 + 15;
        LogRecord rec;
        rec.name = name;
        rec.line = std::atoi(text.c_str() + colon + 1);
        std::size_t msg = colon + 1 + 4 + 1;  // line is left-aligned in 4 columns, then a blank
        std::size_t after_line = text.find(' ', colon + 1);
        if (after_line != std::string::npos && after_line + 1 > msg) msg = after_line + 1;
        rec.message = msg <= text.size() ? text.substr(msg) : "";
        out.push_back(rec);
    }
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto &r : records()) out.push_back(r.message);
    return out;
}

int LogCapture::count(const std::string &text) const {
    int n = 0;
    for (const auto &r : records()) n += r.message.find(text) != std::string::npos;
    return n;
}
