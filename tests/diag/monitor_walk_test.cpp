// The two event monitors in process: the netlink and uevent walks from
// crafted datagrams, and the monitor threads driven through link-time
// wrappers of recv, recvmsg, sendto and the USB port probe, so that lost
// events (ENOBUFS), interrupted receives and the resync they trigger can be
// scripted exactly.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "diag.h"
#include "diag_events.h"
#include "diag_monitor.h"
#include "diag_monitor_internal.h"
#include "diag_rules.h"
#include "log_capture.h"

namespace {



// Builds netlink datagrams byte by byte, so that a test can also make malformed ones. Messages
// stand back to back, each starting on a 4-byte boundary. The message helpers return the object
// itself, so calls chain. On a temporary, that reference dies with the full expression, so the
// tables below keep a copy of the whole Datagram.
struct Datagram {
    std::vector<unsigned char> bytes;

    void put(const void *p, std::size_t n) {
        auto *c = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), c, c + n);
    }
    // Zero bytes up to the next multiple of four. msg() calls this after it has written the
    // length, so the padding is not counted in nlmsg_len.
    void pad() {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
    }
    // An attribute; `len_override` replaces the computed rta_len.
    static std::vector<unsigned char> attr(uint16_t type, const std::string &payload,
                                           bool with_nul = true, int len_override = -1) {
        // Built by resize + copy: gcc 12 at -O2 misreads insert() into a
        // small vector as an out-of-bounds copy.
        std::vector<unsigned char> a(4 + payload.size());
        // The payload goes in at offset 4, behind the two 16-bit fields of the attribute header:
        // the length at offset 0 and the type at offset 2.
        std::memcpy(a.data() + 4, payload.data(), payload.size());
        if (with_nul) a.push_back(0);
        // Taken before the padding, as rta_len excludes it: "wlan0" with its NUL gives 4 + 5 + 1 =
        // 10, while the attribute takes up 12 bytes. Any override from 0 up is written as given,
        // however wrong; it changes the field and not the bytes.
        uint16_t len = len_override >= 0 ? static_cast<uint16_t>(len_override)
                                         : static_cast<uint16_t>(a.size());
        std::memcpy(a.data(), &len, 2);
        std::memcpy(a.data() + 2, &type, 2);
        while (a.size() % 4 != 0) a.push_back(0);
        return a;
    }
    // One message: header, fixed body, attributes; `len_delta` is added to
    // the length field only.
    Datagram &msg(uint16_t type, const std::vector<unsigned char> &body,
                  const std::vector<std::vector<unsigned char>> &attrs = {}, int len_delta = 0,
                  uint32_t seq = 0) {
        // An offset and not a pointer, because each put() may reallocate the vector.
        std::size_t start = bytes.size();
        struct nlmsghdr h;
        std::memset(&h, 0, sizeof h);
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        // The header goes in with a zero length, which is patched once the body and attributes are
        // in place.
        put(&h, sizeof h);
        put(body.data(), body.size());
        for (const auto &a : attrs) put(a.data(), a.size());
        // A negative len_delta wraps in the unsigned sum and comes out right after the cut to 32
        // bits: a link body without attributes gives 16 + 16 = 32, and a delta of -20 makes it 12.
        uint32_t len = static_cast<uint32_t>(bytes.size() - start + len_delta);
        std::memcpy(bytes.data() + start, &len, 4);
        pad();
        return *this;
    }
    // Only the flags are filled in. The interface index stays 0, so a link can be told apart by
    // its IFLA_IFNAME attribute alone.
    static std::vector<unsigned char> link_body(unsigned flags) {
        struct ifinfomsg ifi;
        std::memset(&ifi, 0, sizeof ifi);
        ifi.ifi_flags = flags;
        std::vector<unsigned char> b(sizeof ifi);
        std::memcpy(b.data(), &ifi, sizeof ifi);
        return b;
    }
    // An IPv4 address body with no index and no address bytes; the interface is named by the
    // IFA_LABEL attribute that addr() adds.
    static std::vector<unsigned char> addr_body() {
        struct ifaddrmsg ifa;
        std::memset(&ifa, 0, sizeof ifa);
        ifa.ifa_family = AF_INET;
        std::vector<unsigned char> b(sizeof ifa);
        std::memcpy(b.data(), &ifa, sizeof ifa);
        return b;
    }
    // RTM_NEWLINK serves for links going up and going down alike; the difference lies in the
    // flags.
    Datagram &link(const std::string &name, unsigned flags, int len_delta = 0) {
        return msg(RTM_NEWLINK, link_body(flags), {attr(IFLA_IFNAME, name)}, len_delta);
    }
    Datagram &addr(uint16_t type, const std::string &label) {
        return msg(type, addr_body(), {attr(IFA_LABEL, label)});
    }
    Datagram &done(uint32_t seq = 0) { return msg(NLMSG_DONE, std::vector<unsigned char>(4), {}, 0, seq); }
    // The code is a negative errno, as the kernel sends it, and fills the first field of nlmsgerr.
    // The copy of the failed request's header behind it stays zero. The sequence number in the
    // outer header is what can tie the error to a request.
    Datagram &error(int code, uint32_t seq = 0) {
        std::vector<unsigned char> b(sizeof(struct nlmsgerr), 0);
        std::memcpy(b.data(), &code, sizeof code);
        return msg(NLMSG_ERROR, b, {}, 0, seq);
    }
};

