// Start-up order and its failure exits, and the start-up probes (USB ports,
// interfaces, Ethernet link), with the shell runner, the pauses and the
// system calls of start-up faked through link-time wrappers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "diag.h"
#include "diag_internal.h"
#include "diag_monitor.h"
#include "diag_rules.h"
#include "diag_led_gpio.h"
#include "log_capture.h"

namespace {

// ---- Fake shell runner -------------------------------------------------------

struct Reply {
    // Handed back to the caller as it stands. The tests use 0 for a command that ran and -1 for a
    // runner that failed.
    int rc;
    std::string text;  // output lines as the command prints them
};
// Scripted answers, taken from the front, one per run. Once the queue is empty a run fails with -1
// and no output, so a probe that runs more often than the test planned sees a failure and not an
// old answer.
std::deque<Reply> g_replies;
struct RunnerCall {
    std::string command;
    int capacity;
};
std::vector<RunnerCall> g_runs;
// Seconds passed to each sleep. Nothing really waits, so the retry tests run at once and can still
// check how long the pauses would have been.
std::vector<unsigned> g_pauses;

// ---- Start-up calls, in order ----------------------------------------------

std::vector<std::string> g_calls;
// Link-time wrapping reaches the callers in the whole test binary, so without this switch the
// wrapped system calls would be faked for code outside the fixture too. The fakes of the runner,
// sleep and the board's start-up calls don't look at it.
bool g_fake_syscalls = false;  // the system-call wrappers only fake inside a test

// What each faked step returns. The defaults let start-up succeed, and the descriptors 11 to 15
// all differ, so a descriptor stored in the wrong global shows up in the test.
struct Outcomes {
    int terminal_fd = 11;
    int barrel_fd = 12;
    int led_init = 0;
    int sigaction = 0;
    int timer_create = 0;
    int timer_settime = 0;
    int hotplug = 13;
    int netif = 14;
    int dump = 0;
    int socket = 15;
};
Outcomes g_out;

// Copies of what start-up passed in, taken because the caller's structures may be gone once it
// returns. The kept action also lets a test call the installed handler directly.
struct sigaction g_action;
int g_action_signo = 0;
struct sigevent g_event;
// CLOCK_REALTIME is 0 on Linux and 0 is also the expected arming flag, so both records start at
// -1. Otherwise a call that was not made would look like a correct one.
clockid_t g_clock = -1;
struct itimerspec g_arm;
int g_arm_flags = -1;
// A made-up handle that reaches no real timer call. The same value must appear in the logged
// message when arming fails, as "tid 0x5a17".
timer_t const kFakeTimer = reinterpret_cast<timer_t>(static_cast<uintptr_t>(0x5a17));

// A thread that start-up asked for. The body is recorded but not run, and the two flags hold the
// creator's signal mask at that moment, which a real thread would inherit.
struct ThreadStart {
    void *(*body)(void *);
    void *arg;
    bool alarm_blocked;
    bool rtmax_blocked;
};
std::vector<ThreadStart> g_threads;

// All the wrappers write to this one list, so a single comparison checks the order across
// hardware, timer, sockets, threads and commands.
void call(const std::string &what) { g_calls.push_back(what); }

// Compared character for character with the command the probe runs. In grep a dot matches any
// character, so an entry such as "1-1:1.0" matches "1-1.1.0", and cut keeps what stands before the
// colon: "1-1".
const char *const kUsb1 = "ls /sys/bus/usb/devices | grep 1-1.1.0 | cut -d ':' -f1 | sed -e 's/^[ \t]*//'";
const char *const kUsb2 = "ls /sys/bus/usb/devices | grep 1-2.1.0 | cut -d ':' -f1 | sed -e 's/^[ \t]*//'";
// From a line such as "Link detected: yes", cut takes the part after the colon, " yes", and sed
// strips the leading blank, which leaves "yes".
const char *const kLink = "ethtool eth0 | grep detected | cut -d ':' -f2 | sed -e 's/^[ \t]*//'";
// grep matches the name anywhere in a line, so asking for eth0 can also print "veth0ab". The probe
// therefore has to compare the name itself, which the interface cases check.
std::string ifconfig(const char *name) {
    return std::string("ifconfig | grep ") + name + " | cut -d ' ' -f1 | sed -e 's/^[ \t]*//'";
}

class Startup : public ::testing::Test {
protected:
    // Resets the fakes and also the daemon's own globals, which outlive a test in the same
    // process. The failure test calls this again for each case, so it must stay safe to run
    // repeatedly.
    void SetUp() override {
        g_replies.clear();
        g_runs.clear();
        g_pauses.clear();
        g_calls.clear();
        g_threads.clear();
        g_out = Outcomes{};
        std::memset(&g_action, 0, sizeof g_action);
        std::memset(&g_event, 0, sizeof g_event);
        std::memset(&g_arm, 0, sizeof g_arm);
        g_action_signo = 0;
        g_clock = -1;
        g_arm_flags = -1;
        diagNetLinkstatus.store(0);
        usbStatus[0].store(0);
        usbStatus[1].store(0);
        wifi_check_enabled.store(0);
        ext_power_terminal_fd = ext_power_barrel_fd = -1;
        hotplug_sock = netif_sock = fd_ethtool = -1;
        g_fake_syscalls = true;
    }
    void TearDown() override { g_fake_syscalls = false; }

