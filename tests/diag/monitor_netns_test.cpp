// The route monitor against the real kernel, in a private network namespace
// of the test thread: veth pairs stand in for eth0 and wlan0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "diag_monitor.h"
#include "diag_monitor_internal.h"
#include "diag_rules.h"
#include "log_capture.h"

namespace {

bool sh(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// A fresh namespace for every test; the shells the test runs are children
// of this thread and share it.
bool fresh_netns() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return sh("ip link set lo up");
}

// Waits for the route monitor, which runs on its own, to reach a state.
bool wait_bits(uint32_t mask, uint32_t want) {
    for (int i = 0; i < 1000; ++i) {
        if ((diagNetLinkstatus.load() & mask) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Monitor {
    int sock = -1;
    pthread_t thread{};
    bool running = false;

    void start() {
        running = pthread_create(&thread, nullptr, netif_monitor, &sock) == 0;
    }
    ~Monitor() {
        // The monitor blocks in its receive for ever and ends only on a
        // failed receive. Give the socket a short receive time-out and
        // interrupt the receive: the monitor retries it, the retry times
        // out, and the monitor ends by itself. (Cancelling the thread
        // instead unwinds past the sanitizers' stack bookkeeping.)
        if (running) {
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: the receive fails with EINTR
            timeval tv{0, 20000};
            setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            pthread_kill(thread, SIGUSR1);
            pthread_join(thread, nullptr);
        }
        if (sock >= 0) close(sock);
    }
};

constexpr uint32_t kWlanBits = LINK_WLAN0_UP | LINK_WLAN0_ADDR;
constexpr uint32_t kEthBits = LINK_ETH0_UP | LINK_ETH0_ADDR;

class NetnsMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fresh_netns()) GTEST_SKIP() << "no private network namespace";
        if (!sh("ip link add wlan0 type veth peer name wpeer 2>/dev/null"))
            GTEST_SKIP() << "no veth links";
    }
};

// A daemon started while Wi-Fi is up and addressed learns it from the
// start-up dump, without any notification.
TEST_F(NetnsMonitor, StartupDumpLearnsLinksAndAddressesAlreadyThere) {
    ASSERT_TRUE(sh("ip link set wpeer up && ip link set wlan0 up && "
                   "ip addr add 192.0.2.7/24 dev wlan0"));
    ASSERT_TRUE(sh("ip link add eth0 type veth peer name epeer && ip link set eth0 up && "
                   "ip addr add 198.51.100.3/24 dev eth0"));  // no carrier: epeer is down
    diagNetLinkstatus.store(LINK_ETH0_UP);
    Monitor m;
    m.sock = init_netif_sock();
    ASSERT_GE(m.sock, 0);
    ASSERT_EQ(netif_request_dump(m.sock), 0);
    m.start();
    EXPECT_TRUE(wait_bits(kWlanBits | kEthBits, kWlanBits | LINK_ETH0_ADDR))
        << std::hex << diagNetLinkstatus.load();
    // And the notifications go on being taken.
    ASSERT_TRUE(sh("ip addr del 192.0.2.7/24 dev wlan0"));
    EXPECT_TRUE(wait_bits(kWlanBits, LINK_WLAN0_UP));
}

// A burst larger than the 1024-byte buffer while the monitor cannot read:
// the kernel drops notifications and reports ENOBUFS. The last changes
// (wlan0 down, its address gone) are among the dropped ones; only the
// resync can tell the monitor.
TEST_F(NetnsMonitor, OverrunIsFollowedByTheTruth) {
    ASSERT_TRUE(sh("ip link set wpeer up && ip link set wlan0 up && "
                   "ip addr add 192.0.2.7/24 dev wlan0"));
    diagNetLinkstatus.store(kWlanBits);
    LogCapture cap;
    Monitor m;
    m.sock = init_netif_sock();
    ASSERT_GE(m.sock, 0);
    std::string batch;
    for (int i = 0; i < 30; ++i) batch += "link set wlan0 down\nlink set wlan0 up\n";
    batch += "addr del 192.0.2.7/24 dev wlan0\nlink set wlan0 down\n";
    FILE *f = popen("ip -batch -", "w");
    ASSERT_NE(f, nullptr);
    fputs(batch.c_str(), f);
    ASSERT_EQ(pclose(f), 0);
    m.start();
    EXPECT_TRUE(wait_bits(kWlanBits, 0)) << std::hex << diagNetLinkstatus.load();
    EXPECT_GE(cap.count("events lost"), 1);
    EXPECT_EQ(cap.count("recvdmsg() failed"), 0);
    // The monitor lives on.
    ASSERT_TRUE(sh("ip link set wlan0 up && ip addr add 192.0.2.8/24 dev wlan0"));
    EXPECT_TRUE(wait_bits(kWlanBits, kWlanBits));
}

// Only the kernel's datagrams count: another netlink socket may send to
// the monitor's port id.
TEST_F(NetnsMonitor, DatagramFromAnotherProcessIsIgnored) {
    diagNetLinkstatus.store(0);
    Monitor m;
    m.sock = init_netif_sock();
    ASSERT_GE(m.sock, 0);
    m.start();
    int other = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(other, 0);
    struct {
        nlmsghdr h;
        ifinfomsg ifi;
        rtattr rta;
        char name[8];
    } fake{};
    fake.h.nlmsg_len = sizeof fake;
    fake.h.nlmsg_type = RTM_NEWLINK;
    fake.ifi.ifi_flags = IFF_UP | IFF_RUNNING;
    fake.rta.rta_len = RTA_LENGTH(6);
    fake.rta.rta_type = IFLA_IFNAME;
    std::memcpy(fake.name, "wlan0", 6);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(sendto(other, &fake, sizeof fake, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof fake));
    close(other);
    // A real change after the fake: once it shows, the fake has been read.
    ASSERT_TRUE(sh("ip link set wpeer up && ip link set wlan0 up && "
                   "ip addr add 192.0.2.9/24 dev wlan0 && ip link set wlan0 down"));
    EXPECT_TRUE(wait_bits(kWlanBits, LINK_WLAN0_ADDR)) << std::hex << diagNetLinkstatus.load();
}

}  // namespace