// A link counts as up only with both flags: administratively up, and running. The first walk cases
// take one of them away at a time.
inline constexpr unsigned UP_RUNNING = IFF_UP | IFF_RUNNING;

using Bytes = std::vector<unsigned char>;

// The status word is global and outlives a test, so a test has to set its own starting bits before
// it applies anything.
void reset_bits(uint32_t bits) {
    diagNetLinkstatus.store(bits);
}

// ---- Route walk ------------------------------------------------------------

struct WalkCase {
    // One row of the route walk table: the status word before, the datagram, the word afterwards,
    // and the exact list of log messages expected. An empty list asserts silence.
    const char *name;
    uint32_t before;
    Datagram dgram;
    uint32_t after;
    std::vector<std::string> logs;
};

std::vector<WalkCase> walk_cases() {
    // Starting from all bits set makes a wrongly cleared neighbour bit visible, which a start from
    // 0 would hide.
    const uint32_t all = LINK_ETH0_UP | LINK_WLAN0_UP | LINK_ETH0_ADDR | LINK_WLAN0_ADDR |
                         LINK_ETH0_EXIST | LINK_WLAN0_EXIST;
    std::vector<WalkCase> v;
    v.push_back({"eth0 up without running clears only its up bit", all,
                 Datagram().link("eth0", IFF_UP), all & ~LINK_ETH0_UP, {}});
    v.push_back({"eth0 running without up clears its up bit", LINK_ETH0_UP,
                 Datagram().link("eth0", IFF_RUNNING), 0, {}});
    v.push_back({"eth0 and wlan0 up and running set their up bits", 0,
                 Datagram().link("eth0", UP_RUNNING).link("wlan0", UP_RUNNING | IFF_BROADCAST),
                 LINK_ETH0_UP | LINK_WLAN0_UP, {}});
    v.push_back({"messages after NLMSG_DONE are not looked at", 0,
                 Datagram().link("wlan0", UP_RUNNING).done().addr(RTM_NEWADDR, "wlan0"),
                 LINK_WLAN0_UP, {}});
    // The eth0 message is 16 + 16 + 12 = 44 bytes long but claims 48, four more than are left. It
    // must not be applied, while wlan0 before it stays applied.
    v.push_back({"a length past the end ends the walk silently", 0,
                 Datagram().link("wlan0", UP_RUNNING).link("eth0", UP_RUNNING, 4),
                 LINK_WLAN0_UP, {}});
    // The length field says 32 - 20 = 12, less than the 16 bytes of the header itself. Stepping on
    // by it would land inside the same message, so the eth0 message behind it must not be reached.
    v.push_back({"a length under the header size ends the walk", 0,
                 Datagram().msg(RTM_NEWLINK, Datagram::link_body(0), {}, -20)
                     .link("eth0", UP_RUNNING),
                 0, {}});
    v.push_back({"new and deleted wlan0 address set then clear", LINK_ETH0_ADDR,
                 Datagram().addr(RTM_NEWADDR, "wlan0"), LINK_ETH0_ADDR | LINK_WLAN0_ADDR, {}});
    v.push_back({"deleted wlan0 address clears only its bit", LINK_ETH0_ADDR | LINK_WLAN0_ADDR,
                 Datagram().addr(RTM_DELADDR, "wlan0"), LINK_ETH0_ADDR, {}});
    v.push_back({"eth0 address comes and goes in one datagram", 0,
                 Datagram().addr(RTM_NEWADDR, "eth0").addr(RTM_DELADDR, "eth0")
                     .addr(RTM_NEWADDR, "wlan0"),
                 LINK_WLAN0_ADDR, {}});
    // Covers a name that is a prefix of the wanted one, one that is longer, and an alias label, so
    // that neither a prefix compare nor a compare cut at the wanted length passes.
    v.push_back({"names are compared whole", 0,
                 Datagram().link("eth", UP_RUNNING).link("eth00", UP_RUNNING)
                     .link("wlan0:1", UP_RUNNING).addr(RTM_NEWADDR, "wlan"),
                 0, {}});
    v.push_back({"a name attribute of another type is not a name", 0,
                 Datagram().msg(RTM_NEWLINK, Datagram::link_body(UP_RUNNING),
                                {Datagram::attr(IFLA_QDISC, "eth0")}),
                 0, {}});
    // "eth0" with no NUL inside the attribute, followed by zero padding:
    // reading one byte past the attribute would see a terminated "eth0".
    v.push_back({"a name without its NUL inside the attribute never matches", 0,
                 Datagram().msg(RTM_NEWLINK, Datagram::link_body(UP_RUNNING),
                                {Datagram::attr(IFLA_IFNAME, "eth0", false), Bytes(4, 0)}),
                 0, {}});
    // A length of 2 cannot even cover the attribute's own header, so there is no sound way to step
    // to the next one. The wlan0 name behind it has to go unseen.
    v.push_back({"an attribute length under 4 ends the attribute walk", 0,
                 Datagram().msg(RTM_NEWLINK, Datagram::link_body(UP_RUNNING),
                                {Datagram::attr(IFLA_MTU, "xx", true, 2),
                                 Datagram::attr(IFLA_IFNAME, "wlan0")}),
                 0, {}});
    // The attribute claims 64 bytes inside a message of 44. Only the walk over this message's
    // attributes ends; the outer walk steps on by nlmsg_len and still finds eth0.
    v.push_back({"an attribute longer than its message ends the attribute walk", 0,
                 Datagram().msg(RTM_NEWLINK, Datagram::link_body(UP_RUNNING),
                                {Datagram::attr(IFLA_IFNAME, "wlan0", true, 64)})
                     .link("eth0", UP_RUNNING),
                 LINK_ETH0_UP, {}});
    // The body has 8 bytes where ifinfomsg needs 16, so its flags cannot be read. The message is
    // skipped by its length, and the wlan0 message after it still counts.
    v.push_back({"a link message too short for its header changes nothing", LINK_ETH0_UP,
                 Datagram().msg(RTM_NEWLINK, Bytes(8, 0)).link("wlan0", UP_RUNNING),
                 LINK_ETH0_UP | LINK_WLAN0_UP, {}});
    v.push_back({"removed links and link queries change nothing and log nothing", all,
                 Datagram().msg(RTM_DELLINK, Datagram::link_body(0),
                                {Datagram::attr(IFLA_IFNAME, "wlan0")})
                     .msg(RTM_GETLINK, Datagram::link_body(0),
                          {Datagram::attr(IFLA_IFNAME, "eth0")}),
                 all, {}});
    // The error carries sequence number 0 and answers no request here, so it is logged like any
    // other unexpected type. The messages are compared in order, and the wlan0 link at the end
    // proves that none of the four stopped the walk.
    v.push_back({"unknown types are logged and the walk goes on", 0,
                 Datagram().msg(NLMSG_NOOP, {}).msg(RTM_SETLINK, Datagram::link_body(0))
                     .msg(RTM_NEWROUTE, Bytes(12, 0)).error(-EINVAL)
                     .link("wlan0", UP_RUNNING),
                 LINK_WLAN0_UP,
                 {"received unknown Msg (1)", "received unknown Msg (19)",
                  "received unknown Msg (24)", "received NLMSG_ERROR(2)"}});
    return v;
}

