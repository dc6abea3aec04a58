// The daemon's start-up, its one-second main loop over the rule tables, and
// the start-up probes (USB ports, interfaces, Ethernet link).
#include "diag.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag_common.h"
#include "diag_events.h"
#include "diag_internal.h"
#include "diag_led.h"
#include "diag_led_gpio.h"
#include "diag_monitor.h"
#include "diag_rules.h"
#include "diag_utils.h"
#include "diag_wifi.h"
#include "i2c_services_libs.h"
#include "max7325iop_libs.h"
#include "platform_lock.h"
#include "se97b_sensor_libs.h"

namespace {

constexpr const char *kSourceName = "diag";

constexpr int kUsbProbeCapacity = 32;
constexpr int kLinkProbeCapacity = 128;
constexpr int kInterfaceProbeCapacity = 128;
constexpr time_t kWifiGateDelaySeconds = 5;

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Beyond the bus lock's limit: a holder that waited out a dead peer still
// has its one transfer to make.
constexpr int32_t kQuiesceMarginMs = 5 * 1000;
sigset_t termination_set;

struct UsbPortProbe {
    const char *command;
    const char *expected;
};

constexpr UsbPortProbe kUsbPortProbes[2] = {
    {"ls /sys/bus/usb/devices | grep 1-1.1.0 | cut -d ':' -f1 | sed -e 's/^[ \t]*//'", "1-1"},
    {"ls /sys/bus/usb/devices | grep 1-2.1.0 | cut -d ':' -f1 | sed -e 's/^[ \t]*//'", "1-2"},
};

constexpr const char *kEthLinkCommand =
    "ethtool eth0 | grep detected | cut -d ':' -f2 | sed -e 's/^[ \t]*//'";

// The runner's first line, without its line feed.
char *first_line_chomped(char *output) {
    const std::size_t len = std::strlen(output);
    if (len > 0) output[len - 1] = '\0';
    return output;
}

bool row_true(const LedDiagRule &row) { return row.check != nullptr && row.check() != 0; }

// Only sets the gate byte: the handler runs in whatever the main thread was
// doing, so it touches nothing else. Any process may send SIGRTMAX (a plain
// kill carries no pointer), so only our own timer's value is followed.
void startup_timer_handler(int, siginfo_t *info, void *) {
    if (info == nullptr || info->si_code != SI_TIMER || info->si_value.sival_ptr != &wifi_check_enabled)
        return;
    auto *gate = static_cast<std::atomic<uint8_t> *>(info->si_value.sival_ptr);
    gate->store(1);
}

// The monitors must never take the timer signals: the LED engine and the
// start-up gate rely on them arriving on the main thread. The new thread
// inherits the blocked mask; the main thread gets its own mask back.
bool start_monitor_thread(void *(*body)(void *), void *arg) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc == 0;
}

