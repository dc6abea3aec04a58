// Rule tables mapping conditions to LEDs, the shared device state the
// conditions read, and the non-Wi-Fi conditions themselves.
#include "diag_rules.h"

#include <linux/ethtool.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "diag_common.h"
#include "diag_led_gpio.h"
#include "diag_wifi.h"
#include "platform_lock.h"
#include "se97b_sensor_libs.h"

namespace {

constexpr const char *kSourceName = "diag";

constexpr int32_t kOverTemperature = 85000;  // millidegrees Celsius

// The shared words below are std::atomic without locks. On the board's
// ARMv5TE the compiler cannot promise that at build time (no ldrex/strex),
// but its atomics go through the kernel's cmpxchg helper, which is lock-free
// and safe from the start-up timer's signal handler.

struct SpeedCode {
    uint16_t mbps;
    uint32_t bits;
};

constexpr SpeedCode kSpeedCodes[] = {
    {10, 0},
    {100, LINK_ETH0_SPEED_100},
    {1000, LINK_ETH0_SPEED_1000},
    {10000, LINK_ETH0_SPEED_10000},
};

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The reader's latest verdict and when it was made (before the first one:
// when the reader started). Written by the reader, read by the main loop.
struct TemperatureVerdict {
    std::mutex lock;
    bool reader_running = false;
    int64_t at_ms = 0;
    int over = -1;  // -1: no verdict yet
};
TemperatureVerdict temperature;

void temperature_publish(int over) {
    std::lock_guard<std::mutex> guard(temperature.lock);
    temperature.over = over;
    temperature.at_ms = monotonic_ms();
}

}  // namespace

// ---- Shared state --------------------------------------------------------

std::atomic<uint32_t> diagNetLinkstatus{0};
std::atomic<uint32_t> usbStatus[2] = {0, 0};
std::atomic<uint8_t> wifi_check_enabled{0};
int ext_power_terminal_fd = -1;
int ext_power_barrel_fd = -1;
int hotplug_sock = -1;
int netif_sock = -1;
int fd_ethtool = -1;

// ---- Rule tables ---------------------------------------------------------

const LedDiagRule dedicate_led_diag[DEDICATE_ROWS] = {
    {0x0001, 0, 0, -1, check_eth_full_duplex},
    {0x0002, 1, 0, -1, check_usb1_present},
    {0x0004, 2, 0, -1, check_usb2_present},
};

// Priority order: the first true row owns the shared status LED.
const LedDiagRule share_led_diag[SHARE_ROWS] = {
    {0x0008, 3, 1, -1, check_eth_no_link},
    {0x0010, 3, 2, -1, check_wlan_not_running},
    {0x0020, 3, 3, -1, check_wlan_no_address},
    {0x0040, 3, 4, -1, check_over_temperature},
    {0x0080, 3, 5, -1, check_under_voltage},
};

const LedDiagRule wps_led_diag[WPS_ROWS] = {
    {0x0100, 4, 6, -1, nullptr},     // WPS in progress
    {0x0200, 4, 7, 30000, nullptr},  // last attempt failed with code 4 or 5
    {0x0400, 4, 8, 30000, nullptr},  // last attempt failed otherwise
};

// ---- Conditions ----------------------------------------------------------

uint32_t interface_exist(const char *name) {
    if (name != nullptr && std::strcmp(name, "eth0") == 0)
        return diagNetLinkstatus.load() & LINK_ETH0_EXIST;
    if (name != nullptr && std::strcmp(name, "wlan0") == 0)
        return diagNetLinkstatus.load() & LINK_WLAN0_EXIST;
    DIAG_LOG(TLOG_ERROR, "interface_exist(%s) invalid interface name",
             name != nullptr ? name : "(null)");
    return 0;
}