TEST(RouteWalk, AppliesEachCraftedDatagram) {
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.name);
        reset_bits(c.before);
        LogCapture cap;
        // An exact-size copy, so a read past the datagram is a heap error
        // under the sanitizers and valgrind.
        Bytes exact(c.dgram.bytes);
        netif_datagram_apply(exact.data(), exact.size());
        EXPECT_EQ(diagNetLinkstatus.load(), c.after);
        // Compares the whole list, so an extra message fails the case just as a missing one does.
        EXPECT_EQ(cap.messages(), c.logs);
    }
}

// The foreign port id goes first, while the word is still 0, so a wrongly applied datagram would
// show. The same bytes from port id 0, the kernel's, are then taken; the return value tells the
// two apart.
TEST(RouteWalk, TakesOnlyTheKernelsDatagrams) {
    Datagram d;
    d.link("wlan0", UP_RUNNING).addr(RTM_NEWADDR, "wlan0");
    reset_bits(0);
    EXPECT_EQ(netif_datagram_from(4242, d.bytes.data(), d.bytes.size()), 0);
    EXPECT_EQ(diagNetLinkstatus.load(), 0u);
    EXPECT_EQ(netif_datagram_from(0, d.bytes.data(), d.bytes.size()), 1);
    EXPECT_EQ(diagNetLinkstatus.load(), LINK_WLAN0_UP | LINK_WLAN0_ADDR);
}