// A process-directed signal goes to any thread that does not block it, and
// its default action ends the process at once, whatever another thread
// holds: a named semaphore would be left at 0 and every other program would
// wait out its limit. So the signal is only ever taken here, the locks are
// left first, and then the signal acts as before: the exit status still
// says which signal ended the daemon.
void *termination_thread(void *) {
    int sig = 0;
    while (sigwait(&termination_set, &sig) != 0) {
    }
    (void)platform_lock_quiesce(platform_bus_lock.limit_ms.load() + kQuiesceMarginMs);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// The rows fed by kernel events are re-evaluated by early steps (on a
// monitor thread or the event thread) while the main thread may be anywhere
// in a pass. Every LED change of a row, and the shown mask, are made under
// this lock. An early step evaluates and applies under it. A pass evaluates
// the event-fed shared row under it too (a read of shared bits); its other
// rows it evaluates outside it (the Ethernet query may wait for the
// kernel's network lock; a polled check for the bus, a tool or the `as`
// service) and only applies them under it, yielding to what an early step
// showed meanwhile. Lock order: this lock, then the LED engine's.
pthread_mutex_t rows_lock = PTHREAD_MUTEX_INITIALIZER;

struct RowsGuard {
    RowsGuard() { pthread_mutex_lock(&rows_lock); }
    ~RowsGuard() { pthread_mutex_unlock(&rows_lock); }
    RowsGuard(const RowsGuard &) = delete;
    RowsGuard &operator=(const RowsGuard &) = delete;
};

// The value a polled shared row's check returned the last time a pass
// evaluated it, by the row's mask bit: an early step decides the status LED
// with these, never by calling a polled check. Guarded by rows_lock.
uint16_t known_valid = 0;
uint16_t known_true = 0;

// The production rows fed by the monitors, and by which changes.
constexpr DiagEventFeed kEventFeeds[] = {
    {check_eth_full_duplex, DIAG_EVENT_ETH_LINK},
    {check_usb1_present, DIAG_EVENT_USB1},
    {check_usb2_present, DIAG_EVENT_USB2},
    {check_eth_no_link, DIAG_EVENT_ETH_LINK},
};
constexpr int kEventFeedCount = static_cast<int>(sizeof kEventFeeds / sizeof kEventFeeds[0]);

uint32_t row_feeds(const LedDiagRule &row, const DiagEventFeed *feeds, int n_feeds) {
    if (row.check == nullptr) return 0;
    for (int i = 0; i < n_feeds; ++i)
        if (feeds[i].check == row.check) return feeds[i].events;
    return 0;
}

void dedicated_show(uint16_t *shown_mask, const LedDiagRule &row, bool value) {
    if (value) {
        if (led_is_lit(row.led) == 0) led_start(row.led, row.pattern, row.duration);
        *shown_mask = static_cast<uint16_t>(*shown_mask | row.mask);
    } else {
        if (led_is_lit(row.led) == 1) led_stop(row.led);
        *shown_mask = static_cast<uint16_t>(*shown_mask & ~row.mask);
    }
}

void dedicated_apply(uint16_t *shown_mask, const LedDiagRule &row) { dedicated_show(shown_mask, row, row_true(row)); }

// Changes the early steps have handled since the pass began its current
// row; guarded by rows_lock, cleared by the main thread only.
uint32_t early_seen = 0;

// Row by row, each evaluated outside the lock: the Ethernet query may wait
// for the kernel's network lock, and neither an early step for a USB port
// nor one for the link itself may wait for it. An early step that handled
// a change feeding the row meanwhile has shown a newer value than this
// evaluation: the row is then left as it shows.
void dedicated_step(uint16_t *shown_mask, const LedDiagRule *rows, int count, const DiagEventFeed *feeds,
                    int n_feeds) {
    for (int i = 0; i < count; ++i) {
        const LedDiagRule &row = rows[i];
        {
            RowsGuard guard;
            early_seen = 0;
        }
        const bool value = row_true(row);
        RowsGuard guard;
        if ((early_seen & row_feeds(row, feeds, n_feeds)) != 0) continue;
        dedicated_show(shown_mask, row, value);
    }
}

// Shows one WPS row on the bar; false when the bar is free for the signal.
// Only the WPS bits of `shown_mask` are used.
bool wps_step(uint16_t *shown_mask, const LedDiagRule *rows, int count) {
    const int led = rows[0].led;
    int chosen = WPS_ROW_NONE;
    if (wifi_check_enabled.load() != 0 && interface_exist("wlan0") != 0) {
        const int row = get_wps_row();
        if (row >= 0 && row < count) chosen = row;
    }

    if (chosen != WPS_ROW_NONE) {
        const LedDiagRule &row = rows[chosen];
        // A timed row that has run out gives way even while still chosen.
        if (row.duration == LED_DURATION_FOREVER || led_pattern_expired(led) == 0) {
            const bool on_show = (*shown_mask & row.mask) != 0;
            if (led_pattern_running(led) == 0) {
                led_bar_set(0);
                led_start(led, row.pattern, row.duration);
            } else if (!on_show) {
                led_stop(led);
                led_start(led, row.pattern, row.duration);
            }
            if (!on_show)
                *shown_mask = static_cast<uint16_t>((*shown_mask & WPS_CLEAR_MASK) | row.mask);
            return true;
        }
    }

    if (led_pattern_running(led) != 0) led_stop(led);
    *shown_mask = static_cast<uint16_t>(*shown_mask & ~WPS_BITS);
    return false;
}

void signal_step() {
    if (wifi_check_enabled.load() != 0 && interface_exist("wlan0") != 0)
        led_bar_set(get_signal_level());
}

// One shared row, given its value; true when the walk ends with it.
bool shared_apply(uint16_t *shown_mask, const LedDiagRule &row, bool value) {
    const bool on_show = (*shown_mask & row.mask) != 0;
    if (value) {
        if (led_pattern_running(row.led) == 0) {
            led_start(row.led, row.pattern, row.duration);
        } else if (!on_show) {
            led_stop(row.led);
            led_start(row.led, row.pattern, row.duration);
        }
        if (!on_show)
            *shown_mask = static_cast<uint16_t>((*shown_mask & SHARE_CLEAR_MASK) | row.mask);
        return true;
    }
    if (led_pattern_running(row.led) != 0 && on_show) led_stop(row.led);
    *shown_mask = static_cast<uint16_t>(*shown_mask & ~row.mask);
    return false;
}

void shared_step(uint16_t *shown_mask, const LedDiagRule *rows, int count,
                 const DiagEventFeed *feeds, int n_feeds) {
    uint16_t above = 0;  // bits of the rows this pass has found false
    for (int i = 0; i < count; ++i) {
        const LedDiagRule &row = rows[i];
        bool value;
        if (row_feeds(row, feeds, n_feeds) != 0) {
            RowsGuard guard;
            value = row_true(row);
            if (shared_apply(shown_mask, row, value)) return;  // lower rows are not even evaluated
        } else {
            value = row_true(row);
            RowsGuard guard;
            known_valid = static_cast<uint16_t>(known_valid | row.mask);
            known_true = static_cast<uint16_t>(value ? known_true | row.mask : known_true & ~row.mask);
            // A row above, found false by this pass, shows again: an early
            // step saw its condition come back while this row was being
            // evaluated, and it outranks what this pass could still show.
            if ((*shown_mask & above) != 0) return;
            if (shared_apply(shown_mask, row, value)) return;
        }
        above = static_cast<uint16_t>(above | row.mask);
    }
}

// The status LED's choice after a change of an event-fed shared row: the
// event-fed rows are evaluated now, the polled ones taken as last known.
// When a polled row above the first true one has never been evaluated, the
// choice is left to the next pass and the LED is not touched.
void shared_early(uint16_t *shown_mask, const LedDiagRule *rows, int count,
                  const DiagEventFeed *feeds, int n_feeds) {
    bool values[16] = {};
    int walked = 0;
    for (int i = 0; i < count && i < 16; ++i) {
        const LedDiagRule &row = rows[i];
        if (row_feeds(row, feeds, n_feeds) != 0) {
            values[i] = row_true(row);
        } else {
            if ((known_valid & row.mask) == 0) return;
            values[i] = (known_true & row.mask) != 0;
        }
        walked = i + 1;
        if (values[i]) break;
    }
    for (int i = 0; i < walked; ++i)
        if (shared_apply(shown_mask, rows[i], values[i])) return;
}

// The state one loop works on: its shown rows, shared by the main thread's
// passes and the event thread's early steps (under rows_lock).
uint16_t loop_shown_mask = 0;

void early_step(uint32_t changes) {
    diag_early_step_tables(&loop_shown_mask, changes, dedicate_led_diag, DEDICATE_ROWS, share_led_diag,
                           SHARE_ROWS, kEventFeeds, kEventFeedCount);
}

// Early steps never wait for a pass, held up as it may be by a tool, the
// `as` service or the bus: a monitor makes the step itself when none has
// run within the gap, and this thread makes the ones that had to wait.
void *early_step_thread(void *) {
    (void)pthread_setname_np(pthread_self(), "diag-events");  // for ps, top and /proc
    for (;;) diag_events_serve_once(early_step);
    return nullptr;
}

}  // namespace

