// Kernel event monitors: the uevent socket keeps usbStatus, the route socket
// keeps the up and address bits of eth0 and wlan0 in diagNetLinkstatus.
//
// Both sockets get a small receive buffer (the uevent one just large enough
// for a stick's burst), so a storm of events can overflow it. The kernel then reports ENOBUFS once and the events are
// gone; instead of freezing the LEDs we treat that as "state unknown" and
// ask the device again: the USB ports are probed as at start-up, the links
// and IPv4 addresses are dumped from the kernel on the route socket.
#include "diag_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "diag.h"
#include "diag_common.h"
#include "diag_events.h"
#include "diag_monitor_internal.h"
#include "diag_rules.h"

namespace {

constexpr const char *kSourceName = "diag";

constexpr int RCVBUF_BYTES = 1024;
// The uevent socket holds a whole stick's burst. Plugging or pulling a
// mass-storage stick makes the kernel send a dozen events at once (device,
// interface, SCSI host, target, device, disk, partitions, the drivers'
// bindings), faster than the monitor can take them on a busy ARM9; each
// queued event costs up to 2 KiB of receive buffer. With 1024 bytes the
// burst overran the socket every time, the first interface's event was
// lost and the LED waited for a probe through the shell. 16 KiB (the kernel
// doubles it) hold two such bursts; only a storm still overruns it, and is
// then handled as before.
constexpr int UEVENT_RCVBUF_BYTES = 16 * 1024;
constexpr std::size_t MONITOR_BUF = 4096;

struct UeventRow {
    const char *header;
    int port;         // index into usbStatus
    uint32_t present;
};

// The header the kernel opens the event of the first interface of the
// device on OHCI host port 1 or 2 with.
constexpr UeventRow uevent_rows[] = {
    {"add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0", 0, 1},
    {"add@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0", 1, 1},
    {"remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0", 0, 0},
    {"remove@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0", 1, 0},
};

struct IfRow {
    const char *name;
    uint32_t up_bit;
    uint32_t addr_bit;
};

constexpr IfRow if_rows[] = {
    {"eth0", LINK_ETH0_UP, LINK_ETH0_ADDR},
    {"wlan0", LINK_WLAN0_UP, LINK_WLAN0_ADDR},
};

constexpr std::size_t NLHDR = 16;          // struct nlmsghdr
constexpr std::size_t LINK_ATTRS_AT = 32;  // nlmsghdr + ifinfomsg
constexpr std::size_t ADDR_ATTRS_AT = 24;  // nlmsghdr + ifaddrmsg
constexpr std::size_t RTA_HDR = 4;

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// The datagram buffer carries no alignment promise (fuzzers, tests), so
// every header is copied out rather than dereferenced in place.
template <typename T>
T load(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Matches a name attribute's payload against the known interfaces. The
// payload must be exactly the name and its NUL, inside the attribute: a
// payload without its NUL never matches and is never read beyond.
const IfRow *if_row_of(const unsigned char *payload, std::size_t len) {
    const void *nul = std::memchr(payload, '\0', len);
    if (nul == nullptr) return nullptr;
    std::size_t n = static_cast<const unsigned char *>(nul) - payload;
    for (const IfRow &row : if_rows) {
        if (std::strlen(row.name) == n && std::memcmp(row.name, payload, n) == 0) return &row;
    }
    return nullptr;
}

// Calls fn(row) for every attribute of `type` naming a known interface.
template <typename Fn>
void walk_name_attrs(const unsigned char *p, std::size_t len, unsigned type, Fn fn) {
    while (len >= RTA_HDR) {
        auto rta = load<struct rtattr>(p);
        if (rta.rta_len < RTA_HDR || rta.rta_len > len) return;
        if (rta.rta_type == type) {
            if (const IfRow *row = if_row_of(p + RTA_HDR, rta.rta_len - RTA_HDR)) fn(*row);
        }
        std::size_t step = align4(rta.rta_len);
        if (step >= len) return;
        p += step;
        len -= step;
    }
}

struct WalkResult {
    bool done = false;      // NLMSG_DONE seen (the walk ended there)
    uint32_t done_seq = 0;
    bool error = false;     // an NLMSG_ERROR was seen
    uint32_t error_seq = 0;
    int error_code = 0;     // its errno value, negative as the kernel sends it
    uint32_t addr_touched = 0;  // address bits named by NEWADDR or DELADDR
    uint32_t addr_present = 0;  // of those, the ones the last such message set
    uint32_t changed = 0;       // bits of diagNetLinkstatus that took a new value
};

// Sets or clears `bit`; the bit again when that changed it, else 0.
uint32_t link_bit_put(uint32_t bit, bool on) {
    const uint32_t old = on ? diagNetLinkstatus.fetch_or(bit) : diagNetLinkstatus.fetch_and(~bit);
    return ((old & bit) != 0) != on ? bit : 0;
}

// The main loop re-evaluates what a change feeds at once; only eth0's link
// feeds a row an early step can show (the Wi-Fi rows wait for the `as`
// service's word, which only a pass asks for).
uint32_t link_events(uint32_t changed) { return (changed & LINK_ETH0_UP) != 0 ? DIAG_EVENT_ETH_LINK : 0; }

constexpr uint32_t kUsbEvents[2] = {DIAG_EVENT_USB1, DIAG_EVENT_USB2};

// Stores a port's word; posts the change when its value is new.
void usb_port_put(int port, uint32_t present) {
    if (usbStatus[port].exchange(present) != present) diag_events_post(kUsbEvents[port]);
}

WalkResult netif_walk(const void *buf, std::size_t len) {
    WalkResult res;
    const auto *p = static_cast<const unsigned char *>(buf);
    std::size_t left = len;
    while (left >= NLHDR) {
        auto nlh = load<struct nlmsghdr>(p);
        if (nlh.nlmsg_len < NLHDR || nlh.nlmsg_len > left) break;
        switch (nlh.nlmsg_type) {
        case NLMSG_ERROR:
            DIAG_LOG(TLOG_ERROR, "received NLMSG_ERROR(%d)", nlh.nlmsg_type);
            res.error = true;
            res.error_seq = nlh.nlmsg_seq;
            res.error_code = nlh.nlmsg_len >= NLHDR + sizeof(int) ? load<int>(p + NLHDR) : 0;
            break;
        case NLMSG_DONE:
            res.done = true;
            res.done_seq = nlh.nlmsg_seq;
            return res;
        case RTM_NEWLINK:
            if (nlh.nlmsg_len >= LINK_ATTRS_AT) {
                auto ifi = load<struct ifinfomsg>(p + NLHDR);
                bool running = (ifi.ifi_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
                walk_name_attrs(p + LINK_ATTRS_AT, nlh.nlmsg_len - LINK_ATTRS_AT, IFLA_IFNAME,
                                [running, &res](const IfRow &row) {
                                    res.changed |= link_bit_put(row.up_bit, running);
                                });
            }
            break;
        case RTM_DELLINK:
        case RTM_GETLINK:
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (nlh.nlmsg_len >= ADDR_ATTRS_AT) {
                bool added = nlh.nlmsg_type == RTM_NEWADDR;
                walk_name_attrs(p + ADDR_ATTRS_AT, nlh.nlmsg_len - ADDR_ATTRS_AT, IFA_LABEL,
                                [added, &res](const IfRow &row) {
                                    res.addr_touched |= row.addr_bit;
                                    res.changed |= link_bit_put(row.addr_bit, added);
                                    if (added) res.addr_present |= row.addr_bit;
                                    else res.addr_present &= ~row.addr_bit;
                                });
            }
            break;
        default:
            DIAG_LOG(TLOG_ERROR, "received unknown Msg (%d)", nlh.nlmsg_type);
            break;
        }
        std::size_t step = align4(nlh.nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return res;
}

// Only the kernel (port id 0) speaks for the links: another process could
// send anything to our port.
bool netif_take(uint32_t nl_pid, const void *buf, std::size_t len, WalkResult *res) {
    if (nl_pid != 0) return false;
    *res = netif_walk(buf, len);
    return true;
}

// ---- Dump requests on the route socket ------------------------------------
//
// The kernel runs one dump per socket at a time, so the address dump is
// sent only once the link dump has ended with its NLMSG_DONE. Start-up asks
// for the first dump from the main thread; afterwards only the route
// monitor touches this state.

enum DumpPhase : int { DUMP_IDLE = 0, DUMP_LINKS = 1, DUMP_ADDRS = 2 };

// A resync that keeps failing (its dump overrun or refused) is retried this
// many times in a row; the next overrun after that starts afresh.
constexpr int DUMP_RETRIES = 5;

std::atomic<int> dump_phase{DUMP_IDLE};
std::atomic<uint32_t> dump_seq{0};
std::atomic<bool> dump_spoiled{false};  // events were lost while a dump ran
std::atomic<int> dump_retries{0};
// Address bits of the interfaces that hold an address as far as the
// address dump under way has told: a dump lists only addresses that exist,
// so the others are cleared when it ends. Route monitor only.
uint32_t dump_addr_seen = 0;
constexpr uint32_t ADDR_BITS = LINK_ETH0_ADDR | LINK_WLAN0_ADDR;

int send_dump(int sock, uint16_t type, unsigned char family) {
    struct {
        struct nlmsghdr nlh;
        struct rtgenmsg gen;
        unsigned char pad[3];
    } req;
    std::memset(&req, 0, sizeof req);
    req.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
    req.nlh.nlmsg_type = type;
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nlh.nlmsg_seq = dump_seq.fetch_add(1) + 1;
    req.gen.rtgen_family = family;

    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = sendto(sock, &req, req.nlh.nlmsg_len, 0,
                   reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        DIAG_LOG(TLOG_ERROR, "netif_request_dump() send failed (%s)", strerror(errno));
        return -1;
    }
    return 0;
}

int start_dump(int sock) {
    dump_spoiled.store(false);
    dump_phase.store(DUMP_LINKS);
    if (send_dump(sock, RTM_GETLINK, AF_UNSPEC) != 0) {
        dump_phase.store(DUMP_IDLE);
        return -1;
    }
    return 0;
}

// A dump failed or its picture may be stale: try again while retries last.
void retry_dump(int sock) {
    dump_phase.store(DUMP_IDLE);
    if (dump_retries.fetch_add(1) + 1 > DUMP_RETRIES) {
        DIAG_LOG(TLOG_ERROR, "netif_monitor: link state resync abandoned after %d attempts",
                 DUMP_RETRIES);
        dump_retries.store(0);
        return;
    }
    start_dump(sock);
}

// Events were lost on the route socket.
void netif_resync(int sock) {
    if (dump_phase.load() != DUMP_IDLE) {
        // The dump under way may already be out of date; redo it once it ends.
        dump_spoiled.store(true);
        return;
    }
    dump_retries.store(0);
    start_dump(sock);
}

// Only our dumps ever end in NLMSG_DONE, and the kernel runs one at a time,
// so any DONE closes the phase under way. A dump refused for a full buffer
// (ENOBUFS) or one still running (EBUSY) goes on and still ends in a DONE
// once we read: only other refusals are retried.
void dump_advance(int sock, const WalkResult &res) {
    int phase = dump_phase.load();
    if (phase == DUMP_IDLE) return;
    if (res.error && res.error_seq == dump_seq.load() && res.error_code != 0 &&
        res.error_code != -ENOBUFS && res.error_code != -EBUSY) {
        retry_dump(sock);
        return;
    }
    if (phase == DUMP_ADDRS) {
        dump_addr_seen = (dump_addr_seen & ~res.addr_touched) | res.addr_present;
    }
    if (!res.done) return;
    if (phase == DUMP_LINKS) {
        dump_addr_seen = 0;
        dump_phase.store(DUMP_ADDRS);
        if (send_dump(sock, RTM_GETADDR, AF_INET) != 0) retry_dump(sock);
        return;
    }
    link_bits_clear(ADDR_BITS & ~dump_addr_seen);
    if (dump_spoiled.load()) {
        retry_dump(sock);
        return;
    }
    dump_phase.store(DUMP_IDLE);
    dump_retries.store(0);
}

// After lost events the ports are probed again through the shell. A storm
// of events keeps overrunning the socket; it then costs one probe a second
// (the pace of a pass), the last one after the storm, rather than one per
// overrun.
constexpr int64_t kReprobeGapNs = 1000 * 1000 * 1000;

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Applies the events still queued after an overrun. The kernel reports the
// overrun before them, so they are older than the probe that follows, which
// has the last word; meanwhile the first interface's event among them shows
// at once.
void usb_drain(int sock, char *buf) {
    for (;;) {
        std::memset(buf, 0, MONITOR_BUF);
        ssize_t n = recv(sock, buf, MONITOR_BUF, MSG_DONTWAIT);
        if (n > 0) {
            usb_event_apply(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        return;
    }
}

// Blocks the two process-directed timer signals: the main thread alone
// must take them (the LED engine's exclusion relies on it).
void block_timer_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// ---- Sockets ---------------------------------------------------------------

int init_hotplug_sock() {
    struct sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    local.nl_groups = 1;

    // Close-on-exec, as every descriptor of the daemon: the commands it
    // runs must not hold its sockets.
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock == -1) {
        DIAG_LOG(TLOG_CRIT, "socket error");
        return -1;
    }
    int size = UEVENT_RCVBUF_BYTES;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        DIAG_LOG(TLOG_CRIT, "socketopts error");
        close(sock);
        return -1;
    }
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        DIAG_LOG(TLOG_CRIT, "bind error");
        close(sock);
        return -1;
    }
    return sock;
}

int init_netif_sock() {
    // A new socket has no dump under way, whatever an earlier one had.
    dump_phase.store(DUMP_IDLE);
    dump_spoiled.store(false);
    dump_retries.store(0);
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock == -1) {
        DIAG_LOG(TLOG_ERROR, "socket error");
        return -1;
    }
    int size = RCVBUF_BYTES;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        DIAG_LOG(TLOG_ERROR, "socketopts error");
        close(sock);
        return -1;
    }
    struct sockaddr_nl local;
    std::memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        DIAG_LOG(TLOG_ERROR, "bind error");
        close(sock);
        return -1;
    }
    return sock;
}

int netif_request_dump(int sock) {
    if (sock < 0) return -1;
    int idle = DUMP_IDLE;
    if (!dump_phase.compare_exchange_strong(idle, DUMP_LINKS)) {
        dump_spoiled.store(true);  // one is under way; it will be redone
        return 0;
    }
    dump_retries.store(0);
    return start_dump(sock);
}

// ---- Walks -------------------------------------------------------------------

int usb_event_apply(const char *buf, std::size_t len) {
    // The header line ends at the first NUL; a datagram without one is
    // taken whole rather than read beyond.
    std::size_t n = buf != nullptr ? strnlen(buf, len) : 0;
    if (n == 0) return -1;
    for (std::size_t i = 0; i < sizeof uevent_rows / sizeof uevent_rows[0]; ++i) {
        const UeventRow &row = uevent_rows[i];
        if (std::strlen(row.header) == n && std::memcmp(row.header, buf, n) == 0) {
            usb_port_put(row.port, row.present);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void netif_datagram_apply(const void *buf, std::size_t len) { netif_walk(buf, len); }

int netif_datagram_from(uint32_t nl_pid, const void *buf, std::size_t len) {
    WalkResult res;
    return netif_take(nl_pid, buf, len, &res) ? 1 : 0;
}

// ---- Threads -------------------------------------------------------------------

void *usb_monitor(void *arg) {
    block_timer_signals();
    (void)pthread_setname_np(pthread_self(), "diag-usb");  // for ps, top and /proc
    int sock = *static_cast<int *>(arg);
    if (sock == -1) {
        DIAG_LOG(TLOG_ERROR, "usb_monitor: invalid sockfd");
        return nullptr;
    }
    char buf[MONITOR_BUF];
    bool probe_due = false;
    int64_t last_probe = -kReprobeGapNs;
    for (;;) {
        if (probe_due) {
            const int64_t wait = last_probe + kReprobeGapNs - mono_ns();
            if (wait <= 0) {
                DIAG_LOG(TLOG_WARNING, "usb_monitor: events lost (%s), probing the ports again",
                         strerror(ENOBUFS));
                usb_drain(sock, buf);
                usb_port_put(0, usb_port_probe(1));
                usb_port_put(1, usb_port_probe(2));
                last_probe = mono_ns();
                probe_due = false;
                continue;
            }
            // Events keep being taken meanwhile; the probe comes when due.
            struct pollfd pfd = {sock, POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>((wait + 999999) / 1000000));
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        }
        std::memset(buf, 0, sizeof buf);
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) {
                DIAG_LOG(TLOG_DEBUG, "usb_monitor: receive interrupted");
                continue;
            }
            if (errno == ENOBUFS) {
                usb_drain(sock, buf);
                probe_due = true;
                continue;
            }
            DIAG_LOG(TLOG_CRIT, "recvdmsg() failed");
            return nullptr;
        }
        if (n == 0) continue;
        usb_event_apply(buf, static_cast<std::size_t>(n));
    }
}

void *netif_monitor(void *arg) {
    block_timer_signals();
    (void)pthread_setname_np(pthread_self(), "diag-netif");
    int sock = *static_cast<int *>(arg);
    if (sock == -1) {
        DIAG_LOG(TLOG_ERROR, "netif_monitor: invalid sockfd");
        return nullptr;
    }
    unsigned char buf[MONITOR_BUF];
    for (;;) {
        struct sockaddr_nl from;
        std::memset(&from, 0, sizeof from);
        from.nl_family = AF_NETLINK;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(sock, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) {
                DIAG_LOG(TLOG_DEBUG, "netif_monitor: receive interrupted");
                continue;
            }
            if (errno == ENOBUFS) {
                DIAG_LOG(TLOG_WARNING, "netif_monitor: events lost (%s), asking the kernel again",
                         strerror(errno));
                netif_resync(sock);
                continue;
            }
            DIAG_LOG(TLOG_CRIT, "recvdmsg() failed");
            return nullptr;
        }
        WalkResult res;
        if (netif_take(from.nl_pid, buf, static_cast<std::size_t>(n), &res)) {
            diag_events_post(link_events(res.changed));
            dump_advance(sock, res);
        }
    }
}
