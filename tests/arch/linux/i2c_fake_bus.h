// An in-process I2C adapter for the unit tests. The library's ioctl calls are
// redirected here at link time (--wrap=ioctl), together with the semaphore wait and the
// sleeps, so the tests see every transfer and never wait for real.
//
// The adapter models bus 0 of the board: the SE97B at 0x18 (16-bit registers,
// most significant byte first on the bus) and the four MAX7325 port bytes at
// 0x58, 0x59, 0x68 and 0x69. Its state lives in MAP_SHARED memory, so forked
// processes share one bus, exactly like processes sharing the real device.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct FakeXfer {
    uint8_t addr;
    bool read;
    bool ok;
    uint8_t n;         // bytes on the bus after the address byte
    uint8_t bytes[3];  // command byte first (if any), then data in bus order
};

struct FakeBus {
    // I2C_FUNCS answer, or its errno when funcsErrno is set.
    unsigned long funcs;
    int funcsErrno;
    // Address chosen by I2C_SLAVE_FORCE: state of the one open file that all
    // threads and forked children share.
    std::atomic<int> selected;
    std::atomic<int> selectedBy;  // thread id that selected it
    // A request issued by another thread (of any process) than the one that selected the
    // device: the bus lock failed to make selection and request one unit.
    std::atomic<int> crossedRequests;
    // A port write from a process whose last read of that port is older than
    // the port's last write: a read-modify-write that lost an update.
    std::atomic<int> lostUpdates;

    uint16_t se97b[8];
    uint8_t ports[4];      // 0x58, 0x59, 0x68, 0x69
    uint8_t readOr[4];     // bits that always read back as 1 (inputs pulled up)
    uint32_t portVersion[4];
    int failErrno[128];    // transfers to an address fail with this errno

    // One-shot read-back fault: the next read of corruptAddr while it holds
    // corruptWhen answers corruptAnswer instead.
    int corruptAddr;
    int corruptWhen;
    int corruptAnswer;

    struct Reader {
        std::atomic<int> pid;
        uint32_t readVersion[4];
    } readers[8];

    std::atomic<int> ioctls;  // every I2C ioctl that reached the adapter
    bool record;
    std::atomic<int> count;
    FakeXfer log[8192];
};

FakeBus &fake_bus();
void fake_bus_reset();
// The recorded transfers as "18 W 02 01 B8", "58 R FF", a failed one with
// " FAIL" appended.
std::vector<std::string> fake_bus_log();
void fake_bus_clear_log();
int fake_port(int addr);
void fake_set_port(int addr, int value);

// Wrapped calls, per process.
struct FakeCalls {
    std::atomic<int> semWaits;     // semaphore waits (any thread)
    std::atomic<int> semFailures;  // the next n waits fail ...
    int semFailErrno;              // ... with this errno
    long sleptSeconds;   // sum of sleep() arguments
    std::vector<unsigned> sleeps;
    std::atomic<int> settles;      // nanosleep/usleep calls (the library's short pauses)
    int exitAtSleep;     // when > 0: _exit(0) at the sleep(exitAtSleepSeconds) call number n
    unsigned exitAtSleepSeconds;
};
FakeCalls &fake_calls();
void fake_calls_reset();

// Value of a named semaphore, -1 when it does not exist.
int sem_value(const char *name);
// Sandbox with a private /dev (and /dev/shm). False when refused.
bool fake_sandbox_ready();

#include <gtest/gtest.h>

#include "i2c_services_libs.h"
#include "log_capture.h"
#include "max7325iop_libs.h"
#include "se97b_sensor_libs.h"

// A ready bus (/dev/i2c-0 present, all three locks open), an adapter at its
// power-on state and an empty transfer log for every test.
class FakeBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fake_sandbox_ready()) GTEST_SKIP() << "no private mount namespace";
        static bool started = [] {
            fake_bus_reset();
            write_text_file("/dev/i2c-0");
            I2cInit();
            se97b_init();
            max7325_Init();
            return I2cIsReady() && se97b_is_init();
        }();
        ASSERT_TRUE(started);
        fake_bus_reset();
        fake_calls_reset();
    }
    static void write_text_file(const char *path);
    LogCapture log;
};
