// MAX7325 driver: bar bytes, read-modify-write bit operations, the driver
// lock, and concurrent writers in two processes and two threads.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "i2c_fake_bus.h"

namespace {

using Strings = std::vector<std::string>;
using Max7325Test = FakeBusTest;

// The index in the table is the level: level 0 writes FF, level 3 writes E5 and level 5 writes 85.
// Since the bar owns the whole port, no earlier value has to be read and kept.
TEST_F(Max7325Test, BarLevelsWriteTheirWholeByte) {
    const char *kBytes[] = {"58 W FF", "58 W FE", "58 W FA", "58 W E5", "58 W C5", "58 W 85"};
    for (uint32_t level = 0; level <= 5; ++level) max7325_signal_bar(level);
    EXPECT_EQ(fake_bus_log(), Strings(std::begin(kBytes), std::end(kBytes)));
    EXPECT_EQ(fake_calls().semWaits, 6);  // the bus lock only: no driver lock, no read

    fake_bus_clear_log();
    // Level 6 is the first one past the table. It is ignored silently: no transfer and no log
    // line.
    max7325_signal_bar(6);
    EXPECT_TRUE(fake_bus_log().empty());
    EXPECT_TRUE(log.messages().empty());
}

// One bit operation on one port. before is loaded into the port first, and after is the whole byte
// expected on the bus, so a change to a neighbouring bit shows up as well.
struct BitCase {
    const char *name;
    void (*op)();
    int port;
    int before;
    int after;  // -1: nothing written
};

// The starting bytes make changed bits visible. USB LED 1 is lit by a low bit 3, so on turns FF
// into F7 and off turns 00 into 08. Channel modes use bits 0 to 2: mode 1 gives 111, mode 2 gives
// 010 and mode 3 gives 100. An unknown channel mode writes 5A back unchanged, whereas mode 3 of
// max7325_p_bits56() reads but doesn't write. For the flags, nonzero values such as 5 or 2 count
// as set.
const BitCase kBitOps[] = {
    {"usb led 1 on", [] { max7325_usb_led(0, 1); }, 0x68, 0xFF, 0xF7},
    {"usb led 2 on", [] { max7325_usb_led(1, 1); }, 0x68, 0xFF, 0xEF},
    {"usb led 1 off", [] { max7325_usb_led(0, 0); }, 0x68, 0x00, 0x08},
    {"relay open", [] { max7325_relay(1); }, 0x68, 0xFF, 0x7F},
    {"relay close", [] { max7325_relay(0); }, 0x68, 0x00, 0x80},
    {"eth fd led off", [] { max7325_eth_fd_led(0); }, 0x68, 0xFF, 0xFE},
    {"eth fd led on", [] { max7325_eth_fd_led(5); }, 0x68, 0x00, 0x01},
    {"p bits56 mode 0", [] { max7325_p_bits56(0); }, 0x68, 0x00, 0x60},
    {"p bits56 mode 1", [] { max7325_p_bits56(1); }, 0x68, 0xFF, 0xDF},
    {"p bits56 mode 2", [] { max7325_p_bits56(2); }, 0x68, 0xFF, 0xBF},
    {"p bits56 mode 3", [] { max7325_p_bits56(3); }, 0x68, 0xFF, -1},
    {"usb port 1 power on", [] { max7325_usb_power(0, 1); }, 0x59, 0x00, 0x80},
    {"usb port 2 power on", [] { max7325_usb_power(1, 1); }, 0x59, 0x00, 0x40},
    {"usb port 1 power off", [] { max7325_usb_power(0, 0); }, 0x59, 0xFF, 0x7F},
    {"chan 0 mode 1", [] { max7325_chan_mode(0, 1); }, 0x59, 0x00, 0x07},
    {"chan 0 mode 2", [] { max7325_chan_mode(0, 2); }, 0x59, 0xFF, 0xFA},
    {"chan 0 mode 3", [] { max7325_chan_mode(0, 3); }, 0x59, 0x00, 0x04},
    {"chan 0 other mode", [] { max7325_chan_mode(0, 4); }, 0x59, 0x5A, 0x5A},
    {"o bit3 flag 0", [] { max7325_o_bit3(0); }, 0x59, 0x00, 0x08},
    {"o bit3 flag set", [] { max7325_o_bit3(2); }, 0x59, 0xFF, 0xF7},
    {"chan 0 bit4 on", [] { max7325_chan_bit4(0, 1); }, 0x59, 0x00, 0x10},
    {"chan 0 bit4 off", [] { max7325_chan_bit4(0, 0); }, 0x59, 0xFF, 0xEF},
    {"chan 0 bit5 on", [] { max7325_chan_bit5(0, 1); }, 0x59, 0x00, 0x20},
    {"chan 1 mode 2", [] { max7325_chan_mode(1, 2); }, 0x69, 0xFF, 0xFA},
    {"chan 1 bit4 on", [] { max7325_chan_bit4(1, 1); }, 0x69, 0x00, 0x10},
    {"chan 1 bit5 off", [] { max7325_chan_bit5(1, 0); }, 0x69, 0xFF, 0xDF},
};

// Builds a line in the bus log's own format, for example "68 R FF" for reading 0xFF from port
// 0x68.
std::string Xfer(int addr, char rw, int byte) {
    char text[16];
    snprintf(text, sizeof text, "%02X %c %02X", addr, rw, byte);
    return text;
}

TEST_F(Max7325Test, BitOperationsChangeOnlyTheirBitsUnderTheDriverLock) {
    for (const BitCase &c : kBitOps) {
        SCOPED_TRACE(c.name);
        fake_bus_reset();
        fake_set_port(c.port, c.before);
        fake_calls_reset();
        c.op();
        // The read has to come first, because the new byte is made from the port's current one.
        // With after at -1 the read stays the only transfer, which makes two semaphore waits
        // instead of three.
        Strings expected{Xfer(c.port, 'R', c.before)};
        if (c.after >= 0) expected.push_back(Xfer(c.port, 'W', c.after));
        EXPECT_EQ(fake_bus_log(), expected);
        // Driver lock, then the bus lock of each transfer.
        EXPECT_EQ(fake_calls().semWaits, 1 + static_cast<int>(expected.size()));
        EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);
        EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    }
}

