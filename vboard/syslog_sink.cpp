// The board's system logger: a datagram socket on /dev/log keeping every
// record ("<pri>Mmm dd hh:mm:ss tag: text") as priority and "tag: text".
// It can be restarted as a device's syslogd is: the socket file is replaced
// by a new one, and a client still connected to the old one has to notice.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "board.h"

namespace vb {
namespace {

std::mutex sink_mu;
int sink_fd = -1;
std::string sink_path;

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

int bind_sink(const char *path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

// One reader per socket; it ends when its socket is shut down for a restart
// and closes the socket itself, so no receive ever runs on a reused number.
void reader(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) keep(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(fd);
}

}  // namespace

bool syslog_start(const char *path) {
    std::lock_guard<std::mutex> g(sink_mu);
    int fd = bind_sink(path);
    if (fd < 0) return false;
    sink_fd = fd;
    sink_path = path;
    std::thread(reader, fd).detach();
    return true;
}

int syslog_restart(int down_ms) {
    std::lock_guard<std::mutex> g(sink_mu);
    if (sink_fd < 0) return ENOENT;
    // The old socket goes away first: records sent now are refused, as
    // while a real logger restarts.
    unlink(sink_path.c_str());
    shutdown(sink_fd, SHUT_RDWR);
    sink_fd = -1;
    if (down_ms > 0) usleep(useconds_t(down_ms) * 1000);
    int fd = bind_sink(sink_path.c_str());
    if (fd < 0) return errno ? errno : EIO;
    sink_fd = fd;
    std::thread(reader, fd).detach();
    log_add(-2, "syslog sink restarted");
    return 0;
}

}  // namespace vb
