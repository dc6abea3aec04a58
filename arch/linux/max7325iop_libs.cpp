// MAX7325 port expander driver and its self-test.
//
// Four one-byte ports, written with an SMBus write-byte (the value travels as
// the command byte) and read with a read-byte. The driver keeps no copy of
// any port: a bit operation reads the port, changes its bits and writes the
// byte back, all under the cross-process driver lock "/max7325_sem", taken
// before the bus lock of each transfer.
#include "max7325iop_libs.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "i2c_services_libs.h"
#include "native_tlog.h"
#include "platform_lock.h"

namespace {

constexpr const char *kSource = "arch/linux/max7325iop_libs";

#define MAX_LOG(level, ...) tlog_print(kSource, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

// Bar byte per level; a segment is lit where its bit is 0, bit 7 never is.
constexpr uint8_t kBarByte[] = {0xFF, 0xFE, 0xFA, 0xE5, 0xC5, 0x85};
constexpr uint32_t kBarLevels = sizeof(kBarByte) / sizeof(kBarByte[0]);

// Atomic: the LED engine's timer thread may be the first to initialise the
// driver (through max7325_signal_bar) while the main thread does the same.
// sem_open of one name hands both the same handle, so a racing store is benign.
std::atomic<sem_t *> max7325Sem{nullptr};

// Takes the driver lock (bounded, retried on signals: platform_lock). Any
// other failure skips the change, and since the lock was never obtained,
// nothing posts it afterwards.
enum class Lock { Held, Free, Failed };

Lock max7325_lock(PlatformHold *held) {
    held->sem = nullptr;
    sem_t *sem = max7325Sem.load(std::memory_order_acquire);
    if (sem == nullptr) return Lock::Free;  // semaphore creation failed: run unlocked
    if (platform_lock(platform_max7325_lock, sem, held) != 0) {
        MAX_LOG(TLOG_CRIT, "sem_wait(%s) error: %s", MAX7325_SEM_NAME, strerror(errno));
        return Lock::Failed;
    }
    return Lock::Held;
}

void max7325_unlock(PlatformHold *held) {
    if (platform_unlock(platform_max7325_lock, held) != 0)
        MAX_LOG(TLOG_CRIT, "sem_post(%s) error: %s", MAX7325_SEM_NAME, strerror(errno));
}

void EnsureInit() {
    if (max7325Sem.load(std::memory_order_acquire) == nullptr) max7325_Init();
}

// New port byte from the byte read; -1 writes nothing.
using BitChange = int (*)(int port, int arg);

// The read-modify-write frame of every bit operation.
void max7325_modify(int32_t addr, BitChange change, int arg) {
    EnsureInit();
    PlatformHold held;
    if (max7325_lock(&held) == Lock::Failed) return;
    const int32_t port = max7325Read(addr);
    if (port >= 0) {
        const int next = change(port, arg);
        if (next >= 0) max7325Write(addr, next);
    }
    max7325_unlock(&held);
}

int SetBit(int port, int bit, bool one) { return one ? (port | (1 << bit)) : (port & ~(1 << bit)); }

// Channel 0 lives on the O port 0x59, channel 1 on the P port 0x69.
int32_t ChannelPort(uint32_t channel) { return channel == 0 ? MAX7325_O_PORT_CTL : MAX7325_P_PORT_CTL; }

}  // namespace

DIAGHW_API void max7325_Init(void) {
    if (!I2cIsReady()) {
        I2cInit();
    } else if (max7325Sem.load(std::memory_order_acquire) == nullptr) {
        sem_t *sem = platform_sem_open(MAX7325_SEM_NAME);
        if (sem == SEM_FAILED) {
            MAX_LOG(TLOG_CRIT, "sem_open(%s) error: %s", MAX7325_SEM_NAME, strerror(errno));
        } else {
            max7325Sem.store(sem, std::memory_order_release);
        }
    }
    const int32_t o = max7325Read(MAX7325_O_PORT_CTL);
    if (o >= 0) MAX_LOG(TLOG_DEBUG, "max7325_Init() O = 0x%x", o);
    MAX_LOG(TLOG_DEBUG, "max7325_Init() success");
}

DIAGHW_API void max7325Write(int32_t addr, int32_t value) {
    if (I2cWriteByte(addr, value) != 0) {
        MAX_LOG(TLOG_ERROR, "max7325Write() fail to write addr: 0x%x data: 0x%x", addr, value);
    }
}

DIAGHW_API int32_t max7325Read(int32_t addr) {
    uint8_t byte = 0;
    if (I2cReadByte(addr, &byte) != 0) {
        MAX_LOG(TLOG_ERROR, "max7325Read() fail to read addr: 0x%x", addr);
        return -1;
    }
    return byte;
}

DIAGHW_API int32_t max7325_read_bits(int32_t addr, int32_t mask) {
    EnsureInit();
    const int32_t port = max7325Read(addr);
    return port < 0 ? -1 : (port & mask);
}