TEST(RouteWalk, ShortAndEmptyDatagramsAreHarmless) {
    Datagram d;
    d.link("eth0", UP_RUNNING);
    reset_bits(0);
    // Tries each proper prefix, from 0 to 43 bytes of a 44-byte message. The length field, where
    // it is present at all, still says 44 and so reaches past the end; no prefix may set a bit.
    // Each prefix gets a buffer of its own size, so a read beyond it can be detected.
    for (std::size_t len = 0; len < d.bytes.size(); ++len) {
        Bytes part(d.bytes.begin(), d.bytes.begin() + static_cast<long>(len));
        netif_datagram_apply(part.data(), part.size());
    }
    EXPECT_EQ(diagNetLinkstatus.load(), 0u);
}

// ---- Uevent match --------------------------------------------------------------

struct UeventCase {
    const char *name;
    uint32_t before[2];
    std::string datagram;  // may hold NULs
    // The value usb_event_apply returns: 0 and 1 for an add on port 1 and 2, 2 and 3 for a remove
    // on port 1 and 2, and -1 when no header matches. The arrays before and after are indexed by
    // port number minus one.
    int matched;
    uint32_t after[2];
};

// The four headers that count name interface 1.0 of the device on each port. The near misses in
// the table are made by lengthening, shortening or altering them.
const std::string kAdd1 = "add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0";
const std::string kAdd2 = "add@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0";
const std::string kRemove1 = "remove@/devices/platform/at91_ohci/usb1/1-1/1-1:1.0";
const std::string kRemove2 = "remove@/devices/platform/at91_ohci/usb1/1-2/1-2:1.0";

TEST(UeventMatch, SetsThePortWordOfTheMatchingHeader) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs. As a plain C string this literal would end at its
    // first byte and the body would be empty. That leading NUL is also what ends the header in the
    // datagram.
    const std::string body = "\0ACTION=add\0DEVPATH=/devices/x\0SEQNUM=12\0"s;
    const UeventCase cases[] = {
        {"port 1 plugged", {0, 0}, kAdd1 + body, 0, {1, 0}},
        {"port 2 plugged", {0, 0}, kAdd2 + body, 1, {0, 1}},
        {"port 1 removed", {1, 1}, kRemove1 + body, 2, {0, 1}},
        {"port 2 removed while already empty", {1, 0}, kRemove2 + body, 3, {1, 0}},
        {"header alone, without a NUL", {0, 0}, kAdd2, 1, {0, 1}},
        {"second interface of the port 1 device", {0, 0},
         "add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.1" + body, -1, {0, 0}},
        {"the device itself, not its interface", {0, 1},
         "remove@/devices/platform/at91_ohci/usb1/1-2" + body, -1, {0, 1}},
        {"a longer header", {0, 0}, kAdd1 + "/host0" + body, -1, {0, 0}},
        {"a header cut short", {0, 0}, kAdd1.substr(0, kAdd1.size() - 1), -1, {0, 0}},
        {"empty", {1, 1}, "", -1, {1, 1}},
    };
    for (const UeventCase &c : cases) {
        SCOPED_TRACE(c.name);
        usbStatus[0].store(c.before[0]);
        usbStatus[1].store(c.before[1]);
        // A vector has no hidden terminator, unlike std::string, so in the case without a NUL the
        // match has to rely on the size it is given.
        std::vector<char> exact(c.datagram.begin(), c.datagram.end());
        EXPECT_EQ(usb_event_apply(exact.data(), exact.size()), c.matched);
        EXPECT_EQ(usbStatus[0].load(), c.after[0]);
        EXPECT_EQ(usbStatus[1].load(), c.after[1]);
    }
}

// ---- Monitor threads through wrapped receives ---------------------------------

constexpr int kFakeFd = 9999;

// One scripted outcome of a receive: a failure if err is set, which makes the other data
// irrelevant, otherwise a datagram. The recv wrapper ignores pid and answer_last, the recvmsg
// wrapper ignores queued.
struct Step {
    int err = 0;           // nonzero: the receive fails with this errno
    uint32_t pid = 0;      // sender port id
    std::string data;      // bytes of the datagram
    bool answer_last = false;  // stamp the last request's sequence number
    bool queued = false;   // already waiting in the socket: a non-blocking receive gets it
};

// The script and the records below are shared with the monitor thread without a lock. This holds
// because a test fills them before run_thread creates the thread and reads them after the join.
std::deque<Step> script;
struct Sent {
    uint16_t type;
    unsigned char family;
    uint32_t seq;
};
std::vector<Sent> sent;
std::vector<int> probes;
// What the wrapped probe reports for port 1 and port 2. fresh() leaves it alone, so a test that
// provokes a probe sets both entries itself.
uint32_t probe_answer[2] = {0, 0};

Step next_step() {
    // An exhausted script must yield an error that ends the thread; otherwise the join in
    // run_thread would wait for ever.
    if (script.empty()) {
        Step end;
        end.err = EBADF;  // any other error ends the monitor
        return end;
    }
    Step s = script.front();
    script.pop_front();
    return s;
}