// The main loop's pass over the given tables. Production hands it the
// built-in tables; the split lets the walk run over rows of any checks.
void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared, const DiagEventFeed *feeds, int n_feeds) {
    dedicated_step(shown_mask, dedicated, n_dedicated, feeds, n_feeds);
    uint16_t wps_bits;
    {
        RowsGuard guard;
        wps_bits = static_cast<uint16_t>(*shown_mask & WPS_BITS);
    }
    const bool bar_taken = wps_step(&wps_bits, wps, n_wps);
    {
        RowsGuard guard;
        *shown_mask = static_cast<uint16_t>((*shown_mask & ~WPS_BITS) | (wps_bits & WPS_BITS));
    }
    if (!bar_taken) signal_step();
    shared_step(shown_mask, shared, n_shared, feeds, n_feeds);
}

void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared) {
    diag_main_pass_tables(shown_mask, dedicated, n_dedicated, wps, n_wps, shared, n_shared, kEventFeeds,
                          kEventFeedCount);
}

void diag_early_step_tables(uint16_t *shown_mask, uint32_t changes, const LedDiagRule *dedicated,
                            int n_dedicated, const LedDiagRule *shared, int n_shared,
                            const DiagEventFeed *feeds, int n_feeds) {
    RowsGuard guard;
    early_seen |= changes;
    for (int i = 0; i < n_dedicated; ++i)
        if ((row_feeds(dedicated[i], feeds, n_feeds) & changes) != 0) dedicated_apply(shown_mask, dedicated[i]);
    bool shared_fed = false;
    for (int i = 0; i < n_shared; ++i)
        shared_fed = shared_fed || (row_feeds(shared[i], feeds, n_feeds) & changes) != 0;
    if (shared_fed) shared_early(shown_mask, shared, n_shared, feeds, n_feeds);
}