DIAGHW_API void max7325_signal_bar(uint32_t level) {
    EnsureInit();
    if (level >= kBarLevels) return;
    // The bar port carries nothing else, so it is written whole and unlocked.
    max7325Write(MAX7325_O_PORT_BAR, kBarByte[level]);
}

DIAGHW_API void max7325_usb_power(uint32_t port, int32_t on) {
    if (port > 1) return;
    // USB port 1 is bit 7, USB port 2 bit 6.
    max7325_modify(MAX7325_O_PORT_CTL, [](int b, int a) { return SetBit(b, (a >> 1) ? 6 : 7, a & 1); },
                   static_cast<int>(port << 1) | (on != 0));
}

DIAGHW_API void max7325_usb_led(uint32_t led, int32_t on) {
    if (led > 1) return;
    // Active-low: LED 1 is bit 3, LED 2 bit 4.
    max7325_modify(MAX7325_P_PORT_LED, [](int b, int a) { return SetBit(b, (a >> 1) ? 4 : 3, !(a & 1)); },
                   static_cast<int>(led << 1) | (on != 0));
}

DIAGHW_API void max7325_eth_fd_led(int32_t on) {
    max7325_modify(MAX7325_P_PORT_LED, [](int b, int a) { return SetBit(b, 0, a); }, on != 0);
}

DIAGHW_API void max7325_relay(int32_t open) {
    // Bit 7 at 0 opens the relay.
    max7325_modify(MAX7325_P_PORT_LED, [](int b, int a) { return SetBit(b, 7, !a); }, open != 0);
}

DIAGHW_API void max7325_p_bits56(int32_t mode) {
    max7325_modify(
        MAX7325_P_PORT_LED,
        [](int b, int m) {
            switch (m) {
                case 0: return b | 0x60;
                case 1: return (b & ~0x20) | 0x40;
                case 2: return (b & ~0x40) | 0x20;
                default: return -1;
            }
        },
        mode);
}

DIAGHW_API void max7325_chan_mode(uint32_t channel, int32_t mode) {
    if (channel > 1) return;
    max7325_modify(
        ChannelPort(channel),
        [](int b, int m) {
            switch (m) {
                case 1: return (b & ~0x07) | 0x07;
                case 2: return (b & ~0x07) | 0x02;
                case 3: return (b & ~0x07) | 0x04;
                default: return b;  // written back unchanged
            }
        },
        mode);
}

DIAGHW_API void max7325_chan_bit4(uint32_t channel, int32_t on) {
    if (channel > 1) return;
    max7325_modify(ChannelPort(channel), [](int b, int a) { return SetBit(b, 4, a); }, on != 0);
}

DIAGHW_API void max7325_chan_bit5(uint32_t channel, int32_t on) {
    if (channel > 1) return;
    max7325_modify(ChannelPort(channel), [](int b, int a) { return SetBit(b, 5, a); }, on != 0);
}

DIAGHW_API void max7325_o_bit3(int32_t flag) {
    max7325_modify(MAX7325_O_PORT_CTL, [](int b, int a) { return SetBit(b, 3, !a); }, flag != 0);
}

// ---- Self-test -------------------------------------------------------------

DIAGHW_API void max7325_test_P_data(int32_t addr, int32_t pattern) {
    max7325Write(addr, pattern);
    sleep(1);
    const int32_t got = max7325Read(addr);
    if (got < 0) {
        MAX_LOG(TLOG_ERROR, "max7325_test_P_data() addr 0x%2x Read error", addr);
    } else if (got != pattern) {
        MAX_LOG(TLOG_ERROR, "max7325_test_P_data() addr 0x%x Error write: 0x%2x readback: 0x%2x", addr, pattern, got);
    }
}

DIAGHW_API void max7325_test_O_data(int32_t addr, int32_t pattern) {
    max7325Write(addr, pattern);
    sleep(1);
    const int32_t got = max7325Read(addr);
    if (got < 0) {
        MAX_LOG(TLOG_ERROR, "max7325_test_O_data() addr 0x%2x Read error", addr);
    } else if (got != pattern) {
        MAX_LOG(TLOG_ERROR, "max7325_test_O_data() addr 0x%x Error write: 0x%2x readback: 0x%2x", addr, pattern, got);
    }
}