// The default port id 0 stands for the kernel. With answer_last the datagram must hold at least a
// full message header, since the sequence number is written into it on receipt.
Step dgram_step(const Datagram &d, uint32_t pid = 0, bool answer_last = false) {
    Step s;
    s.pid = pid;
    s.data.assign(d.bytes.begin(), d.bytes.end());
    s.answer_last = answer_last;
    return s;
}

Step err_step(int e) {
    Step s;
    s.err = e;
    return s;
}

// Runs a monitor to its end on a new thread. The descriptor is passed by address and may live on
// this stack, because the function does not return before the join.
void run_thread(void *(*body)(void *), int fd) {
    int arg = fd;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, body, &arg), 0);
    // Starts out non-null, so the check after the join shows that the thread itself returned null.
    void *ret = reinterpret_cast<void *>(1);
    pthread_join(t, &ret);
    EXPECT_EQ(ret, nullptr);
}

}  // namespace

extern "C" {
// With the linker's --wrap option, calls to recv arrive at __wrap_recv, while __real_recv names
// the genuine function. Descriptors other than the fake one are passed through to it.
ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
ssize_t __real_recvmsg(int fd, struct msghdr *msg, int flags);
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags,
                      const struct sockaddr *to, socklen_t tolen);

ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags) {
    if (fd != kFakeFd) return __real_recv(fd, buf, len, flags);
    // A non-blocking receive sees only a step marked as queued. Otherwise it gets EAGAIN and the
    // step stays in the script for the next blocking receive, so draining the socket stops exactly
    // where the test wants it to.
    if ((flags & MSG_DONTWAIT) != 0 && (script.empty() || !script.front().queued)) {
        errno = EAGAIN;
        return -1;
    }
    Step s = next_step();
    if (s.err != 0) {
        errno = s.err;
        return -1;
    }
    // Cuts a datagram that is longer than the buffer, as a datagram socket does; the rest is lost
    // and not kept for the next call.
    std::size_t n = std::min(len, s.data.size());
    std::memcpy(buf, s.data.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_recvmsg(int fd, struct msghdr *msg, int flags) {
    if (fd != kFakeFd) return __real_recvmsg(fd, msg, flags);
    Step s = next_step();
    if (s.err != 0) {
        errno = s.err;
        return -1;
    }
    // The monitor picks its sequence number at run time, so a scripted answer cannot hold it in
    // advance. It is written at offset 8, behind the 4-byte length and the 2-byte type and flags,
    // and thus into the first message of the datagram only.
    if (s.answer_last && !sent.empty()) {
        uint32_t seq = sent.back().seq;
        std::memcpy(s.data.data() + 8, &seq, 4);
    }
    // Relies on the caller supplying a sockaddr_nl as msg_name and at least one buffer. The port
    // id written here is what the monitor judges the sender by.
    auto *from = static_cast<struct sockaddr_nl *>(msg->msg_name);
    from->nl_pid = s.pid;
    std::size_t n = std::min(msg->msg_iov[0].iov_len, s.data.size());
    std::memcpy(msg->msg_iov[0].iov_base, s.data.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                      const struct sockaddr *to, socklen_t tolen) {
    if (fd != kFakeFd) return __real_sendto(fd, buf, len, flags, to, tolen);
    struct nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    // Both flags are needed for the kernel to answer with a whole table. The check below it makes
    // sure that the request is addressed to port id 0, the kernel.
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(static_cast<const struct sockaddr_nl *>(static_cast<const void *>(to))->nl_pid, 0u);
    // The address family is the first byte after the header, in link and address requests alike,
    // so one read serves both.
    auto family = static_cast<const unsigned char *>(buf)[sizeof h];
    sent.push_back({h.nlmsg_type, family, h.nlmsg_seq});
    return static_cast<ssize_t>(len);
}

// Wrapping works on symbol names, so the C++ function usb_port_probe(int) appears here under its
// mangled name: 14 is the length of the name and the final i is the int parameter. A changed
// signature changes the symbol, and this wrapper would no longer take its place.
uint32_t __wrap__Z14usb_port_probei(int port) {
    probes.push_back(port);
    return port >= 1 && port <= 2 ? probe_answer[port - 1] : 0;
}
}

namespace {

// Loads a script and forgets earlier requests and probes. Status words, probe answers and pending
// events are left as they are, so tests set or take those separately.
void fresh(std::initializer_list<Step> steps) {
    script.assign(steps.begin(), steps.end());
    sent.clear();
    probes.clear();
}

TEST(UsbMonitor, OverrunReprobesBothPortsAndGoesOn) {
    LogCapture cap;
    usbStatus[0].store(0);
    usbStatus[1].store(1);
    probe_answer[0] = 1;  // a stick arrived on port 1 while events were lost
    probe_answer[1] = 0;  // and the one on port 2 left
    using namespace std::string_literals;
    Step plug2;
    plug2.data = kAdd2 + "\0ACTION=add\0"s;
    // The overrun finds nothing queued, since the EINTR step is not marked so, and the probe sets
    // the words to 1 and 0. The interrupted receive is retried, and the plug event then sets port
    // 2 to 1.
    fresh({err_step(ENOBUFS), err_step(EINTR), plug2});
    run_thread(usb_monitor, kFakeFd);
    EXPECT_EQ(probes, (std::vector<int>{1, 2}));
    EXPECT_EQ(usbStatus[0].load(), 1u);
    EXPECT_EQ(usbStatus[1].load(), 1u);  // the event after the probe wins
    EXPECT_EQ(cap.count("events lost"), 1);
    // Two receives fail apart from the overrun, the EINTR and the EBADF that closes the script,
    // yet just one message is expected.
    EXPECT_EQ(cap.count("recvdmsg() failed"), 1);
    EXPECT_TRUE(script.empty());
}

TEST(UsbMonitor, EventsQueuedBeforeTheOverrunDoNotOverrideTheProbe) {
    // The kernel reports the overrun before the datagrams still queued: an
    // "add" whose "remove" was dropped must not undo the probe's answer.
    LogCapture cap;
    usbStatus[0].store(0);
    usbStatus[1].store(0);
    probe_answer[0] = 0;
    probe_answer[1] = 0;
    using namespace std::string_literals;
    Step stale_add1;
    stale_add1.data = kAdd1 + "\0ACTION=add\0"s;
    stale_add1.queued = true;
    // The stale add is drained first and sets port 1 to 1; the probe then writes 0. Probing before
    // draining would leave the word at 1.
    fresh({err_step(ENOBUFS), stale_add1});
    run_thread(usb_monitor, kFakeFd);
    EXPECT_EQ(probes, (std::vector<int>{1, 2}));
    EXPECT_EQ(usbStatus[0].load(), 0u);
    EXPECT_TRUE(script.empty());
}

TEST(Monitors, InvalidDescriptorEndsAtOnce) {
    const struct {
        void *(*body)(void *);
        const char *message;
    } rows[] = {{usb_monitor, "usb_monitor: invalid sockfd"},
                {netif_monitor, "netif_monitor: invalid sockfd"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        LogCapture cap;
        // This step is bait: it must still be in the script afterwards, which shows that the
        // descriptor is checked before the first receive.
        fresh({err_step(ENOBUFS)});
        run_thread(row.body, -1);
        EXPECT_EQ(cap.messages(), std::vector<std::string>{row.message});
        EXPECT_EQ(script.size(), 1u);  // never received
    }
}

TEST(NetifMonitor, IgnoresDatagramsFromOtherPorts) {
    reset_bits(0);
    // The foreign datagram touches other bits than the kernel's, so a single compare shows both
    // that it was dropped and that the monitor went on to the next. Without an overrun no dump may
    // be requested.
    fresh({dgram_step(Datagram().link("wlan0", UP_RUNNING).addr(RTM_NEWADDR, "eth0"), 4242),
           dgram_step(Datagram().link("eth0", UP_RUNNING), 0)});
    run_thread(netif_monitor, kFakeFd);
    EXPECT_EQ(diagNetLinkstatus.load(), LINK_ETH0_UP);
    EXPECT_TRUE(sent.empty());
}

// The main loop is woken only when a word an early step reads takes a new
// value: eth0's link bit or a port's word. Everything else (a repeated
// state, Wi-Fi bits, other devices, other senders) wakes nobody.
TEST(Monitors, PostAChangeOnlyWhenEth0sLinkOrAPortTakesANewValue) {
    // The field posted is the exact set of events expected. The row with eth0 down and up in one
    // datagram ends with the bit it began with and still expects an event, so comparing the word
    // before and after a datagram would not be enough.
    struct LinkCase {
        const char *name;
        uint32_t before;
        Datagram dgram;
        uint32_t pid;
        uint32_t posted;
    } links[] = {
        {"eth0 comes up", 0, Datagram().link("eth0", UP_RUNNING), 0, DIAG_EVENT_ETH_LINK},
        {"eth0 up again", LINK_ETH0_UP, Datagram().link("eth0", UP_RUNNING), 0, 0},
        {"eth0 loses its carrier", LINK_ETH0_UP, Datagram().link("eth0", IFF_UP), 0, DIAG_EVENT_ETH_LINK},
        {"down and up in one datagram", LINK_ETH0_UP,
         Datagram().link("eth0", IFF_UP).link("eth0", UP_RUNNING), 0, DIAG_EVENT_ETH_LINK},
        {"wlan0 and addresses only", 0, Datagram().link("wlan0", UP_RUNNING).addr(RTM_NEWADDR, "eth0"), 0, 0},
        {"not from the kernel", 0, Datagram().link("eth0", UP_RUNNING), 4242, 0},
    };
    for (const LinkCase &c : links) {
        SCOPED_TRACE(c.name);
        // The bits are set directly, and the pending events are then taken and dropped, so what is
        // read after the run stems from this case's datagram.
        reset_bits(c.before);
        (void)diag_events_take();
        fresh({dgram_step(c.dgram, c.pid)});
        run_thread(netif_monitor, kFakeFd);
        EXPECT_EQ(diag_events_take(), c.posted);
    }

    using namespace std::string_literals;
    const std::string body = "\0ACTION=x\0"s;
    struct UsbCase {
        const char *name;
        uint32_t before[2];
        std::string datagram;
        uint32_t posted;
    } usbs[] = {
        {"port 1 plugged", {0, 0}, kAdd1 + body, DIAG_EVENT_USB1},
        {"port 1 plugged again", {1, 0}, kAdd1 + body, 0},
        {"port 2 removed while empty", {1, 0}, kRemove2 + body, 0},
        {"port 2 pulled", {0, 1}, kRemove2 + body, DIAG_EVENT_USB2},
        {"another device", {0, 0}, "add@/devices/platform/at91_ohci/usb1/1-1/1-1:1.1" + body, 0},
    };
    for (const UsbCase &c : usbs) {
        SCOPED_TRACE(c.name);
        usbStatus[0].store(c.before[0]);
        usbStatus[1].store(c.before[1]);
        (void)diag_events_take();
        // Called directly, without a monitor thread, so the events can be read as soon as it
        // returns.
        usb_event_apply(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(diag_events_take(), c.posted);
    }
}

// A storm that overruns the socket again and again is probed at its first
// overrun, then no sooner than a second later; the events queued behind an
// overrun are taken (a stick's interface event among them shows at once)
// before the probe has the last word.
TEST(UsbMonitor, RepeatedOverrunsAreProbedOnceASecondAndQueuedEventsApplyFirst) {
    LogCapture cap;
    usbStatus[0].store(0);
    usbStatus[1].store(0);
    probe_answer[0] = 1;
    probe_answer[1] = 0;
    using namespace std::string_literals;
    Step queued_add2;
    queued_add2.data = kAdd2 + "\0ACTION=add\0"s;
    queued_add2.queued = true;
    // Only the add is marked as queued. The drain after the first overrun takes it and stops at
    // the next ENOBUFS, which then reaches the monitor through its ordinary receive, well within
    // the same second.
    std::initializer_list<Step> storm = {err_step(ENOBUFS), queued_add2, err_step(ENOBUFS), err_step(ENOBUFS),
                                         err_step(ENOBUFS)};
    fresh(storm);
    (void)diag_events_take();
    run_thread(usb_monitor, kFakeFd);
    // The first overrun's probe; the three that followed at once asked for
    // one more, which the end of the script cut short.
    EXPECT_EQ(probes, (std::vector<int>{1, 2}));
    EXPECT_EQ(cap.count("events lost"), 1);
    EXPECT_EQ(usbStatus[0].load(), 1u);
    EXPECT_EQ(usbStatus[1].load(), 0u);  // the probe overrode the queued add
    // Port 2 starts and ends at 0, so its event is the trace that the queued add was applied
    // before the probe cleared the word again. The event for port 1 comes from the probe.
    EXPECT_EQ(diag_events_take(), DIAG_EVENT_USB1 | DIAG_EVENT_USB2);
}

// What an overrun sets in motion: a link dump, then (after its DONE) an
// IPv4 address dump; the answers are taken like notifications, and an
// address the dump does not list is cleared.
TEST(NetifMonitor, OverrunResyncsThroughLinkThenAddressDump) {
    LogCapture cap;
    reset_bits(LINK_WLAN0_ADDR | LINK_ETH0_UP);
    // The overrun sends the link request. Its answers set wlan0's up bit and clear eth0's, as
    // running is missing, and the DONE triggers the address request. The EINTR in between must not
    // break off the resync. The address dump lists eth0 alone, so wlan0's address is dropped at
    // its DONE, until the last datagram brings it back.
    fresh({err_step(ENOBUFS),
           dgram_step(Datagram().link("wlan0", UP_RUNNING)),
           dgram_step(Datagram().link("eth0", IFF_UP).done()),
           err_step(EINTR),
           dgram_step(Datagram().addr(RTM_NEWADDR, "eth0").done()),
           dgram_step(Datagram().addr(RTM_NEWADDR, "wlan0"))});
    run_thread(netif_monitor, kFakeFd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, RTM_GETLINK);
    EXPECT_EQ(sent[1].type, RTM_GETADDR);
    EXPECT_EQ(sent[1].family, AF_INET);
    EXPECT_NE(sent[0].seq, sent[1].seq);
    // The later notification sets the address again.
    EXPECT_EQ(diagNetLinkstatus.load(), LINK_WLAN0_UP | LINK_ETH0_ADDR | LINK_WLAN0_ADDR);
    EXPECT_EQ(cap.count("events lost"), 1);
    EXPECT_EQ(cap.count("recvdmsg() failed"), 1);
}

// One scripted resync: the request types expected in order, the status word at the end, and how
// often giving up is logged.
struct DumpCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<uint16_t> requests;
    uint32_t after;
    int abandoned;
};

TEST(NetifMonitor, DumpSequencing) {
    Datagram done;
    done.done();
    Datagram wlan_addr_done;
    wlan_addr_done.addr(RTM_NEWADDR, "wlan0").done();
    // Refusals are sent with answer_last, so they carry the sequence number of the request they
    // answer; the walk table shows that an error with number 0 is merely logged.
    Datagram refused;
    refused.error(-EPERM);
    // ENOBUFS as the error code is no refusal: the dump is still under way, so the link request
    // must not be repeated and the DONE that follows counts.
    Datagram busy;
    busy.error(-ENOBUFS);
    // The overrun sends the first request and refusals one to five each cause another, which makes
    // six. The sixth refusal ends the attempts with a single message. No address dump has
    // completed by then, so the wlan0 address bit set beforehand must survive.
    std::vector<Step> six_refusals = {err_step(ENOBUFS)};
    for (int i = 0; i < 6; ++i) six_refusals.push_back(dgram_step(refused, 0, true));
    // In the first case the second overrun strikes during the address dump and sends nothing at
    // once. When that dump ends, with wlan0 still listed, both dumps are run again; the second
    // address dump is empty and clears the bit.
    const DumpCase cases[] = {
        {"an overrun during the dump redoes it once it has ended",
         {err_step(ENOBUFS), dgram_step(done), err_step(ENOBUFS), dgram_step(wlan_addr_done),
          dgram_step(done), dgram_step(done)},
         {RTM_GETLINK, RTM_GETADDR, RTM_GETLINK, RTM_GETADDR},
         0,  // the second address dump no longer lists wlan0
         0},
        {"a refused dump is asked again",
         {err_step(ENOBUFS), dgram_step(refused, 0, true), dgram_step(done),
          dgram_step(wlan_addr_done)},
         {RTM_GETLINK, RTM_GETLINK, RTM_GETADDR},
         LINK_WLAN0_ADDR,
         0},
        {"a dump held back by a full buffer still ends in its DONE",
         {err_step(ENOBUFS), dgram_step(busy, 0, true), dgram_step(done),
          dgram_step(wlan_addr_done)},
         {RTM_GETLINK, RTM_GETADDR},
         LINK_WLAN0_ADDR,
         0},
        {"refusals are retried a bounded number of times", six_refusals,
         {RTM_GETLINK, RTM_GETLINK, RTM_GETLINK, RTM_GETLINK, RTM_GETLINK, RTM_GETLINK},
         LINK_WLAN0_ADDR,
         1},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // Each case starts with wlan0's address set, so the final word tells whether an address
        // dump ran to its end without listing it.
        reset_bits(LINK_WLAN0_ADDR);
        script.assign(c.steps.begin(), c.steps.end());
        sent.clear();
        run_thread(netif_monitor, kFakeFd);
        std::vector<uint16_t> types;
        for (const Sent &s : sent) types.push_back(s.type);
        EXPECT_EQ(types, c.requests);
        EXPECT_EQ(diagNetLinkstatus.load(), c.after);
        EXPECT_EQ(cap.count("resync abandoned"), c.abandoned);
    }
}

// Start-up asks before the monitor runs; the monitor carries the dump on.
TEST(NetifMonitor, StartupDumpRequestIsCarriedOnByTheMonitor) {
    reset_bits(0);
    fresh({dgram_step(Datagram().link("wlan0", UP_RUNNING).done()),
           dgram_step(Datagram().addr(RTM_NEWADDR, "wlan0").done())});
    // This request is sent from the test's own thread. The monitor, started later, must recognise
    // the DONE as the end of this link dump and ask for the addresses itself, so the progress of a
    // dump has to outlast the call that began it.
    ASSERT_EQ(netif_request_dump(kFakeFd), 0);
    ASSERT_EQ(sent.size(), 1u);
    run_thread(netif_monitor, kFakeFd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, RTM_GETADDR);
    EXPECT_EQ(diagNetLinkstatus.load(), LINK_WLAN0_UP | LINK_WLAN0_ADDR);
    EXPECT_EQ(netif_request_dump(-1), -1);
}

}  // namespace
