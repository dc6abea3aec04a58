// The board's record as a Value Change Dump. Every signal is a one-bit wire,
// which every VCD reader takes: the LEDs as lit (1) or dark, the bar port's
// eight output levels, the power inputs' levels (x while a line is missing)
// and the bus lines of each SMBus transfer to the bar's port, as the
// expander would have seen them at 100 kHz.
#include "vcd.h"

#include <fcntl.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "board.h"

namespace vb {
namespace {

constexpr int kBarAddr = 0x58;
constexpr int64_t kHalfBitNs = 5000;   // 100 kHz SCL

// The wires, in the order of their identifiers ('!' onwards).
enum Wire {
    kEth, kUsb1, kUsb2, kStatus,
    kBar0, kBar7 = kBar0 + 7,
    kTerminal, kBarrel,
    kScl, kSda,
    kWireCount
};

std::string wire_name(int w) {
    static constexpr const char *kLeds[] = {"eth", "usb1", "usb2", "status"};
    if (w < kBar0) return kLeds[w];
    if (w <= kBar7) return "bar_p" + std::to_string(w - kBar0);
    switch (w) {
    case kTerminal: return "power_terminal";
    case kBarrel: return "power_barrel";
    case kScl: return "i2c_scl";
    default: return "i2c_sda";
    }
}

struct Change {
    int64_t t_ns;
    int wire;
    char value;   // '0', '1' or 'x'
};

// Draws SMBus transfers on SCL/SDA: start, the address with its R/W bit,
// the bytes each with the acknowledge bit, repeated starts for reads, stop.
struct Bus {
    std::vector<Change> *out;
    int64_t t;
    void set(int wire, int v) { out->push_back({t, wire, char('0' + v)}); }
    void half() { t += kHalfBitNs; }
    void start() {   // from idle (or after SCL high): SDA falls while SCL is high
        set(kSda, 1), set(kScl, 1), half();
        set(kSda, 0), half();
        set(kScl, 0);
    }
    void bit(int v) {
        set(kSda, v), half();
        set(kScl, 1), half();
        set(kScl, 0);
    }
    void byte(int b, int ack) {
        for (int i = 7; i >= 0; --i) bit((b >> i) & 1);
        bit(ack ? 0 : 1);
    }
    void stop() {
        set(kSda, 0), half();
        set(kScl, 1), half();
        set(kSda, 1), half();
    }
};

void draw_transfer(const I2cRecord &r, Bus *bus) {
    bus->t = std::max(bus->t, r.t_ns);
    int w = r.addr << 1, rd = w | 1;
    bus->start();
    if (r.error) {   // nobody acknowledged the address
        bus->byte(r.read && (r.size == I2C_SMBUS_BYTE || r.size == I2C_SMBUS_QUICK) ? rd : w, 0);
        bus->stop();
        return;
    }
    switch (r.size) {
    case I2C_SMBUS_QUICK: bus->byte(r.read ? rd : w, 1); break;
    case I2C_SMBUS_BYTE:
        if (r.read) bus->byte(rd, 1), bus->byte(r.data & 0xff, 0);
        else bus->byte(w, 1), bus->byte(r.command, 1);
        break;
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA: {
        int n = r.size == I2C_SMBUS_WORD_DATA ? 2 : 1;
        bus->byte(w, 1), bus->byte(r.command, 1);
        if (r.read) {
            bus->set(kSda, 1), bus->half(), bus->set(kScl, 1), bus->half();   // repeated start
            bus->set(kSda, 0), bus->half(), bus->set(kScl, 0);
            bus->byte(rd, 1);
        }
        for (int i = 0; i < n; ++i) bus->byte((r.data >> (8 * i)) & 0xff, !r.read || i + 1 < n);
        break;
    }
    default: break;
    }
    bus->stop();
}

}  // namespace

std::string vcd_text(int64_t from_ns, int64_t to_ns) {
    // Values at from_ns, then the changes after it.
    char initial[kWireCount];
    std::fill(initial, initial + kWireCount, 'x');
    initial[kScl] = initial[kSda] = '1';
    std::vector<Change> changes;
    auto add = [&](int64_t t, int wire, char v) {
        if (t < from_ns) initial[wire] = v;
        else if (t <= to_ns) changes.push_back({t, wire, v});
    };
    for (int led = 0; led < kLedBar; ++led) initial[led] = '0';
    for (int b = 0; b < 8; ++b) initial[kBar0 + b] = '1';   // the expander's ports start high
    for (const LedEvent &e : timeline_copy()) {
        if (e.led < kLedBar) {
            add(e.t_ns, e.led, e.on ? '1' : '0');
        } else {
            for (int b = 0; b < 8; ++b) add(e.t_ns, kBar0 + b, (e.raw >> b) & 1 ? '1' : '0');
        }
    }
    for (const InputRecord &r : input_log_copy()) {
        int wire = r.line == kPowerTerminalLine ? kTerminal : r.line == kPowerBarrelLine ? kBarrel : -1;
        if (wire >= 0) add(r.t_ns, wire, r.level < 0 ? 'x' : char('0' + r.level));
    }
    std::vector<Change> bus_changes;
    Bus bus{&bus_changes, from_ns};
    for (const I2cRecord &r : i2c_log_copy())
        if (r.addr == kBarAddr && r.t_ns >= from_ns && r.t_ns <= to_ns) draw_transfer(r, &bus);
    for (const Change &c : bus_changes) changes.push_back(c);
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change &a, const Change &b) { return a.t_ns < b.t_ns; });

    std::string s;
    s += "$version vboard $end\n";
    s += "$comment #0 is the board's monotonic time " + std::to_string(from_ns) + " ns $end\n";
    s += "$timescale 1 us $end\n$scope module board $end\n";
    for (int w = 0; w < kWireCount; ++w) s += "$var wire 1 " + std::string(1, char('!' + w)) + " " + wire_name(w) + " $end\n";
    s += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    char last[kWireCount];
    for (int w = 0; w < kWireCount; ++w) {
        last[w] = initial[w];
        s += std::string(1, initial[w]) + char('!' + w) + "\n";
    }
    s += "$end\n";
    int64_t shown = 0;
    for (const Change &c : changes) {
        if (c.value == last[c.wire]) continue;   // rewrites of the same level are no change
        last[c.wire] = c.value;
        int64_t t = (c.t_ns - from_ns) / 1000;
        if (t != shown) s += "#" + std::to_string(t) + "\n", shown = t;
        s += std::string(1, c.value) + char('!' + c.wire) + "\n";
    }
    // The end of the window: readers take the last values up to here.
    int64_t end = std::max((to_ns - from_ns) / 1000, shown + 1);
    s += "#" + std::to_string(end) + "\n";
    return s;
}

int vcd_open(const std::string &path, std::string *err) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) *err = path + ": " + strerror(errno);
    return fd;
}

bool vcd_write(int fd, int64_t from_ns, std::string *err) {
    std::string text = vcd_text(from_ns, mono_ns());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = strerror(n < 0 ? errno : EIO);
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    return close(fd) == 0 || (*err = strerror(errno), false);
}

}  // namespace vb
