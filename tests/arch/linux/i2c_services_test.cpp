// I2C services: what each operation puts on the bus, the order in which
// arguments are refused, failure reports, and the bus lock.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "i2c_fake_bus.h"

namespace {

using Strings = std::vector<std::string>;

// Descriptor of /dev/i2c-0 as opened by the services.
int BusFd() {
    // Finds the descriptor by its target: each entry in /proc/self/fd is a symbolic link to what
    // that descriptor has open, so the entry whose link reads /dev/i2c-0 carries the wanted number
    // as its name. The result stays -1 when no link matches, and the last match wins if there are
    // several.
    DIR *dir = opendir("/proc/self/fd");
    int found = -1;
    while (dirent *e = readdir(dir)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink() does not terminate its result. The zeroed buffer with one byte held back does
        // that, and a target cut at 63 characters can't equal the short path compared here.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/i2c-0") {
            found = atoi(e->d_name);
        }
    }
    closedir(dir);
    return found;
}

using I2cServicesTest = FakeBusTest;

// Register 2 gets 0x01B8 as the bytes 01 then B8. The fake register and the bus log are both
// checked, so a swap that is wrong in both directions can't cancel itself out.
TEST_F(I2cServicesTest, WordsTravelMostSignificantByteFirst) {
    ASSERT_EQ(I2cSelectiveWriteWord(0x18, 2, 0x01B8), 0);
    EXPECT_EQ(fake_bus().se97b[2], 0x01B8);

    fake_bus().se97b[5] = 0xC190;
    uint16_t word = 0;
    ASSERT_EQ(I2cSelectiveReadWord(0x18, 5, &word), 0);
    EXPECT_EQ(word, 0xC190);

    EXPECT_EQ(fake_bus_log(), (Strings{"18 W 02 01 B8", "18 R 05 C1 90"}));
}

// One successful service call and its expected trace. onBus is the log line in hex: address,
// direction, the register if there is one, then the data bytes. The plain function pointer works
// because the lambdas in the table capture nothing.
struct RequestCase {
    const char *name;
    int32_t (*run)(uint32_t *out);
    const char *onBus;
    uint32_t out;
    int settles;  // pause after byte-data and word-data writes only
};

// Arguments wider than a byte are cut to their low eight bits: 0x1E5 goes out as E5 and 0x1AB as
// AB. Offset 255 is the highest one accepted for address 0x18; 256 is refused in kRefused.
const RequestCase kRequests[] = {
    {"write byte", [](uint32_t *) { return I2cWriteByte(0x58, 0x1E5); }, "58 W E5", 0, 0},
    {"selective write byte", [](uint32_t *) { return I2cSelectiveWriteByte(0x18, 255, 0x1AB); }, "18 W FF AB", 0, 1},
    {"selective write word", [](uint32_t *) { return I2cSelectiveWriteWord(0x18, 3, 0x1FEC); }, "18 W 03 1F EC", 0,
     1},
    {"read byte",
     [](uint32_t *out) {
         // The service stores through a uint8_t pointer, so the result passes through a local of
         // that width and is widened into the common out value afterwards.
         uint8_t b = 0;
         int32_t rc = I2cReadByte(0x68, &b);
         *out = b;
         return rc;
     },
     "68 R 5A", 0x5A, 0},
    {"selective read byte",
     [](uint32_t *out) {
         uint8_t b = 0;
         int32_t rc = I2cSelectiveReadByte(0x18, 6, &b);
         *out = b;
         return rc;
     },
     "18 R 06 11", 0x11, 0},
    {"selective read word",
     [](uint32_t *out) {
         uint16_t w = 0;
         int32_t rc = I2cSelectiveReadWord(0x18, 7, &w);
         *out = w;
         return rc;
     },
     "18 R 07 A2 03", 0xA203, 0},
};

