// The board's system logger: a datagram socket on /dev/log keeping every
// record ("<pri>Mmm dd hh:mm:ss tag: text") as priority and "tag: text".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "board.h"

namespace vb {
namespace {

void keep(const char *buf, size_t n) {
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    int pri = 0;
    if (s.size() > 2 && s[0] == '<') {
        size_t close = s.find('>');
        if (close != std::string::npos) {
            pri = atoi(s.c_str() + 1);
            s.erase(0, close + 1);
        }
    }
    // "Dec 16 04:56:20 " is 16 characters.
    if (s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ')
        s.erase(0, 16);
    log_add(pri, s);
}

}  // namespace

bool syslog_start(const char *path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::thread([fd] {
        char buf[8192];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) keep(buf, size_t(n));
        }
    }).detach();
    return true;
}

}  // namespace vb
