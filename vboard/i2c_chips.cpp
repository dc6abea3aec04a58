// The chips on I2C bus 0: the SE97B temperature sensor (JC-42.4 registers,
// most significant byte first on the wire) and the four one-byte ports of the
// MAX7325 expander. Any other address does not acknowledge.
#include <linux/i2c.h>

#include <cerrno>
#include <mutex>

#include "board.h"

namespace vb {
namespace {

// Keeps the chips' registers, injected faults and the transfer log under this one mutex.
// i2c_transfer takes the bus traffic: it selects a chip by address, lets an injected fault answer
// first, runs the chip's handler and logs the result. The other public functions mostly set or
// copy the model's state. The helpers above them take no lock and rely on the caller holding it.
std::mutex mu;

constexpr int kSe97b = 0x18;
constexpr int kPorts[] = {0x58, 0x59, 0x68, 0x69};
constexpr int kBarPort = 0x58;
constexpr uint16_t kManufacturerId = 0x1131;   // NXP
constexpr uint16_t kDeviceId = 0xA203;         // SE97B, revision 3
constexpr uint16_t kCapability = 0x0037;

// Register 5 is computed on each read from temp_mdeg, in thousandths of a degree; its slot in reg
// stays unused.
struct Sensor {
    uint16_t reg[8] = {kCapability, 0, 0, 0, 0, 0, kManufacturerId, kDeviceId};
    int pointer = 0;
    int temp_mdeg = 40000;
};
Sensor sensor;
uint8_t ports[4] = {0xff, 0xff, 0xff, 0xff};
int faults[128] = {};
std::vector<I2cRecord> log;

int port_index(int addr) {
    for (int i = 0; i < 4; ++i)
        if (kPorts[i] == addr) return i;
    return -1;
}

// Limits hold quarter degrees in bits 12..2; compare in sixteenths.
int limit_sixteenths(uint16_t reg) {
    // Bits 12..2 are an 11-bit two's complement number: 0x0550 gives 340 quarters, or 1360
    // sixteenths (85 degrees), and 0x1ff0 gives -4 quarters, or -16.
    int q = (reg >> 2) & 0x7ff;
    if (q & 0x400) q -= 0x800;
    return q * 4;
}

// The low 13 bits hold sixteenths of a degree, the top three the limit comparisons. At 40000 with
// limits of zero, 640 is 0x0280, and the first two tests make it 0xc280.
uint16_t temperature_register() {
    int sixteenths = sensor.temp_mdeg * 16 / 1000;
    uint16_t r = uint16_t(sixteenths) & 0x1fff;
    if (sixteenths >= limit_sixteenths(sensor.reg[4])) r |= 0x8000;
    if (sixteenths > limit_sixteenths(sensor.reg[2])) r |= 0x4000;
    if (sixteenths < limit_sixteenths(sensor.reg[3])) r |= 0x2000;
    return r;
}

uint16_t sensor_read(int reg) {
    if (reg == 5) return temperature_register();
    return reg >= 0 && reg < 8 ? sensor.reg[reg] : 0;
}

// Writes to the other registers are dropped silently.
void sensor_write(int reg, uint16_t value) {
    if (reg == 1) sensor.reg[1] = value & 0x07ff;
    if (reg >= 2 && reg <= 4) sensor.reg[reg] = value & 0x1ffc;
}

uint16_t swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// The register pointer outlives the transfer: a byte write sets it, and a later byte read uses it.
int sensor_xfer(int read, int command, int size, uint16_t *data) {
    switch (size) {
    case I2C_SMBUS_QUICK: return 0;
    case I2C_SMBUS_BYTE:
        if (read) *data = uint8_t(sensor_read(sensor.pointer) >> 8);
        else sensor.pointer = command & 0xff;
        return 0;
    case I2C_SMBUS_BYTE_DATA:
        sensor.pointer = command & 0xff;
        if (read) *data = uint8_t(sensor_read(sensor.pointer) >> 8);
        return 0;     // a one-byte write leaves a word register unchanged
    // Reading register 6, which holds 0x1131, therefore returns 0x3111.
    case I2C_SMBUS_WORD_DATA:
        sensor.pointer = command & 0xff;
        // The first byte on the wire travels in the low byte of the word.
        if (read) *data = swap16(sensor_read(sensor.pointer));
        else sensor_write(sensor.pointer, swap16(*data));
        return 0;
    }
    return EOPNOTSUPP;
}

// Every byte written to an output port lands on its pins; the last one stays.
int port_xfer(int idx, int read, int command, int size, uint16_t *data) {
    switch (size) {
    case I2C_SMBUS_QUICK: return 0;
    case I2C_SMBUS_BYTE:
        if (read) *data = ports[idx];
        else ports[idx] = uint8_t(command);
        break;
    case I2C_SMBUS_BYTE_DATA:
        // The port has no registers, so the command byte itself lands on the pins, even in a read.
        ports[idx] = uint8_t(command);
        if (read) *data = ports[idx];
        else ports[idx] = uint8_t(*data);
        break;
    case I2C_SMBUS_WORD_DATA:
        // A word write puts three bytes on the wire: command, low, high. The high one comes last
        // and stays.
        ports[idx] = uint8_t(command);
        if (read) *data = uint16_t(ports[idx] | ports[idx] << 8);
        else ports[idx] = uint8_t(*data >> 8);
        break;
    default: return EOPNOTSUPP;
    }
    return 0;
}

}  // namespace

unsigned long i2c_functionality() {
    return I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
           I2C_FUNC_SMBUS_WORD_DATA;
}

int i2c_transfer(int addr, int read, int command, int size, uint16_t *data) {
    int64_t t = mono_ns();
    int err = 0;
    bool bar_written = false;
    int bar_byte = 0;
    {
        // The block ends before the notifications below, so they run without this non-recursive
        // mutex.
        std::lock_guard<std::mutex> g(mu);
        int idx = port_index(addr);
        if (addr < 0 || addr > 127) err = ENXIO;
        else if (faults[addr]) err = faults[addr];
        else if (addr == kSe97b) err = sensor_xfer(read, command, size, data);
        else if (idx >= 0) {
            uint8_t before = ports[idx];
            err = port_xfer(idx, read, command, size, data);
            // A write counts even if the value is unchanged; a read counts only when its command
            // byte changed the port.
            if (!err && addr == kBarPort && (!read || before != ports[idx])) {
                bar_written = true;
                bar_byte = ports[idx];
            }
        } else err = ENXIO;
        // A failed read logs 0, as does a byte write, whose value is already in the command.
        int shown = (read && !err) || (!read && size != I2C_SMBUS_BYTE) ? *data : 0;
        // When full, the log drops new records, so earlier indexes stay valid.
        if (log.size() < (1u << 20)) log.push_back({t, addr, read, size, command & 0xff, shown, err});
    }
    if (bar_written) timeline_add(kLedBar, bar_level(bar_byte) > 0, bar_byte);
    else change_notify();
    return err;
}

void i2c_set_fault(int addr, int err) {
    std::lock_guard<std::mutex> g(mu);
    if (addr >= 0 && addr < 128) faults[addr] = err;
}

std::vector<I2cRecord> i2c_log_copy(size_t from) {
    std::lock_guard<std::mutex> g(mu);
    if (from >= log.size()) return {};
    return std::vector<I2cRecord>(log.begin() + from, log.end());
}

void i2c_set_temperature_mdeg(int mdeg) {
    std::lock_guard<std::mutex> g(mu);
    sensor.temp_mdeg = mdeg;
}

int i2c_temperature_mdeg() {
    std::lock_guard<std::mutex> g(mu);
    return sensor.temp_mdeg;
}

int i2c_port(int addr) {
    std::lock_guard<std::mutex> g(mu);
    int idx = port_index(addr);
    return idx < 0 ? -1 : ports[idx];
}

}  // namespace vb