// All rows share one fake, so each starts from a reset bus and zeroed call counters. The port
// value is set between the two resets, ready for the row that reads 0x68; the other rows don't use
// it.
TEST_F(I2cServicesTest, EachOperationIsOneRequestUnderTheBusLock) {
    for (const RequestCase &c : kRequests) {
        SCOPED_TRACE(c.name);
        fake_bus_reset();
        fake_set_port(0x68, 0x5A);
        fake_calls_reset();
        uint32_t out = 0;
        EXPECT_EQ(c.run(&out), 0);
        // Write rows never touch out, so it must still be 0; read rows must deliver the value that
        // was on the bus.
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(fake_bus_log(), Strings{c.onBus});
        EXPECT_EQ(fake_bus().ioctls, 2);  // address selection, then the request
        EXPECT_EQ(fake_calls().semWaits, 1);
        // A value of 1 means the lock is free again. A forgotten post would leave 0 and block the
        // next caller, while one post too many would leave 2 and let two callers in.
        EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
        EXPECT_EQ(fake_calls().settles, c.settles);
    }
}

// A call that must be turned down on its arguments alone, with the single log line that names the
// failed check.
struct RefusedCase {
    int32_t (*run)();
    const char *message;
};

// Valid destinations for the rows that must get past the null pointer check to reach a later one.
// They live at namespace scope because lambdas without captures can't use local variables.
uint8_t byteOut;
uint16_t wordOut;

// Each row breaks two rules where it can, to show which one is checked first.
const RefusedCase kRefused[] = {
    {[] { return I2cWriteByte(0x20, 1); }, "I2cWriteByte() dev addr 0x20 is not supported"},
    {[] { return I2cWriteByte(0x05, 1); }, "I2cWriteByte() dev addr 0x 5 is not supported"},
    {[] { return I2cSelectiveWriteByte(0x20, 999, 0); }, "I2cSelectiveWriteByte() dev addr 0x20 is not supported"},
    {[] { return I2cSelectiveWriteByte(0x58, 1, 0); }, "I2cSelectiveWriteByte() offset: 1 exceed maximum bytes 1"},
    {[] { return I2cSelectiveWriteByte(0x18, 256, 0); },
     "I2cSelectiveWriteByte() offset: 256 exceed maximum bytes 256"},
    {[] { return I2cSelectiveWriteWord(0x20, 256, 0); }, "I2cSelectiveWriteWord() offset: 256 exceed maximun offset"},
    {[] { return I2cSelectiveWriteWord(0x20, 2, 0); }, "I2cSelectiveWriteWord() dev addr 0x20 is not supported"},
    {[] { return I2cSelectiveWriteWord(0x69, 1, 0); }, "I2cSelectiveWriteWord() offset: 1 exceed maximum bytes 1"},
    {[] { return I2cReadByte(0x20, nullptr); }, "I2cReadByte() dev addr 0x20 is not supported"},
    {[] { return I2cReadByte(0x58, nullptr); }, "I2cReadByte() pData: NULL pointer"},
    {[] { return I2cSelectiveReadByte(0x20, 256, nullptr); }, "I2cSelectiveReadByte() offset: 256 exceed maximun offset"},
    {[] { return I2cSelectiveReadByte(0x20, 0, nullptr); }, "I2cSelectiveReadByte() pData: NULL pointer"},
    {[] { return I2cSelectiveReadByte(0x20, 0, &byteOut); }, "I2cSelectiveReadByte() dev addr 0x20 is not supported"},
    {[] { return I2cSelectiveReadWord(0x18, UINT_MAX, &wordOut); },
     "I2cSelectiveReadWord() offset: -1 exceed maximun offset"},
    {[] { return I2cSelectiveReadWord(0x20, 0, nullptr); }, "I2cSelectiveReadWord() pwData: NULL pointer"},
    {[] { return I2cSelectiveReadWord(0x20, 0, &wordOut); }, "I2cSelectiveReadWord() dev addr 0x20 is not supported"},
};

TEST_F(I2cServicesTest, RefusedArgumentsNeverReachTheBusOrTheLock) {
    for (const RefusedCase &c : kRefused) {
        SCOPED_TRACE(c.message);
        // A fresh capture for each row, so the comparison below sees this row's message and fails
        // on a second one.
        LogCapture one;
        fake_calls_reset();
        fake_bus_clear_log();
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(one.messages(), Strings{c.message});
        EXPECT_EQ(fake_bus().ioctls, 0);
        EXPECT_EQ(fake_calls().semWaits, 0);
    }
}

// A call made while failingAddr answers with err. The log line contains the bus descriptor, which
// is known only at run time, so the expected text is kept as a format.
struct FailureCase {
    int failingAddr;
    int err;
    int32_t (*run)(uint32_t *out);
    const char *format;  // %d: the bus descriptor
};