// Only selectors 0 and 1 exist. The check comes before the driver lock is taken, so a bad selector
// costs neither a wait nor a transfer.
TEST_F(Max7325Test, SelectorsAboveOneDoNothingAtAll) {
    max7325_usb_led(2, 1);
    max7325_usb_power(2, 1);
    max7325_chan_mode(2, 1);
    max7325_chan_bit4(7, 1);
    max7325_chan_bit5(2, 1);
    EXPECT_EQ(fake_bus().ioctls, 0);
    EXPECT_EQ(fake_calls().semWaits, 0);
    EXPECT_TRUE(log.messages().empty());
}

// Without the current byte there is nothing to base the other seven bits on, so a failed read must
// end the operation. The lock still has to be released on that path.
TEST_F(Max7325Test, AFailedReadWritesNothingAndReleasesTheDriverLock) {
    fake_bus().failErrno[0x68] = ENXIO;
    max7325_usb_led(0, 1);
    EXPECT_EQ(fake_bus_log(), Strings{"68 R 00 FAIL"});
    EXPECT_EQ(log.count("max7325Read() fail to read addr: 0x68"), 1);
    EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);

    // Unlocked: the next change goes through.
    fake_bus().failErrno[0x68] = 0;
    // The port still holds FF from before the failure, so clearing bit 3 gives F7.
    max7325_usb_led(0, 1);
    EXPECT_EQ(fake_port(0x68), 0xF7);
}

TEST_F(Max7325Test, AFailedDriverLockSkipsTheChangeWithoutAnUnearnedPost) {
    // The first wait of the operation is the one for the driver lock, so a single injected failure
    // hits that lock and not the bus lock. EINVAL, unlike EINTR, isn't retried.
    fake_calls().semFailures = 1;
    fake_calls().semFailErrno = EINVAL;
    max7325_relay(1);
    EXPECT_EQ(log.messages(), Strings{"sem_wait(/max7325_sem) error: Invalid argument"});
    EXPECT_EQ(fake_bus().ioctls, 0);
    EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);
}