    // Drops the buffer sizes so that a pass can be compared with a plain list of expected
    // commands.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const RunnerCall &r : g_runs) out.push_back(r.command);
        return out;
    }
};

}  // namespace

extern "C" {
// The name is the wrap prefix plus the C++ mangled name of the real function, whose tail encodes
// the parameters (const char *, char *, int). If the real signature changes, its mangled name
// changes too and this wrapper no longer stands in for it.
int __wrap__Z21exec_system_cmd_printPKcPci(const char *command, char *output, int capacity) {
    g_runs.push_back({command, capacity});
    call(std::string("run ") + command);
    Reply r = g_replies.empty() ? Reply{-1, ""} : g_replies.front();
    if (!g_replies.empty()) g_replies.pop_front();
    // Pack like the runner: each line and its NUL while it fits.
    char *pos = output;
    int remaining = capacity;
    // A command that prints nothing must still leave a valid empty string, because the loop below
    // then writes nothing.
    output[0] = '\0';
    std::size_t start = 0;
    while (start < r.text.size()) {
        std::size_t end = r.text.find('\n', start);
        // The newline stays part of the line. A last line without one runs to the end of the text.
        end = end == std::string::npos ? r.text.size() : end + 1;
        const int len = static_cast<int>(end - start);
        // Equality also stops the copy, because the NUL needs a byte: with 32 bytes left, a line
        // of 31 fits and one of 32 does not. That line and those after it are dropped.
        if (len >= remaining) break;
        std::memcpy(pos, r.text.data() + start, static_cast<std::size_t>(len));
        pos[len] = '\0';
        // The next line starts after the NUL, so the buffer holds strings back to back. For
        // "eth0\n" and a capacity of 128, five characters and a NUL are written, pos moves on by 6
        // and 122 bytes remain.
        pos += len + 1;
        remaining -= len + 1;
        start = end;
    }
    return r.rc;
}

unsigned __wrap_sleep(unsigned seconds) {
    g_pauses.push_back(seconds);
    call("sleep");
    // Zero means that no seconds were left unslept, as after a full sleep.
    return 0;
}

void __wrap_I2cInit(void) { call("I2cInit"); }
void __wrap_se97b_init(void) { call("se97b_init"); }
void __wrap_max7325_Init(void) { call("max7325_Init"); }

int __wrap__Z16power_input_openi(int input) {
    call("power_input_open(" + std::to_string(input) + ")");
    return input == POWER_INPUT_TERMINAL ? g_out.terminal_fd : g_out.barrel_fd;
}
int __wrap__Z8led_initv() {
    call("led_init");
    return g_out.led_init;
}
void __wrap__Z11led_bar_seti(int level) { call("led_bar_set(" + std::to_string(level) + ")"); }

int __real_sigaction(int, const struct sigaction *, struct sigaction *);
int __wrap_sigaction(int signo, const struct sigaction *act, struct sigaction *old) {
    if (!g_fake_syscalls) return __real_sigaction(signo, act, old);
    call("sigaction");
    // The signal number and action are kept for the test. In the fake, nothing is installed and
    // the old action is not filled in.
    g_action_signo = signo;
    if (act != nullptr) g_action = *act;
    return g_out.sigaction;
}

int __real_timer_create(clockid_t, struct sigevent *, timer_t *);
int __wrap_timer_create(clockid_t clock, struct sigevent *event, timer_t *id) {
    if (!g_fake_syscalls) return __real_timer_create(clock, event, id);
    call("timer_create");
    g_clock = clock;
    g_event = *event;
    // As with the real call, the caller gets a timer id only on success.
    if (g_out.timer_create == 0) *id = kFakeTimer;
    return g_out.timer_create;
}

int __real_timer_settime(timer_t, int, const struct itimerspec *, struct itimerspec *);
int __wrap_timer_settime(timer_t id, int flags, const struct itimerspec *value,
                         struct itimerspec *old) {
    if (!g_fake_syscalls) return __real_timer_settime(id, flags, value, old);
    call("timer_settime");
    // Start-up must arm the very timer it has just created, not some other or unset id.
    EXPECT_EQ(kFakeTimer, id);
    g_arm_flags = flags;
    g_arm = *value;
    return g_out.timer_settime;
}

int __wrap__Z17init_hotplug_sockv() {
    call("init_hotplug_sock");
    return g_out.hotplug;
}
int __wrap__Z15init_netif_sockv() {
    call("init_netif_sock");
    return g_out.netif;
}

int __wrap__Z18netif_request_dumpi(int sock) {
    // The descriptor goes into the recorded step, so the expected "netif_request_dump(14)" also
    // proves that the request uses the socket that init_netif_sock returned.
    call("netif_request_dump(" + std::to_string(sock) + ")");
    return g_out.dump;
}

// Whether a signal mask here can hold SIGRTMAX at all: qemu-arm carries
// neither of the last two real-time signals and drops them from a mask.
static bool RtmaxMaskable() {
    sigset_t rtmax, old, now;
    sigemptyset(&rtmax);
    sigaddset(&rtmax, SIGRTMAX);
    // Blocks the signal, reads the mask back and then restores the old one, so asking the question
    // leaves the thread's mask as it was. With a null set, pthread_sigmask just reports the
    // current mask.
    pthread_sigmask(SIG_BLOCK, &rtmax, &old);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sigismember(&now, SIGRTMAX) == 1;
}

int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                          void *(*body)(void *), void *arg) {
    if (!g_fake_syscalls) return __real_pthread_create(thread, attr, body, arg);
    sigset_t now;
    // A new thread inherits its creator's mask, so the mask in force here is the one the thread
    // would start with. Blocking the signals after the create call would be too late and would be
    // recorded as unblocked.
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    g_threads.push_back({body, arg, sigismember(&now, SIGALRM) == 1,
                         sigismember(&now, SIGRTMAX) == 1});
    // An unknown body is recorded as "thread ?", which matches no expected step and so fails the
    // order check.
    call(body == usb_monitor           ? "thread usb_monitor"
         : body == netif_monitor      ? "thread netif_monitor"
         : body == temperature_reader ? "thread temperature_reader"
                                      : "thread ?");
    return 0;
}

