// The non-Wi-Fi conditions of the rule tables, with the Ethernet request,
// the temperature sensor, the power-input lines and the pauses faked through
// link-time wrappers.
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "diag_rules.h"
#include "log_capture.h"

namespace {

std::vector<unsigned> g_pauses;  // seconds asked of sleep()

// The one standing answer __wrap_ioctl gives to SIOCETHTOOL requests. Unlike the queues below it
// is not used up, so it holds until a test assigns another. With a non-zero `error` the speed and
// duplex here are not handed over at all.
struct EthtoolReply {
    int error = 0;  // errno to fail with, 0 = success
    uint16_t speed = 0;
    uint8_t duplex = 0;
};
EthtoolReply g_reply;
// These four are written by __wrap_ioctl and record the request itself, so that a test can check
// what was asked for as well as how the reply was decoded.
int g_ethtool_requests = 0;
std::string g_request_name;
uint32_t g_request_cmd = 0;
int g_request_fd = -1;

// One scripted sensor read. Only rc 0 delivers `millidegrees`; with another rc the caller's
// outputs stay untouched.
struct TempRead {
    int rc;
    int32_t millidegrees;
};
// Taken from the front, one entry per read. A read beyond the end of the script gets -1, so it
// looks like one more failed read, and g_temp_reads still counts it.
std::deque<TempRead> g_temps;
int g_temp_reads = 0;

struct LineRead {
    int fd;  // the line the daemon must ask for
    int rc;
    int value;
};
std::deque<LineRead> g_lines;
std::vector<int> g_line_fds;  // the lines actually asked for

// Plain numbers, not descriptors opened here. They differ from each other so that asking for the
// wrong line or sending the request on the wrong descriptor shows up as a mismatch.
constexpr int kTerminalFd = 41;
constexpr int kBarrelFd = 42;
constexpr int kEthtoolFd = 43;

class Conditions : public ::testing::Test {
protected:
    // The fakes and the daemon's own variables are globals that outlive a test, so both are put
    // back here. The link word, USB words and descriptors are set directly, because no start-up
    // code runs in these tests to fill them.
    void SetUp() override {
        g_pauses.clear();
        g_reply = EthtoolReply{};
        g_ethtool_requests = 0;
        g_request_name.clear();
        g_request_cmd = 0;
        g_request_fd = -1;
        g_temps.clear();
        g_temp_reads = 0;
        g_lines.clear();
        g_line_fds.clear();
        diagNetLinkstatus.store(0);
        usbStatus[0].store(0);
        usbStatus[1].store(0);
        ext_power_terminal_fd = kTerminalFd;
        ext_power_barrel_fd = kBarrelFd;
        fd_ethtool = kEthtoolFd;
    }
};

}  // namespace

extern "C" {
unsigned __real_sleep(unsigned seconds);
// Returns 0, as sleep() does when the whole time has passed, so the retries under test cost no
// real time while their lengths are still recorded.
unsigned __wrap_sleep(unsigned seconds) {
    g_pauses.push_back(seconds);
    return 0;
}

int __real_ioctl(int fd, unsigned long request, ...);
// Catches every ioctl of the wrapped code, so requests other than SIOCETHTOOL go on to the real
// call. The third argument is fetched as a pointer whatever the request is, and must be read
// before it can be forwarded.
int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request != SIOCETHTOOL) return __real_ioctl(fd, request, arg);
    ++g_ethtool_requests;
    auto *ifr = static_cast<ifreq *>(arg);
    // ifr_data points at the caller's own ethtool_cmd: the command is read from it and the reply
    // written back into the same structure.
    auto *cmd = reinterpret_cast<ethtool_cmd *>(ifr->ifr_data);
    g_request_fd = fd;
    g_request_name = ifr->ifr_name;
    g_request_cmd = cmd->cmd;
    if (g_reply.error != 0) {
        // errno has to be set before the -1 is returned, since the expected log text ends in the
        // description of this error.
        errno = g_reply.error;
        return -1;
    }
    // This field is 16 bits wide, which is enough for the largest speed in the cases, 10000.
    cmd->speed = g_reply.speed;
    cmd->duplex = g_reply.duplex;
    return 0;
}

int32_t __wrap_se97b_read_temperature(int32_t *millidegrees, uint8_t *alarm_flags) {
    ++g_temp_reads;
    if (g_temps.empty()) return -1;
    const TempRead r = g_temps.front();
    g_temps.pop_front();
    if (r.rc == 0) {
        *millidegrees = r.millidegrees;
        *alarm_flags = 0;
    }
    return r.rc;
}