int check_eth_full_duplex() {
    if (interface_exist("eth0") == 0) return 0;
    if (check_eth_no_link()) return 0;

    ethtool_cmd ecmd;
    std::memset(&ecmd, 0, sizeof ecmd);
    ecmd.cmd = ETHTOOL_GSET;
    ifreq ifr;
    static_assert(sizeof(void *) != 4 || sizeof(ifreq) == 32,
                  "the board's interface request record is 32 bytes");
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char *>(&ecmd);

    if (ioctl(fd_ethtool, SIOCETHTOOL, &ifr) < 0) {
        char text[128];
        const char *why = strerror_r(errno, text, sizeof text);
        DIAG_LOG(TLOG_CRIT, "ioctl(SIOCETHTOOL) error: %s", why);
        // The reply carries no values: decoding it would report a zero
        // speed as unknown and turn eth0 half duplex on every failed pass.
        // The speed is unknown, so its bits stay clear; the duplex mode is
        // unknown too, so its bit keeps its last value, and the Ethernet LED
        // goes dark because full duplex cannot be confirmed.
        link_bits_clear(LINK_ETH0_SPEED);
        return 0;
    }

    link_bits_clear(LINK_ETH0_SPEED);
    bool known_speed = false;
    for (const SpeedCode &code : kSpeedCodes) {
        if (ecmd.speed == code.mbps) {
            if (code.bits != 0) link_bits_set(code.bits);
            known_speed = true;
            break;
        }
    }
    if (!known_speed) DIAG_LOG(TLOG_ERROR, "received unknown speed (%d)", ecmd.speed);

    if (ecmd.duplex == DUPLEX_HALF) {
        link_bits_set(LINK_ETH0_HALF_DUPLEX);
    } else if (ecmd.duplex == DUPLEX_FULL) {
        link_bits_clear(LINK_ETH0_HALF_DUPLEX);
    } else {
        DIAG_LOG(TLOG_ERROR, "received unknown duplex mode (%d)", ecmd.duplex);
    }

    return (diagNetLinkstatus.load() & LINK_ETH0_HALF_DUPLEX) == 0 ? 1 : 0;
}

int check_usb1_present() { return usbStatus[0].load() == 1 ? 1 : 0; }
int check_usb2_present() { return usbStatus[1].load() == 1 ? 1 : 0; }

int check_eth_no_link() {
    if (interface_exist("eth0") == 0) return 0;
    return (diagNetLinkstatus.load() & LINK_ETH0_UP) == 0 ? 1 : 0;
}

int over_temperature_reading() {
    for (int attempt = 0; attempt < DIAG_PROBE_ATTEMPTS; ++attempt) {
        int32_t millidegrees = 0;
        uint8_t alarm_flags = 0;
        if (se97b_read_temperature(&millidegrees, &alarm_flags) == 0)
            return millidegrees > kOverTemperature ? 1 : 0;
        sleep(1);
    }
    // A sensor that cannot be read is shown as the fault it might hide.
    return 1;
}

// A healthy read waits at most the bus lock's limit (30 s) for a holder
// before it takes the lock over, then makes its one transfer (2 s at
// worst), and the reader starts one every second: a verdict of a healthy
// sensor is at most about 33 s old. One and a half times the lock's limit
// (45 s) leaves 12 s for a loaded ARM9 to schedule the reader, so a bus
// merely held by another process never shows as over-temperature before
// its lock's own limit has run out; a reader stuck for longer does.
int32_t temperature_stale_limit_ms() {
    return platform_bus_lock.limit_ms.load() / 2 * 3;
}

void *temperature_reader(void *) {
    for (;;) {
        temperature_publish(over_temperature_reading());
        sleep(1);
    }
    return nullptr;
}

bool temperature_reader_start() {
    {
        std::lock_guard<std::mutex> guard(temperature.lock);
        temperature.at_ms = monotonic_ms();
        temperature.over = -1;
    }
    // The reader takes no signal: the timers' belong to the threads that
    // wait for them, the termination signals to their own thread.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_t thread;
    bool ok = pthread_attr_init(&attr) == 0;
    ok = ok && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    ok = ok && pthread_create(&thread, &attr, temperature_reader, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!ok) {
        DIAG_LOG(TLOG_ERROR, "cannot start the temperature reader: the main loop reads the sensor");
        return false;
    }
    std::lock_guard<std::mutex> guard(temperature.lock);
    temperature.reader_running = true;
    return true;
}

int check_over_temperature() {
    bool reader = false;
    int64_t at_ms = 0;
    int over = -1;
    {
        std::lock_guard<std::mutex> guard(temperature.lock);
        reader = temperature.reader_running;
        at_ms = temperature.at_ms;
        over = temperature.over;
    }
    // No reader: read here, waiting as long as that takes.
    if (!reader) return over_temperature_reading();
    // Stuck past any healthy read: the sensor counts as unreadable.
    if (monotonic_ms() - at_ms > temperature_stale_limit_ms()) return 1;
    return over == 1 ? 1 : 0;
}

int check_under_voltage() {
    for (int attempt = 0; attempt < DIAG_PROBE_ATTEMPTS; ++attempt) {
        int terminal = 0;
        int barrel = 0;
        if (led_gpio_read(ext_power_terminal_fd, &terminal) != 0 ||
            led_gpio_read(ext_power_barrel_fd, &barrel) != 0) {
            DIAG_LOG(TLOG_ERROR, "failed to read terminal_under_volt pio");
            sleep(1);
            continue;
        }
        if (terminal != 0) return 0;
        return barrel == 0 ? 1 : 0;
    }
    // Lines that cannot be read are shown as the fault they might hide.
    return 1;
}