int __real_socket(int, int, int);
int __wrap_socket(int domain, int type, int protocol) {
    if (!g_fake_syscalls) return __real_socket(domain, type, protocol);
    // The arguments are written as decimal numbers, so the expected step pins the type flags too,
    // including close-on-exec.
    call("socket(" + std::to_string(domain) + "," + std::to_string(type) + "," +
         std::to_string(protocol) + ")");
    return g_out.socket;
}
}

// ---- USB port probe ----------------------------------------------------------

TEST_F(Startup, UsbPortProbe) {
    struct Case {
        const char *what;
        int port;
        std::vector<Reply> replies;
        uint32_t result;
        int runs;
        int pauses;
        int failures_logged;
    };
    // Empty output counts as an answer, while unexpected text or a runner failure leads to a pause
    // and another try, up to three. Only runner failures are logged. In the last case the fourth
    // reply would report a device, so a result of 0 with three runs proves that the probe stops at
    // its limit.
    const Case cases[] = {
        {"empty output: no device at once", 1, {{0, ""}}, 0, 1, 0, 0},
        {"port 1 answers 1-1", 1, {{0, "1-1\n"}}, 1, 1, 0, 0},
        {"port 2 answers 1-2", 2, {{0, "1-2\n"}}, 1, 1, 0, 0},
        {"port 1 answering 1-2 is unexpected", 1,
         {{0, "1-2\n"}, {0, "1-2\n"}, {0, "1-2\n"}}, 0, 3, 3, 0},
        {"unexpected, then empty", 2, {{0, "junk\n"}, {0, ""}}, 0, 2, 1, 0},
        {"runner fails, then device", 1, {{-1, ""}, {0, "1-1\n"}}, 1, 2, 1, 1},
        {"runner fails three times", 2, {{-1, ""}, {-1, ""}, {-1, ""}, {0, "1-2\n"}}, 0, 3, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole queue, so answers left over from the case before can't leak into this
        // one.
        g_replies.assign(c.replies.begin(), c.replies.end());
        g_runs.clear();
        g_pauses.clear();
        LogCapture log;
        EXPECT_EQ(c.result, usb_port_probe(c.port));
        ASSERT_EQ(static_cast<std::size_t>(c.runs), g_runs.size());
        const char *command = c.port == 1 ? kUsb1 : kUsb2;
        for (const RunnerCall &r : g_runs) {
            EXPECT_EQ(command, r.command);
            EXPECT_EQ(32, r.capacity);
        }
        // Builds the expected list as that many pauses of one second each: for 3 it is {1, 1, 1},
        // for 0 it is empty.
        EXPECT_EQ(std::vector<unsigned>(static_cast<std::size_t>(c.pauses), 1u), g_pauses);
        EXPECT_EQ(c.failures_logged,
                  log.count(std::string("exec_system_cmd_print(") + command + ") failed"));
    }
}

// ---- Ethernet link probe -----------------------------------------------------

TEST_F(Startup, EthLinkProbe) {
    struct Case {
        const char *what;
        uint32_t before;
        std::vector<Reply> replies;
        bool up;
        int runs;
        int pauses;  // one after every failed attempt, none after an answer
        int failures_logged;
    };
    // Unlike the USB probe, empty output is no answer here and is tried again. The match is exact,
    // so "Yes" counts as neither yes nor no. After three attempts without an answer the link bit
    // is cleared even if it was set before.
    const Case cases[] = {
        {"yes", 0, {{0, "yes\n"}}, true, 1, 0, 0},
        {"no", LINK_ETH0_UP, {{0, "no\n"}}, false, 1, 0, 0},
        {"empty then yes", 0, {{0, ""}, {0, "yes\n"}}, true, 2, 1, 0},
        {"never yes or no clears the bit", LINK_ETH0_UP,
         {{0, "maybe\n"}, {0, "\n"}, {0, "Yes\n"}, {0, "yes\n"}}, false, 3, 3, 0},
        {"runner fails three times", LINK_ETH0_UP, {{-1, ""}, {-1, ""}, {-1, ""}}, false, 3, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Bits that belong to other facts. They must come through unchanged whether the probe sets
        // or clears its own bit.
        const uint32_t others = LINK_ETH0_EXIST | LINK_WLAN0_UP;
        diagNetLinkstatus.store(others | c.before);
        g_replies.assign(c.replies.begin(), c.replies.end());
        g_runs.clear();
        g_pauses.clear();
        LogCapture log;
        eth_link_probe();
        EXPECT_EQ(others | (c.up ? LINK_ETH0_UP : 0), diagNetLinkstatus.load());
        ASSERT_EQ(static_cast<std::size_t>(c.runs), g_runs.size());
        for (const RunnerCall &r : g_runs) {
            EXPECT_EQ(kLink, r.command);
            EXPECT_EQ(128, r.capacity);
        }
        EXPECT_EQ(std::vector<unsigned>(static_cast<std::size_t>(c.pauses), 1u), g_pauses);
        EXPECT_EQ(c.failures_logged,
                  log.count(std::string("system_cmd_print(") + kLink + ") failed"));
    }
}

// ---- Interface probe ---------------------------------------------------------

TEST_F(Startup, InterfaceProbe) {
    struct Case {
        const char *what;
        const char *name;
        std::vector<Reply> replies;
        int result;
        int runs;
    };
    // A name counts when the output is that name, with at most one colon after it: "eth0" and
    // "eth0:" match, "eth0:1:" and "wlan01:" don't. Any run that succeeds settles the question,
    // even with a wrong name, so only a runner failure leads to another try.
    const Case cases[] = {
        {"listed", "eth0", {{0, "eth0\n"}}, 1, 1},
        {"not listed: nothing printed, no retry", "wlan0", {{0, ""}}, 0, 1},
        {"another name matched the grep: no retry", "eth0", {{0, "veth0ab\n"}, {0, "eth0\n"}}, 0, 1},
        {"net-tools lists the name with a colon", "eth0", {{0, "eth0:\n"}}, 1, 1},
        {"an alias of it is another interface", "eth0", {{0, "eth0:1:\n"}}, 0, 1},
        {"a longer name with a colon", "wlan0", {{0, "wlan01:\n"}}, 0, 1},
        {"the name with something else after it", "wlan0", {{0, "wlan0:x\n"}}, 0, 1},
        {"runner fails once", "wlan0", {{-1, ""}, {0, "wlan0\n"}}, 1, 2},
        {"runner fails three times", "wlan0", {{-1, ""}, {-1, ""}, {-1, ""}, {0, "wlan0\n"}}, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_replies.assign(c.replies.begin(), c.replies.end());
        g_runs.clear();
        g_pauses.clear();
        LogCapture log;
        EXPECT_EQ(c.result, interface_probe(c.name));
        ASSERT_EQ(static_cast<std::size_t>(c.runs), g_runs.size());
        int failed = 0;
        for (std::size_t i = 0; i < g_runs.size(); ++i) {
            EXPECT_EQ(ifconfig(c.name), g_runs[i].command);
            EXPECT_EQ(128, g_runs[i].capacity);
            // Counts the failed replies among the runs really made; each must have brought one
            // pause and one log message. For "runner fails once" the replies are -1 and 0, so
            // failed is 1 after two runs.
            failed += c.replies[i].rc != 0;
        }
        EXPECT_EQ(std::vector<unsigned>(static_cast<std::size_t>(failed), 1u), g_pauses);
        EXPECT_EQ(failed, log.count("exec_system_cmd_print(" + ifconfig(c.name) + ") failed"));
    }
    // A null name must give "absent" before any command is built or run.
    g_runs.clear();
    EXPECT_EQ(0, interface_probe(nullptr));
    EXPECT_TRUE(g_runs.empty());
}

// ---- Start-up probes tried again on later passes ------------------------------

// A probe whose runner failed on all three attempts at start-up is tried
// once per pass until it answers once; one that answered is never run again.
TEST_F(Startup, ProbesWithoutAnswerAreTriedAgainOnLaterPasses) {
    struct Case {
        const char *what;
        std::vector<Reply> startup;             // eth0, wlan0, then the link probe
        std::vector<std::vector<Reply>> passes;  // each pass's runs
        std::vector<std::vector<std::string>> ran;
        uint32_t bits;                          // interface and link bits at the end
    };
    const Reply fail{-1, ""};
    // In the first case eth0 is still unknown after start-up, so the link probe has not run
    // either. The second pass gets "eth0:" and goes on to the link probe in the same pass, and the
    // third pass runs nothing.
    const Case cases[] = {
        {"eth0 probe past its limit three times, answers on the second pass",
         {fail, fail, fail, {0, "wlan0\n"}},
         {{fail}, {{0, "eth0:\n"}, {0, "yes\n"}}, {}},
         {{ifconfig("eth0")}, {ifconfig("eth0"), kLink}, {}},
         LINK_ETH0_EXIST | LINK_WLAN0_EXIST | LINK_ETH0_UP},
        {"wlan0 probe failing, then not listed: absent, not asked again",
         {{0, "eth0\n"}, fail, fail, fail, {0, "no\n"}},
         {{{0, ""}}, {}},
         {{ifconfig("wlan0")}, {}},
         LINK_ETH0_EXIST},
        {"link probe without answer three times, then yes",
         {{0, "eth0\n"}, {0, "wlan0\n"}, fail, {0, "maybe\n"}, fail},
         {{fail}, {{0, "yes\n"}}, {}},
         {{kLink}, {kLink}, {}},
         LINK_ETH0_EXIST | LINK_WLAN0_EXIST | LINK_ETH0_UP},
        {"answers at start-up: nothing run on later passes",
         {{0, "eth0\n"}, {0, ""}, {0, "no\n"}},
         {{}, {}},
         {{}, {}},
         LINK_ETH0_EXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        diagNetLinkstatus.store(0);
        g_replies = {{0, ""}, {0, ""}};  // the USB ports
        g_replies.insert(g_replies.end(), c.startup.begin(), c.startup.end());
        LogCapture log;
        ASSERT_EQ(0, diag_startup());
        // An empty queue shows that start-up made at least as many runs as were scripted, so a
        // failing probe did use up its three attempts.
        EXPECT_TRUE(g_replies.empty());
        for (std::size_t pass = 0; pass < c.passes.size(); ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass + 1));
            g_replies.assign(c.passes[pass].begin(), c.passes[pass].end());
            g_runs.clear();
            g_pauses.clear();
            startup_probes_retry();
            EXPECT_EQ(c.ran[pass], commands());
            EXPECT_TRUE(g_pauses.empty()) << "a later pass pauses for a probe";
        }
        EXPECT_EQ(c.bits, diagNetLinkstatus.load());
    }
}

// ---- Start-up ----------------------------------------------------------------

namespace {

// The full sequence that several tests share. The link command must stay last, because the test
// without eth0 drops the final entry, and the numbers in the steps follow the default outcomes.
const std::vector<std::string> kFullStartup = {
    "I2cInit",
    "se97b_init",
    "max7325_Init",
    "power_input_open(1)",
    "power_input_open(0)",
    "led_init",
    "led_bar_set(0)",
    "sigaction",
    "timer_create",
    "timer_settime",
    // Listening before the probes: a stick plugged while they run is not lost.
    "init_hotplug_sock",
    std::string("run ") + kUsb1,
    std::string("run ") + kUsb2,
    "thread usb_monitor",
    "init_netif_sock",
    "netif_request_dump(14)",
    "thread netif_monitor",
    "thread temperature_reader",
    // Close-on-exec: the commands the daemon runs must not hold it.
    "socket(" + std::to_string(AF_INET) + "," + std::to_string(SOCK_DGRAM | SOCK_CLOEXEC) + ",0)",
    "run " + ifconfig("eth0"),
    "run " + ifconfig("wlan0"),
    std::string("run ") + kLink,
};

// Turns a step's text into its position. An unknown text marks the test as failed, and the 0
// returned then just lets the caller carry on.
std::size_t index_of(const std::string &call) {
    for (std::size_t i = 0; i < kFullStartup.size(); ++i)
        if (kFullStartup[i] == call) return i;
    ADD_FAILURE() << "no start-up step " << call;
    return 0;
}

}  // namespace

TEST_F(Startup, RunsEveryStepInOrder) {
    // Answers in the order the commands run: USB port 1, USB port 2, eth0, wlan0, Ethernet link.
    g_replies = {{0, "1-1\n"}, {0, ""}, {0, "eth0\n"}, {0, "wlan0\n"}, {0, "yes\n"}};
    LogCapture log;
    ASSERT_EQ(0, diag_startup());
    EXPECT_EQ(kFullStartup, g_calls);
    EXPECT_TRUE(log.records().empty());

    EXPECT_EQ(11, ext_power_terminal_fd);
    EXPECT_EQ(12, ext_power_barrel_fd);
    EXPECT_EQ(13, hotplug_sock);
    EXPECT_EQ(14, netif_sock);
    EXPECT_EQ(15, fd_ethtool);
    EXPECT_EQ(1u, usbStatus[0].load());
    EXPECT_EQ(0u, usbStatus[1].load());
    EXPECT_EQ(LINK_ETH0_EXIST | LINK_WLAN0_EXIST | LINK_ETH0_UP, diagNetLinkstatus.load());

    // The gate: SIGRTMAX with SA_SIGINFO, a realtime-clock timer that
    // signals it with the gate byte's address, armed once for 5 s.
    EXPECT_EQ(SIGRTMAX, g_action_signo);
    EXPECT_TRUE(g_action.sa_flags & SA_SIGINFO);
    EXPECT_EQ(CLOCK_REALTIME, g_clock);
    EXPECT_EQ(SIGEV_SIGNAL, g_event.sigev_notify);
    EXPECT_EQ(SIGRTMAX, g_event.sigev_signo);
    // The timer carries the address of the gate byte, so the handler can open the gate through the
    // signal's own data.
    EXPECT_EQ(static_cast<void *>(&wifi_check_enabled), g_event.sigev_value.sival_ptr);
    EXPECT_EQ(0, g_arm_flags);
    EXPECT_EQ(5, g_arm.it_value.tv_sec);
    EXPECT_EQ(0, g_arm.it_value.tv_nsec);
    // A zero interval makes the timer fire once and not repeat.
    EXPECT_EQ(0, g_arm.it_interval.tv_sec);
    EXPECT_EQ(0, g_arm.it_interval.tv_nsec);

    // A SIGRTMAX sent by another process (kill carries no pointer, sigqueue
    // any pointer) leaves the gate shut and the daemon alive.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_code = SI_USER;
    g_action.sa_sigaction(SIGRTMAX, &info, nullptr);
    info.si_code = SI_QUEUE;
    // This time the pointer is the right one, so the gate can stay shut only because the handler
    // looks at where the signal came from, not just at the pointer.
    info.si_value = g_event.sigev_value;
    g_action.sa_sigaction(SIGRTMAX, &info, nullptr);
    EXPECT_EQ(0, wifi_check_enabled.load());

    // The handler opens the gate through the pointer the timer carries.
    info.si_code = SI_TIMER;
    g_action.sa_sigaction(SIGRTMAX, &info, nullptr);
    EXPECT_EQ(1, wifi_check_enabled.load());

    // Both monitors get their socket's address and, like the temperature
    // reader, start with both timer signals blocked; the main thread's mask
    // is given back.
    ASSERT_EQ(3u, g_threads.size());
    EXPECT_EQ(static_cast<void *>(&hotplug_sock), g_threads[0].arg);
    EXPECT_EQ(static_cast<void *>(&netif_sock), g_threads[1].arg);
    for (const ThreadStart &t : g_threads) {
        EXPECT_TRUE(t.alarm_blocked);
        if (RtmaxMaskable()) {
            EXPECT_TRUE(t.rtmax_blocked);
        }
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    // If SIGRTMAX stayed blocked in the main thread as well as in the other threads, the timer's
    // signal would stay pending and the gate would not open.
    EXPECT_EQ(0, sigismember(&now, SIGRTMAX));
}

TEST_F(Startup, FailedDumpRequestDoesNotStopStartUp) {
    g_out.dump = -1;
    // eth0 is listed so that the link probe runs too; without it the recorded steps would be one
    // short of the full sequence.
    g_replies = {{0, ""}, {0, ""}, {0, "eth0\n"}, {0, ""}, {0, "no\n"}};
    EXPECT_EQ(0, diag_startup());
    EXPECT_EQ(kFullStartup, g_calls);
}

TEST_F(Startup, EthernetLinkIsNotProbedWithoutEth0) {
    // The third answer is empty, so eth0 is absent. No fifth answer is needed, as the link command
    // must not run.
    g_replies = {{0, ""}, {0, ""}, {0, ""}, {0, "wlan0\n"}};
    ASSERT_EQ(0, diag_startup());
    EXPECT_EQ(std::vector<std::string>(kFullStartup.begin(), kFullStartup.end() - 1), g_calls);
    EXPECT_EQ(LINK_WLAN0_EXIST, diagNetLinkstatus.load());
}

TEST_F(Startup, FailuresEndStartUpWithTheirStatusAndMessage) {
    struct Case {
        const char *failing_step;
        void (*arrange)(Outcomes &);
        int status;
        const char *message;  // prefix of the one logged line
    };
    // Each step text must equal an entry of the full sequence. The socket step is written out in
    // numbers: AF_INET is 2, and SOCK_DGRAM with SOCK_CLOEXEC is 2 + 524288 = 524290. A failing
    // sigaction ends with -1, the other failures with 1.
    const Case cases[] = {
        {"power_input_open(1)", [](Outcomes &o) { o.terminal_fd = -1; }, 1,
         "fail to initialize external power terminal gpio"},
        {"power_input_open(0)", [](Outcomes &o) { o.barrel_fd = -1; }, 1,
         "fail to initialize external power barrel gpio"},
        {"led_init", [](Outcomes &o) { o.led_init = -1; }, 1, "fail to initialize LED"},
        {"sigaction", [](Outcomes &o) { o.sigaction = -1; }, -1, "sigaction() failed"},
        {"timer_create", [](Outcomes &o) { o.timer_create = -1; }, 1, "timer_create() failed"},
        {"timer_settime", [](Outcomes &o) { o.timer_settime = -1; }, 1,
         "timer_settime() failed tid 0x5a17"},
        {"init_hotplug_sock", [](Outcomes &o) { o.hotplug = -1; }, 1, "init_hotplug_sock() failed"},
        {"init_netif_sock", [](Outcomes &o) { o.netif = -1; }, 1, "init_netif_sock() failed"},
        {"socket(2,524290,0)", [](Outcomes &o) { o.socket = -1; }, 1, "cannot open ETHTOOL socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing_step);
        // gtest runs this once per test, not per case. Without the extra call, the steps and the
        // failure arranged for one case would carry over into the next.
        SetUp();
        c.arrange(g_out);
        // Two empty answers settle both USB probes without a retry or a log line, which keeps the
        // failure's message the only one. The later probes need no answers, since the last failing
        // step comes before them.
        g_replies = {{0, ""}, {0, ""}};
        LogCapture log;
        EXPECT_EQ(c.status, diag_startup());
        // Every step up to the failing one ran, in order, and nothing after.
        const std::size_t last = index_of(c.failing_step);
        // The end of a range is exclusive, hence the + 1. For "led_init" the index is 5, so the
        // first six steps are expected, the failing one included.
        EXPECT_EQ(std::vector<std::string>(kFullStartup.begin(),
                                           kFullStartup.begin() + static_cast<long>(last) + 1),
                  g_calls);
        const auto recs = log.records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ("diag", recs[0].name);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test and the rest of the message may vary.
        EXPECT_EQ(0u, recs[0].message.rfind(c.message, 0)) << recs[0].message;
    }
}