TEST_F(Max7325Test, RawAccessReportsFailures) {
    fake_set_port(0x59, 0xA5);
    EXPECT_EQ(max7325Read(0x59), 0xA5);
    // The mask keeps the low half: A5 & 0F is 05. The result is wider than a byte, so the -1 of a
    // failed read below can't be mistaken for FF under a full mask.
    EXPECT_EQ(max7325_read_bits(0x59, 0x0F), 0x05);

    fake_bus().failErrno[0x58] = EIO;
    fake_bus().failErrno[0x59] = EIO;
    EXPECT_EQ(max7325_read_bits(0x59, 0xFF), -1);
    max7325_signal_bar(3);
    EXPECT_EQ(log.count("max7325Read() fail to read addr: 0x59"), 1);
    EXPECT_EQ(log.count("max7325Write() fail to write addr: 0x58 data: 0xe5"), 1);
}

TEST_F(Max7325Test, InitReadsBackTheControlPortAndWritesNothing) {
    fake_set_port(0x59, 0x5A);
    max7325_Init();
    EXPECT_EQ(fake_bus_log(), Strings{"59 R 5A"});
    EXPECT_EQ(log.messages(), (Strings{"max7325_Init() O = 0x5a", "max7325_Init() success"}));
}

// Two processes switch their own bit of one port back and forth. Each change
// is a read and a write; without the driver lock a write built on a stale
// read silently undoes the other process's change.
TEST_F(Max7325Test, TwoProcessesLoseNoUpdate) {
    // Recording is off because the children make 2 x 401 x 2 = 1604 transfers; the counters and
    // the port value carry the result. The parent can check them only because the fake's state is
    // shared across fork().
    fake_bus().record = false;
    fake_set_port(0x59, 0x00);
    constexpr int kRounds = 400;
    pid_t children[2];
    for (int who = 0; who < 2; ++who) {
        children[who] = fork();
        ASSERT_GE(children[who], 0);
        if (children[who] == 0) {
            // The bound is inclusive: i runs from 0 to 400, and the last, even value switches the
            // bit on.
            for (int i = 0; i <= kRounds; ++i) {
                const int on = i % 2 == 0;  // ends on
                if (who == 0) max7325_chan_bit4(0, on);
                else max7325_chan_bit5(0, on);
            }
            // _exit() keeps the child from returning into the test runner and going through the
            // parent's teardown and exit handlers.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(fake_bus().lostUpdates, 0);
    EXPECT_EQ(fake_bus().crossedRequests, 0);
    // Bit 4 from one child and bit 5 from the other: 0x10 | 0x20. The final byte alone could hide
    // an update lost midway, which is why lostUpdates is checked too.
    EXPECT_EQ(fake_port(0x59), 0x30);
    EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
}

// The LED engine blinks the bar from its own timer thread while the main
// thread reads the sensor: every request must still follow its own address
// selection, and neither side may stall the other for good.
TEST_F(Max7325Test, BarThreadAndSensorReadsShareTheBus) {
    fake_bus().record = false;
    constexpr int kRounds = 2000;
    std::thread bar([] {
        for (int i = 0; i < kRounds; ++i) max7325_signal_bar(i % 2 == 0 ? 1 : 0);
    });
    int good = 0;
    for (int i = 0; i < kRounds; ++i) {
        int32_t milli = 0;
        // Adds 1 only if the read succeeded and gave exactly 25 degrees; an answer belonging to
        // the other thread's request would break one or the other.
        good += se97b_read_temperature(&milli, nullptr) == 0 && milli == 25000;
    }
    // Joined before the checks, since a bar write still in progress could hold the bus lock or
    // change the port. The last round, 1999, is odd and writes level 0, so the port ends at FF.
    bar.join();
    EXPECT_EQ(good, kRounds);
    EXPECT_EQ(fake_bus().crossedRequests, 0);
    EXPECT_EQ(fake_port(0x58), 0xFF);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
}

}  // namespace