DIAGHW_API void max7325_test_P(int32_t addr) {
    MAX_LOG(TLOG_DEBUG, "max7325_test_P() start test on addr 0x%2x", addr);
    const bool ledPort = addr == MAX7325_P_PORT_LED;
    const int lastBit = ledPort ? 7 : 5;
    // On the control port the channel bits 2..0 stay set during the walk and
    // only the low six bits are compared.
    const int keep = ledPort ? 0x00 : 0x07;
    const int compare = addr == MAX7325_P_PORT_CTL ? 0x3F : 0xFF;
    for (int bit = 0; bit <= lastBit; ++bit) {
        const int value = (1 << bit) | keep;
        max7325Write(addr, value);
        sleep(1);
        const int32_t got = max7325Read(addr);
        if (got < 0) {
            MAX_LOG(TLOG_ERROR, "max7325_test_P() addr 0x%2x Read error", addr);
        } else if ((got & compare) != value) {
            MAX_LOG(TLOG_ERROR, "max7325_test_P() addr 0x%x Error bit: %d write: 0x%2x readback: 0x%2x", addr, bit,
                    value, got & compare);
        }
    }
    static constexpr int kLedPatterns[] = {0x00, 0xFF, 0x55, 0xAA};
    static constexpr int kCtlPatterns[] = {0x07, 0x3F, 0x17, 0x2F};
    for (int pattern : ledPort ? kLedPatterns : kCtlPatterns) max7325_test_P_data(addr, pattern);
    MAX_LOG(TLOG_DEBUG, "max7325_test_P() finish test on addr 0x%x", addr);
}

DIAGHW_API void max7325_test_O(int32_t addr) {
    MAX_LOG(TLOG_DEBUG, "max7325_test_O() start test on addr 0x%2x", addr);
    const int lastBit = addr == MAX7325_P_PORT_LED ? 7 : 5;
    for (int bit = 0; bit <= lastBit; ++bit) {
        const int value = 1 << bit;
        max7325Write(addr, value);
        sleep(1);
        const int32_t got = max7325Read(addr);
        if (got < 0) {
            MAX_LOG(TLOG_ERROR, "max7325_test_O() addr 0x%2x Read error", addr);
        } else if (got != value) {
            MAX_LOG(TLOG_ERROR, "max7325_test_O() addr 0x%x Error bit: %d write: 0x%2x readback: 0x%2x", addr, bit,
                    value, got);
        }
    }
    for (int pattern : {0x00, 0xFF, 0x55, 0xAA}) max7325_test_O_data(addr, pattern);
    MAX_LOG(TLOG_DEBUG, "max7325_test_O() finish test on addr 0x%x", addr);
}

DIAGHW_API void max7325_test(void) {
    MAX_LOG(TLOG_DEBUG, "max7325_test() test signal strength LED");
    max7325_signal_bar(0);
    for (int pass = 0; pass < 5; ++pass) {
        for (int level = 5; level >= 0; --level) {
            MAX_LOG(TLOG_DEBUG, "max7325_test() Signal Strength bar: %d", level);
            max7325_signal_bar(static_cast<uint32_t>(level));
            sleep(1);
        }
    }

    max7325_test_P(MAX7325_P_PORT_LED);
    max7325_test_O(MAX7325_O_PORT_BAR);
    max7325_test_O(MAX7325_O_PORT_CTL);

    // Outputs that are switched five times and not read back. `set(0)` is
    // the resting state each one starts from (and, for the USB LEDs, ends in).
    struct Blink {
        const char *title;
        const char *onText;
        const char *offText;
        void (*set)(int on);
        bool restAtEnd;
    };
    static constexpr Blink kBlinks[] = {
        {"max7325_test() test USB LED 1", "max7325_test() USB LED 1 ON", "max7325_test() USB LED 1 OFF",
         [](int on) { max7325_usb_led(0, on); }, true},
        {"max7325_test() test USB LED 2", "max7325_test() USB LED 2 ON", "max7325_test() USB LED 2 OFF",
         [](int on) { max7325_usb_led(1, on); }, true},
        {"max7325_test() Ethernet FD LED", "max7325_test() Ethernet FD LED ON", "max7325_test() Ethernet FD LED OFF",
         [](int on) { max7325_eth_fd_led(on); }, false},
        {"max7325_test() Relay", "max7325_test() relay open", "max7325_test() relay close",
         [](int open) { max7325_relay(open); }, false},
    };
    for (const Blink &blink : kBlinks) {
        MAX_LOG(TLOG_DEBUG, "%s", blink.title);
        blink.set(0);
        for (int i = 0; i < 5; ++i) {
            MAX_LOG(TLOG_DEBUG, "%s", blink.onText);
            blink.set(1);
            sleep(2);
            MAX_LOG(TLOG_DEBUG, "%s", blink.offText);
            blink.set(0);
            sleep(2);
        }
        if (blink.restAtEnd) blink.set(0);
    }

    MAX_LOG(TLOG_DEBUG, "max7325_test() USB port power supply");
    for (uint32_t port = 0; port < 2; ++port) {
        MAX_LOG(TLOG_DEBUG, "max7325_test() USB port %d power supply off", static_cast<int>(port + 1));
        max7325_usb_power(port, 0);
        sleep(2);
        MAX_LOG(TLOG_DEBUG, "max7325_test() USB port %d power supply on", static_cast<int>(port + 1));
        max7325_usb_power(port, 1);
    }
}