// The word write row shows the byte order at the SMBus call: the caller's 0x01B8 is reported as
// 0xb801, because the service swaps it before a call that sends the low byte first.
const FailureCase kFailures[] = {
    {0x58, ENXIO, [](uint32_t *) { return I2cWriteByte(0x58, 0xE5); },
     "i2c_smbus_write_byte() fd: %d error: No such device or address"},
    {0x18, EIO, [](uint32_t *) { return I2cSelectiveWriteByte(0x18, 4, 0x7F); },
     "i2c_smbus_write_byte_data() dev: %d data: 0x4 0x7f  error: Input/output error"},
    {0x18, EIO, [](uint32_t *) { return I2cSelectiveWriteWord(0x18, 2, 0x01B8); },
     "i2c_smbus_write_word_data() dev: %d addr: 0x18 data 0x2 0xb801 error: Input/output error"},
    {0x68, ENXIO,
     [](uint32_t *out) {
         // 0x77 is a marker, not a bus value. The service must leave it alone on failure, and
         // copying it to out lets the test see that.
         uint8_t b = 0x77;
         int32_t rc = I2cReadByte(0x68, &b);
         *out = b;
         return rc;
     },
     "i2c_smbus_read_byte() fd: %d error: No such device or address"},
    {0x18, EIO,
     [](uint32_t *out) {
         uint8_t b = 0x77;
         int32_t rc = I2cSelectiveReadByte(0x18, 5, &b);
         *out = b;
         return rc;
     },
     "i2c_smbus_read_byte_data() fd: %d addr: 0x18 offset: 0x5 error: Input/output error"},
    {0x18, ENXIO,
     [](uint32_t *out) {
         uint16_t w = 0x77;
         int32_t rc = I2cSelectiveReadWord(0x18, 5, &w);
         *out = w;
         return rc;
     },
     "i2c_smbus_read_word_data() fd: %d addr: 0x18 offset: 0x5 error: No such device or address"},
};

TEST_F(I2cServicesTest, AFailedRequestIsReportedReleasesTheLockAndStoresNothing) {
    // The descriptor has to be known before the loop, as it is part of each expected message.
    // Without an open bus device the test stops here instead of comparing against -1.
    const int fd = BusFd();
    ASSERT_GE(fd, 0);
    for (const FailureCase &c : kFailures) {
        char expected[200];
        snprintf(expected, sizeof expected, c.format, fd);
        SCOPED_TRACE(expected);
        fake_bus_reset();
        // The error is injected after the reset, so it applies to this row's address on an
        // otherwise fresh bus.
        fake_bus().failErrno[c.failingAddr] = c.err;
        fake_calls_reset();
        LogCapture one;
        uint32_t out = 0x77;
        EXPECT_EQ(c.run(&out), -1);
        EXPECT_EQ(out, 0x77u);
        EXPECT_EQ(one.messages(), Strings{expected});
        EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
        // Two of the rows are register writes that would pause after success; a failed one must
        // return without the pause.
        EXPECT_EQ(fake_calls().settles, 0);
    }
}

// One injected EINTR makes the first sem_wait() fail. The service has to wait again, hence two
// waits for one write, and the caller sees neither an error nor a log line.
TEST_F(I2cServicesTest, AnInterruptedWaitIsRetried) {
    fake_calls().semFailures = 1;
    fake_calls().semFailErrno = EINTR;
    EXPECT_EQ(I2cWriteByte(0x58, 0xFE), 0);
    EXPECT_EQ(fake_calls().semWaits, 2);
    EXPECT_EQ(fake_port(0x58), 0xFE);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(I2cServicesTest, AFailedWaitGivesUpWithoutAnUnearnedPost) {
    fake_calls().semFailures = 1;
    fake_calls().semFailErrno = EINVAL;
    EXPECT_EQ(I2cWriteByte(0x58, 0xFE), -1);
    EXPECT_EQ(log.messages(), Strings{"sem_wait(/i2c_sem) error: Invalid argument"});
    EXPECT_EQ(fake_bus().ioctls, 0);
    // 0xFF is the port's untouched value, so the 0xFE of the refused write never arrived.
    EXPECT_EQ(fake_port(0x58), 0xFF);
    // A post after the failed wait would leave 2 and end mutual exclusion.
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
}

}  // namespace
