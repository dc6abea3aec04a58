// Run inside the virtual board beside (or instead of) the daemon:
//
//   board_event_floor stamp SECONDS
//     prints, as it receives them, the events that feed the USB and Ethernet
//     LEDs with the monotonic time of their receipt:
//       <ns> usb 1|2 1|0       first interface of a stick added or removed
//       <ns> link 1|0          a link notification for eth0, running or not
//
//   board_event_floor floor SECONDS
//     the least a program can do with those events: one thread per socket
//     blocks in its receive and writes the LED's GPIO value file, nothing
//     in between. It exports the lines itself and unexports them at the
//     end, so that the daemon can be started on the board afterwards.
//
// Both log "board_event_floor MODE ready" once they listen, and end after
// SECONDS or at the board's first noise uevent (`usb burst 1`).
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char *const kHeaders[4] = {
    "add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0",
    "add@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0",
    "remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0",
    "remove@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0",
};
const char *const kSentinel = "change@/devices/virtual/vboard/noise0";

std::atomic<bool> done{false};
bool floor_mode = false;
int usb_value[3] = {-1, -1, -1};  // by port: GPIO 147, 148 (active-low)
int eth_value = -1;               // GPIO 144

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void emit(int64_t t, const char *what, int a, int b) {
    char line[96];
    int n = b < 0 ? snprintf(line, sizeof line, "%lld %s %d\n", (long long)t, what, a)
                  : snprintf(line, sizeof line, "%lld %s %d %d\n", (long long)t, what, a, b);
    if (write(1, line, size_t(n)) != n) done.store(true);
}

void put(int fd, int level) {
    if (fd >= 0) (void)pwrite(fd, level ? "1\n" : "0\n", 2, 0);
}

void uevents(int sock) {
    char buf[8192];
    while (!done.load()) {
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        const int64_t t = mono_ns();
        if (n <= 0) continue;
        buf[n] = '\0';
        for (int i = 0; i < 4; ++i) {
            if (strcmp(buf, kHeaders[i]) != 0) continue;
            const int port = i % 2 + 1, added = i < 2;
            if (floor_mode) put(usb_value[port], !added);
            else emit(t, "usb", port, added);
        }
        if (strcmp(buf, kSentinel) == 0) done.store(true);
    }
}

void links(int sock) {
    alignas(nlmsghdr) char buf[16384];
    while (!done.load()) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        const int64_t t = mono_ns();
        if (n <= 0) continue;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, unsigned(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
            int len = int(IFLA_PAYLOAD(h));
            for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type != IFLA_IFNAME || strcmp(static_cast<char *>(RTA_DATA(a)), "eth0") != 0) continue;
                const int running = (ifi->ifi_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
                if (floor_mode) put(eth_value, running);
                else emit(t, "link", running, -1);
            }
        }
    }
}

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

int open_line(int gpio) {
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(gpio);
    write_file("/sys/class/gpio/export", std::to_string(gpio));
    if (!write_file(dir + "/direction", "out")) return -1;
    return open((dir + "/value").c_str(), O_WRONLY | O_CLOEXEC);
}

int open_netlink(int proto, unsigned groups) {
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    if (s < 0) return -1;
    if (!floor_mode) {
        int big = 1 << 20;  // the stamps must not lose what the daemon sees
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "stamp") != 0 && strcmp(argv[1], "floor") != 0)) {
        fprintf(stderr, "usage: board_event_floor stamp|floor SECONDS\n");
        return 2;
    }
    floor_mode = strcmp(argv[1], "floor") == 0;
    const int64_t end = mono_ns() + int64_t(atoi(argv[2])) * 1000000000;
    if (floor_mode) {
        eth_value = open_line(144);
        usb_value[1] = open_line(147);
        usb_value[2] = open_line(148);
        if (eth_value < 0 || usb_value[1] < 0 || usb_value[2] < 0) {
            fprintf(stderr, "board_event_floor: cannot open the LED lines\n");
            return 1;
        }
    }
    int usock = open_netlink(NETLINK_KOBJECT_UEVENT, 1);
    int lsock = open_netlink(NETLINK_ROUTE, RTMGRP_LINK);
    if (usock < 0 || lsock < 0) {
        fprintf(stderr, "board_event_floor: netlink sockets refused\n");
        return 1;
    }
    std::thread(uevents, usock).detach();
    std::thread(links, lsock).detach();
    // The board's log tells the driver when the sockets listen.
    syslog(LOG_INFO, "board_event_floor %s ready", argv[1]);
    while (!done.load() && mono_ns() < end) usleep(20 * 1000);
    if (floor_mode) {
        for (int gpio : {144, 147, 148}) write_file("/sys/class/gpio/unexport", std::to_string(gpio));
    }
    _exit(0);  // the receiving threads are still blocked
}