void diag_loop_forget() {
    RowsGuard guard;
    known_valid = 0;
    known_true = 0;
}

void diag_main_pass(uint16_t *shown_mask) {
    startup_probes_retry();
    diag_main_pass_tables(shown_mask, dedicate_led_diag, DEDICATE_ROWS, wps_led_diag, WPS_ROWS,
                          share_led_diag, SHARE_ROWS);
}

// ---- Probes --------------------------------------------------------------

namespace {

// What a probe found out: the runner failed (error or time limit) on every
// attempt, or it answered.
constexpr int kProbeFailed = -1;

// BusyBox's ifconfig starts an interface's block with its bare name,
// Debian's net-tools with the name and a colon; the pipeline keeps that
// first word.
bool names_interface(const char *word, const char *name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(word, name, n) == 0 && (word[n] == '\0' || (word[n] == ':' && word[n + 1] == '\0'));
}

// 1 listed, 0 not listed, kProbeFailed when the runner failed `attempts`
// times. Each failure is logged; a series of attempts pauses one second
// after each, a single attempt (a later pass) does not.
int interface_probe_attempts(const char *name, int attempts) {
    if (name == nullptr) return 0;
    char command[256];
    std::snprintf(command, sizeof command,
                  "ifconfig | grep %s | cut -d ' ' -f1 | sed -e 's/^[ \t]*//'", name);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char output[kInterfaceProbeCapacity];
        if (exec_system_cmd_print(command, output, sizeof output) == -1) {
            DIAG_LOG(TLOG_ERROR, "exec_system_cmd_print(%s) failed", command);
            if (attempts > 1) sleep(1);
            continue;
        }
        return names_interface(first_line_chomped(output), name) ? 1 : 0;
    }
    return kProbeFailed;
}

// 1 link, 0 no link, kProbeFailed when no attempt got "yes" or "no".
int eth_link_probe_attempts(int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char output[kLinkProbeCapacity];
        if (exec_system_cmd_print(kEthLinkCommand, output, sizeof output) == -1) {
            DIAG_LOG(TLOG_ERROR, "system_cmd_print(%s) failed", kEthLinkCommand);
        } else {
            const char *line = first_line_chomped(output);
            if (std::strcmp(line, "no") == 0) return 0;
            if (std::strcmp(line, "yes") == 0) return 1;
        }
        if (attempts > 1) sleep(1);
    }
    return kProbeFailed;
}

void apply_link(int link) {
    if (link == 1) {
        link_bits_set(LINK_ETH0_UP);
    } else {
        link_bits_clear(LINK_ETH0_UP);
    }
}