// The name is the C++ mangled form of led_gpio_read(int, int *). A change to that function's name
// or parameters changes the symbol, and this wrapper then no longer matches it.
int __wrap__Z13led_gpio_readiPi(int handle, int *value_out) {
    g_line_fds.push_back(handle);
    if (g_lines.empty()) return -1;
    const LineRead r = g_lines.front();
    g_lines.pop_front();
    // A wrong handle fails the test but the scripted reply is still returned. An ASSERT could not
    // be used here, as it needs a function returning void.
    EXPECT_EQ(r.fd, handle);
    if (r.rc == 0) *value_out = r.value;
    return r.rc;
}
}

// ---- Ethernet full duplex --------------------------------------------------

struct DuplexCase {
    const char *name;
    uint16_t speed;
    uint8_t duplex;
    bool half_before;
    // The exact content of the speed field afterwards. It is 0 both for 10 and for a speed that is
    // not recognized; only the log line tells the two apart.
    uint32_t speed_bits;
    bool half_after;
    int result;
    const char *log;  // expected error line, or nullptr
};

// An unknown duplex value leaves the previous mode in force, and that mode also decides the
// result: 7 after half gives 0, 255 after full gives 1. The speed of the same reply is still
// decoded.
const DuplexCase kDuplexCases[] = {
    {"10 full", 10, DUPLEX_FULL, true, 0, false, 1, nullptr},
    {"100 full", 100, DUPLEX_FULL, false, LINK_ETH0_SPEED_100, false, 1, nullptr},
    {"1000 half", 1000, DUPLEX_HALF, false, LINK_ETH0_SPEED_1000, true, 0, nullptr},
    {"10000 full", 10000, DUPLEX_FULL, true, LINK_ETH0_SPEED_10000, false, 1, nullptr},
    {"10 half", 10, DUPLEX_HALF, false, 0, true, 0, nullptr},
    {"2500 unknown speed", 2500, DUPLEX_FULL, false, 0, false, 1, "received unknown speed (2500)"},
    {"unknown duplex keeps half", 100, 7, true, LINK_ETH0_SPEED_100, true, 0,
     "received unknown duplex mode (7)"},
    {"unknown duplex keeps full", 1000, 0xff, false, LINK_ETH0_SPEED_1000, false, 1,
     "received unknown duplex mode (255)"},
};

class EthFullDuplex : public Conditions, public ::testing::WithParamInterface<DuplexCase> {};

