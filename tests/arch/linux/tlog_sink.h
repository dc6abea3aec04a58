// Test helpers for the log facility: a parser for the record text
// "pid.tid <name in 15 columns>:<line in 4 columns> message", and a
// stand-in system logger, an AF_UNIX datagram socket bound at /dev/log inside
// the test's private /dev that receives exactly what glibc's syslog() sends
// ("<PRI>Mon dd hh:mm:ss ident: text").
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.h"

struct TlogText {
    bool ok = false;
    int pid = 0;
    int tid = 0;
    std::string field;       // the name field as printed (15 columns)
    std::string name;        // the same without its leading blanks
    std::string line_field;  // the line number as printed (>= 4 columns)
    int line = 0;
    std::string message;
};

inline TlogText parse_tlog_text(const std::string &t) {
    TlogText r;
    std::size_t sp = t.find(' ');
    std::size_t dot = t.find('.');
    if (sp == std::string::npos || dot == std::string::npos || dot > sp) return r;
    std::size_t colon = sp + 1 + 15;
    if (t.size() <= colon || t[colon] != ':') return r;
    r.field = t.substr(sp + 1, 15);
    std::size_t first = r.field.find_first_not_of(' ');
    r.name = first == std::string::npos ? "" : r.field.substr(first);
    std::size_t digits = colon + 1;
    while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '-'))
        ++digits;
    std::size_t width = std::max<std::size_t>(4, digits - colon - 1);
    std::size_t blank = colon + 1 + width;
    if (t.size() <= blank || t[blank] != ' ') return r;
    r.line_field = t.substr(colon + 1, width);
    r.line = std::atoi(r.line_field.c_str());
    r.message = t.substr(blank + 1);
    r.pid = std::atoi(t.c_str());
    r.tid = std::atoi(t.c_str() + dot + 1);
    r.ok = true;
    return r;
}

struct SyslogRecord {
    int pri = -1;       // facility bits | priority
    std::string ident;  // the tag before ": "
    std::string text;   // the facility's own text
    TlogText rec;
};

// Splits "<PRI>Mon dd hh:mm:ss ident: text".
inline SyslogRecord parse_syslog_datagram(const std::string &d) {
    SyslogRecord r;
    std::size_t gt = d.find('>');
    if (d.empty() || d[0] != '<' || gt == std::string::npos) return r;
    r.pri = std::atoi(d.c_str() + 1);
    std::size_t after_stamp = gt + 1 + 16;  // "Mon dd hh:mm:ss "
    std::size_t sep = d.find(": ", after_stamp);
    if (after_stamp > d.size() || sep == std::string::npos) return r;
    r.ident = d.substr(after_stamp, sep - after_stamp);
    r.text = d.substr(sep + 2);
    r.rec = parse_tlog_text(r.text);
    return r;
}

// Owns the /dev/log socket. Create it once per test program, after
// sandbox_enter() ran from a static initialiser: glibc keeps its logger
// connection, so the socket must exist before the first record is sent.
struct SyslogSink {
    int fd = -1;

    bool start() {
        if (fd >= 0) return true;
        if (!sandbox_enter() || !sandbox_private_dev()) return false;
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            return false;
        }
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return true;
    }

    // syslog() has sent its datagram by the time it returns, so everything
    // logged so far is already queued: no waiting is needed. The kernel
    // queues only a few datagrams per socket (net.unix.max_dgram_qlen, 10 by
    // default) and then blocks the sender, so tests that log more records
    // than that call collect() after each one.
    std::vector<SyslogRecord> drain() {
        std::vector<SyslogRecord> out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.push_back(parse_syslog_datagram(std::string(buf, static_cast<std::size_t>(n))));
        }
        return out;
    }

    std::vector<SyslogRecord> kept;
    void collect() {
        for (auto &r : drain()) kept.push_back(std::move(r));
    }
    std::vector<SyslogRecord> take() {
        collect();
        std::vector<SyslogRecord> out;
        out.swap(kept);
        return out;
    }
};

inline std::string temp_path(const char *tag) {
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/tlog-%s-XXXXXX", tag);
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return tmpl;
}

// Points descriptor `fd` (1 or 2) at a temporary file for one scope.
struct FdRedirect {
    int fd;
    int saved;
    std::string path;
    explicit FdRedirect(int which) : fd(which), saved(dup(which)), path(temp_path("fd")) {
        std::fflush(nullptr);
        int f = open(path.c_str(), O_WRONLY | O_TRUNC);
        dup2(f, fd);
        close(f);
    }
    ~FdRedirect() {
        std::fflush(nullptr);
        dup2(saved, fd);
        close(saved);
        unlink(path.c_str());
    }
    std::string text() const {
        std::fflush(nullptr);
        return read_text(path);
    }
};