// Start-up probes that got no answer. A slow device at boot (its busiest
// moment) may run a probe past the runner's limit three times; that must
// not leave an interface absent, or the link down, for the life of the
// process. So each pass tries such a probe once more, until it answers
// once; from then on it is as if it had answered at start-up.
bool eth0_unprobed = false;
bool wlan0_unprobed = false;
bool link_unprobed = false;

void note_unprobed(const char *what) {
    DIAG_LOG(TLOG_WARNING, "%s not probed at start-up, tried again on every pass", what);
}

}  // namespace

int interface_probe(const char *name) {
    return interface_probe_attempts(name, DIAG_PROBE_ATTEMPTS) == 1 ? 1 : 0;
}

void startup_probes_retry() {
    if (eth0_unprobed) {
        const int listed = interface_probe_attempts("eth0", 1);
        if (listed != kProbeFailed) {
            eth0_unprobed = false;
            DIAG_LOG(TLOG_INFO, "eth0 probed on a later pass: %s", listed == 1 ? "listed" : "not listed");
            if (listed == 1) {
                link_bits_set(LINK_ETH0_EXIST);
                link_unprobed = true;
            }
        }
    }
    if (wlan0_unprobed) {
        const int listed = interface_probe_attempts("wlan0", 1);
        if (listed != kProbeFailed) {
            wlan0_unprobed = false;
            DIAG_LOG(TLOG_INFO, "wlan0 probed on a later pass: %s", listed == 1 ? "listed" : "not listed");
            if (listed == 1) link_bits_set(LINK_WLAN0_EXIST);
        }
    }
    if (link_unprobed && interface_exist("eth0") != 0) {
        const int link = eth_link_probe_attempts(1);
        if (link != kProbeFailed) {
            link_unprobed = false;
            DIAG_LOG(TLOG_INFO, "eth0 link probed on a later pass: %s", link == 1 ? "yes" : "no");
            apply_link(link);
        }
    }
}

// Also called from the USB monitor thread to re-probe after lost uevents:
// it keeps no state and writes nothing shared.
uint32_t usb_port_probe(int port) {
    if (port < 1 || port > 2) return 0;
    const UsbPortProbe &probe = kUsbPortProbes[port - 1];
    for (int attempt = 0; attempt < DIAG_PROBE_ATTEMPTS; ++attempt) {
        char output[kUsbProbeCapacity];
        if (exec_system_cmd_print(probe.command, output, sizeof output) == -1) {
            DIAG_LOG(TLOG_ERROR, "exec_system_cmd_print(%s) failed", probe.command);
        } else {
            const char *line = first_line_chomped(output);
            if (line[0] == '\0') return 0;  // no device: nothing to retry
            if (std::strcmp(line, probe.expected) == 0) return 1;
        }
        sleep(1);
    }
    return 0;
}

void eth_link_probe() {
    const int link = eth_link_probe_attempts(DIAG_PROBE_ATTEMPTS);
    apply_link(link);
}

// ---- Start-up and main loop ----------------------------------------------