TEST_P(EthFullDuplex, DecodesSpeedAndDuplexIntoTheLinkBits) {
    const DuplexCase &c = GetParam();
    // Bits of other writers must survive; stale speed bits must not.
    const uint32_t others = LINK_ETH0_EXIST | LINK_ETH0_UP | LINK_WLAN0_UP | LINK_WLAN0_ADDR;
    // Each case starts with the 10000 speed already stored. For "100 full" the field must then
    // read exactly LINK_ETH0_SPEED_100, which fails if the new bits are merely added to the old
    // ones.
    diagNetLinkstatus.store(others | LINK_ETH0_SPEED_10000 |
                            (c.half_before ? LINK_ETH0_HALF_DUPLEX : 0));
    g_reply = {0, c.speed, c.duplex};
    LogCapture log;

    EXPECT_EQ(c.result, check_eth_full_duplex());

    EXPECT_EQ(1, g_ethtool_requests);
    EXPECT_EQ(kEthtoolFd, g_request_fd);
    EXPECT_EQ("eth0", g_request_name);
    EXPECT_EQ(static_cast<uint32_t>(ETHTOOL_GSET), g_request_cmd);
    const uint32_t word = diagNetLinkstatus.load();
    EXPECT_EQ(c.speed_bits, word & LINK_ETH0_SPEED);
    EXPECT_EQ(c.half_after, (word & LINK_ETH0_HALF_DUPLEX) != 0);
    EXPECT_EQ(others, word & ~(LINK_ETH0_SPEED | LINK_ETH0_HALF_DUPLEX));
    const auto recs = log.records();
    if (c.log == nullptr) {
        EXPECT_TRUE(recs.empty());
    } else {
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ("diag", recs[0].name);
        EXPECT_EQ(c.log, recs[0].message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EthFullDuplex, ::testing::ValuesIn(kDuplexCases),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so "10
                             // full" becomes "10_full". Case names must stay distinct after this
                             // replacement.
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(Conditions, FullDuplexIsFalseWithoutRequestWhenEth0AbsentOrUnlinked) {
    // A good full-duplex reply stands ready, so a result of 0 can only come from the check on the
    // link bits and not from the reply.
    g_reply = {0, 100, DUPLEX_FULL};
    diagNetLinkstatus.store(LINK_ETH0_UP);  // up, but never listed
    EXPECT_EQ(0, check_eth_full_duplex());
    diagNetLinkstatus.store(LINK_ETH0_EXIST);  // listed, no link
    EXPECT_EQ(0, check_eth_full_duplex());
    EXPECT_EQ(0, g_ethtool_requests);
}

// A failed request has no reply to decode: the speed is unknown (bits
// clear), the duplex mode keeps its last value, the LED goes dark.
TEST_F(Conditions, FailedEthtoolRequestDecodesNothing) {
    // Both starting modes are tried because the mode must survive: a check that set or cleared the
    // bit on failure would pass with one of them and fail with the other.
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "was half" : "was full");
        diagNetLinkstatus.store(LINK_ETH0_EXIST | LINK_ETH0_UP | LINK_ETH0_SPEED_1000 |
                                (half ? LINK_ETH0_HALF_DUPLEX : 0));
        g_reply.error = EOPNOTSUPP;
        LogCapture log;
        EXPECT_EQ(0, check_eth_full_duplex());
        const uint32_t word = diagNetLinkstatus.load();
        EXPECT_EQ(0u, word & LINK_ETH0_SPEED);
        EXPECT_EQ(half, (word & LINK_ETH0_HALF_DUPLEX) != 0);
        EXPECT_EQ((std::vector<std::string>{"ioctl(SIOCETHTOOL) error: Operation not supported"}),
                  log.messages());
    }
}

// ---- Link, USB and interface presence --------------------------------------

TEST_F(Conditions, PresenceConditionsReadTheSharedWords) {
    // The two interface columns hold the flag bit itself, not 1, because that is what
    // interface_exist returns. `no_link` is 1 only for a word with eth0 listed and not up.
    struct LinkCase {
        uint32_t word;
        int no_link;
        uint32_t eth0;
        uint32_t wlan0;
    };
    const LinkCase links[] = {
        {0, 0, 0, 0},
        // Created later but never listed at start-up: never exists.
        {LINK_ETH0_UP | LINK_WLAN0_UP | LINK_WLAN0_ADDR, 0, 0, 0},
        {LINK_ETH0_EXIST, 1, LINK_ETH0_EXIST, 0},
        {LINK_ETH0_EXIST | LINK_ETH0_UP | LINK_WLAN0_EXIST, 0, LINK_ETH0_EXIST, LINK_WLAN0_EXIST},
    };
    for (const LinkCase &c : links) {
        SCOPED_TRACE(c.word);
        diagNetLinkstatus.store(c.word);
        EXPECT_EQ(c.no_link, check_eth_no_link());
        EXPECT_EQ(c.eth0, interface_exist("eth0"));
        EXPECT_EQ(c.wlan0, interface_exist("wlan0"));
    }

    struct UsbCase {
        uint32_t value;
        int present;
    };
    // Only the value 1 counts as a stick present; 2 and all bits set do not.
    for (const UsbCase &c : {UsbCase{0, 0}, UsbCase{1, 1}, UsbCase{2, 0}, UsbCase{0xffffffffu, 0}}) {
        SCOPED_TRACE(c.value);
        usbStatus[0].store(c.value);
        // Port 2 gets the opposite state, so a check that reads the other port's word fails: with
        // 0 on port 1, port 2 holds 1.
        usbStatus[1].store(c.value == 1 ? 0 : 1);
        EXPECT_EQ(c.present, check_usb1_present());
        EXPECT_EQ(c.value == 1 ? 0 : 1, check_usb2_present());
    }
}

TEST_F(Conditions, UnknownInterfaceNameIsLoggedAndAbsent) {
    // Both interfaces are marked as existing, so each 0 below is due to the name alone. "wlan"
    // shows that a mere prefix does not match.
    diagNetLinkstatus.store(LINK_ETH0_EXIST | LINK_WLAN0_EXIST);
    LogCapture log;
    EXPECT_EQ(0u, interface_exist("eth1"));
    EXPECT_EQ(0u, interface_exist("wlan"));
    EXPECT_EQ(0u, interface_exist(nullptr));
    EXPECT_EQ((std::vector<std::string>{"interface_exist(eth1) invalid interface name",
                                        "interface_exist(wlan) invalid interface name",
                                        "interface_exist((null)) invalid interface name"}),
              log.messages());
}

// ---- Over-temperature ------------------------------------------------------

TEST_F(Conditions, OverTemperature) {
    struct Case {
        const char *what;
        std::vector<TempRead> reads;
        int result;
        int attempts;
    };
    // The limit is exclusive: 85000 is still fine and 85001 is too hot. Three failed reads count
    // as too hot, and the cool fourth entry of the last case must stay unread.
    const Case cases[] = {
        {"exactly 85 degrees", {{0, 85000}}, 0, 1},
        {"just above", {{0, 85001}}, 1, 1},
        {"below zero", {{0, -40000}}, 0, 1},
        {"read on the third attempt", {{-1, 0}, {-1, 0}, {0, 90000}}, 1, 3},
        {"cool after one failure", {{-1, 0}, {0, 25000}}, 0, 2},
        {"unreadable three times", {{-1, 0}, {-1, 0}, {-1, 0}, {0, 20000}}, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_temps.assign(c.reads.begin(), c.reads.end());
        g_temp_reads = 0;
        g_pauses.clear();
        LogCapture log;
        EXPECT_EQ(c.result, check_over_temperature());
        EXPECT_EQ(c.attempts, g_temp_reads);
        // One one-second pause after every failed read, and only then.
        int failures = 0;
        // Counts failures among the reads actually made. For the third-attempt case that is two,
        // so g_pauses must be {1, 1}; for the unreadable case it is three, as the last failure is
        // followed by a pause too.
        for (int i = 0; i < c.attempts; ++i) failures += c.reads[static_cast<std::size_t>(i)].rc != 0;
        EXPECT_EQ(std::vector<unsigned>(static_cast<std::size_t>(failures), 1u), g_pauses);
        EXPECT_TRUE(log.records().empty());
    }
}

// ---- Under-voltage ---------------------------------------------------------

TEST_F(Conditions, UnderVoltageOnlyWhenBothInputsReadZero) {
    struct Case {
        int terminal;
        int barrel;
        int result;
    };
    for (const Case &c : {Case{0, 0, 1}, Case{0, 1, 0}, Case{1, 0, 0}, Case{1, 1, 0}}) {
        SCOPED_TRACE(std::to_string(c.terminal) + "/" + std::to_string(c.barrel));
        // The wrapper compares each handle with the front entry, so this also fixes the order:
        // terminal first, then barrel.
        g_lines = {{kTerminalFd, 0, c.terminal}, {kBarrelFd, 0, c.barrel}};
        g_line_fds.clear();
        EXPECT_EQ(c.result, check_under_voltage());
        EXPECT_TRUE(g_pauses.empty());
    }
}

TEST_F(Conditions, UnreadablePowerInputsCountAsUnderVoltage) {
    struct Case {
        const char *what;
        std::vector<LineRead> reads;
        int result;
        std::vector<int> fds_asked;
        int failures;
    };
    // A failed read abandons the whole attempt. When the terminal fails, the barrel is not asked
    // at all; when the barrel fails, the terminal is read again, giving 41, 42, 41, 42 with one
    // pause between the pairs. After three failed attempts the answer is 1, the same as for two
    // inputs reading zero.
    const Case cases[] = {
        {"terminal unreadable three times",
         {{kTerminalFd, -1, 0}, {kTerminalFd, -1, 0}, {kTerminalFd, -1, 0}},
         1,
         {kTerminalFd, kTerminalFd, kTerminalFd},
         3},
        {"barrel unreadable once, then both fine",
         {{kTerminalFd, 0, 1}, {kBarrelFd, -1, 0}, {kTerminalFd, 0, 1}, {kBarrelFd, 0, 0}},
         0,
         {kTerminalFd, kBarrelFd, kTerminalFd, kBarrelFd},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_lines.assign(c.reads.begin(), c.reads.end());
        g_line_fds.clear();
        g_pauses.clear();
        LogCapture log;
        EXPECT_EQ(c.result, check_under_voltage());
        EXPECT_EQ(c.fds_asked, g_line_fds);
        EXPECT_EQ(std::vector<unsigned>(static_cast<std::size_t>(c.failures), 1u), g_pauses);
        // One record is expected per failed read, with the same text whichever of the two inputs
        // failed. The temperature check, by contrast, must log nothing.
        EXPECT_EQ(c.failures, log.count("failed to read terminal_under_volt pio"));
    }
}