// Close-on-exec like every descriptor of the daemon: the commands it runs
// each second must not hold its sockets.
int open_ethtool_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int diag_startup() {
    // A peer that has gone (the IPC exchange) must never end the daemon.
    signal(SIGPIPE, SIG_IGN);

    I2cInit();
    se97b_init();
    max7325_Init();

    ext_power_terminal_fd = power_input_open(POWER_INPUT_TERMINAL);
    if (ext_power_terminal_fd == -1) {
        DIAG_LOG(TLOG_ERROR, "fail to initialize external power terminal gpio");
        return 1;
    }
    ext_power_barrel_fd = power_input_open(POWER_INPUT_BARREL);
    if (ext_power_barrel_fd == -1) {
        DIAG_LOG(TLOG_ERROR, "fail to initialize external power barrel gpio");
        return 1;
    }

    if (led_init() == -1) {
        DIAG_LOG(TLOG_ERROR, "fail to initialize LED");
        return 1;
    }
    led_bar_set(0);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = startup_timer_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGRTMAX, &action, nullptr) == -1) {
        DIAG_LOG(TLOG_CRIT, "sigaction() failed");
        return -1;
    }

    struct sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMAX;
    event.sigev_value.sival_ptr = &wifi_check_enabled;
    timer_t gate_timer{};
    if (timer_create(CLOCK_REALTIME, &event, &gate_timer) == -1) {
        DIAG_LOG(TLOG_CRIT, "timer_create() failed");
        return 1;
    }
    struct itimerspec once;
    std::memset(&once, 0, sizeof once);
    once.it_value.tv_sec = kWifiGateDelaySeconds;
    if (timer_settime(gate_timer, 0, &once, nullptr) == -1) {
        DIAG_LOG(TLOG_CRIT, "timer_settime() failed tid 0x%x\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(gate_timer)));
        return 1;
    }

    // The uevent socket listens before the ports are probed: a stick
    // plugged or pulled while a probe runs (tens of milliseconds of shell,
    // seconds on a loaded ARM9) then waits in the socket for the monitor.
    // Bound after the probes, its event was lost and the port kept the
    // probe's stale word until the next overrun of the socket.
    hotplug_sock = init_hotplug_sock();
    if (hotplug_sock == -1) {
        DIAG_LOG(TLOG_ERROR, "init_hotplug_sock() failed\n");
        return 1;
    }
    usbStatus[0].store(usb_port_probe(1));
    usbStatus[1].store(usb_port_probe(2));
    // Started after the probes, so that a queued event, newer than what a
    // probe found, is the last to set its port's word.
    start_monitor_thread(usb_monitor, &hotplug_sock);

    netif_sock = init_netif_sock();
    if (netif_sock == -1) {
        DIAG_LOG(TLOG_ERROR, "init_netif_sock() failed\n");
        return 1;
    }
    // Notifications only tell of changes: a link or address that was
    // already up before we started would stay unknown without a dump. A
    // failed request is logged where it fails and does not stop start-up.
    (void)netif_request_dump(netif_sock);
    start_monitor_thread(netif_monitor, &netif_sock);
    (void)temperature_reader_start();

    fd_ethtool = open_ethtool_socket();
    if (fd_ethtool < 0) {
        DIAG_LOG(TLOG_CRIT, "cannot open ETHTOOL socket");
        return 1;
    }

    const int eth0 = interface_probe_attempts("eth0", DIAG_PROBE_ATTEMPTS);
    if (eth0 == 1) link_bits_set(LINK_ETH0_EXIST);
    eth0_unprobed = eth0 == kProbeFailed;
    if (eth0_unprobed) note_unprobed("eth0");
    const int wlan0 = interface_probe_attempts("wlan0", DIAG_PROBE_ATTEMPTS);
    if (wlan0 == 1) link_bits_set(LINK_WLAN0_EXIST);
    wlan0_unprobed = wlan0 == kProbeFailed;
    if (wlan0_unprobed) note_unprobed("wlan0");
    if (interface_exist("eth0")) {
        const int link = eth_link_probe_attempts(DIAG_PROBE_ATTEMPTS);
        apply_link(link);
        link_unprobed = link == kProbeFailed;
        if (link_unprobed) note_unprobed("eth0 link");
    }
    return 0;
}

bool diag_start_termination_thread() {
    sigemptyset(&termination_set);
    for (int sig : kTerminationSignals) {
        struct sigaction current;
        // One ignored by whoever started us (nohup) stays ignored.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&termination_set, sig);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &termination_set, &previous);
    // The thread itself takes no other signal: the timers' belong to the
    // threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, &all, &mine);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, termination_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, rc == 0 ? &mine : &previous, nullptr);
    if (rc != 0) return false;
    pthread_detach(thread);
    return true;
}

int diag_main() {
    DIAG_LOG(TLOG_DEBUG, "diag %s starting", DIAG_VERSION);
    if (!diag_start_termination_thread())
        DIAG_LOG(TLOG_ERROR, "cannot start the termination thread: a signal may end the daemon holding a lock");
    const int status = diag_startup();
    if (status != 0) return status;
    {
        RowsGuard guard;
        loop_shown_mask = 0;
    }
    diag_events_set_step(early_step);
    if (!start_monitor_thread(early_step_thread, nullptr))
        DIAG_LOG(TLOG_ERROR, "cannot start the event thread: changes within the gap wait for the next pass");
    for (;;) {
        sleep(1);  // a plain pause: a delivered signal may end it early
        diag_main_pass(&loop_shown_mask);
    }
}
