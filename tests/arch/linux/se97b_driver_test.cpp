// SE97B driver: register conversions, limit writes, configuration fields
// under the driver lock, and the print formats.
#include <cerrno>
#include <string>
#include <vector>

#include "i2c_fake_bus.h"

namespace {

using Strings = std::vector<std::string>;
using Se97bTest = FakeBusTest;

// A raw temperature register word and what it must decode to. Bits 15 to 13 become flags, bit 12
// is the sign, and bits 11 to 1 count steps of 0.125 degrees in two's complement.
struct TempCase {
    uint16_t word;
    int32_t milli;
    uint8_t flags;
};

TEST_F(Se97bTest, TemperatureWordsConvertToMillidegreesAndFlags) {
    // With the flag bits removed, a word counts sixteenths of a degree. 0x0190 is 400, so 25
    // degrees; 0x1FF8 is 8 below 0x2000, so -0.5. 0xC190 has the top bits 110, giving flags 6 with
    // the same 25 degrees.
    const TempCase kCases[] = {
        {0x0190, 25000, 0}, {0x1FF8, -500, 0},   {0x1E70, -25000, 0}, {0x1000, -256000, 0},
        {0x1FFE, -125, 0},  {0x0FFE, 255875, 0}, {0xC190, 25000, 6},  {0x3FFF, -125, 1},
        {0x0191, 25000, 0},  // bit 0 is below the driver's resolution
    };
    for (const TempCase &c : kCases) {
        SCOPED_TRACE(c.word);
        fake_bus().se97b[5] = c.word;
        // Neither start value is an expected result in the table, so a call that returns 0 without
        // storing anything is caught.
        int32_t milli = 1;
        uint8_t flags = 0xFF;
        ASSERT_EQ(se97b_read_temperature(&milli, &flags), 0);
        EXPECT_EQ(milli, c.milli);
        EXPECT_EQ(flags, c.flags);
    }
    // Both outputs are optional: a caller may pass null for either and the read still succeeds.
    EXPECT_EQ(se97b_read_temperature(nullptr, nullptr), 0);
}

// Used in both directions: the read test turns word into milli, and the write test turns milli
// into word. reg is the register that the selector must address.
struct LimitCase {
    int32_t selector;
    int reg;
    uint16_t word;
    int32_t milli;
};

TEST_F(Se97bTest, LimitWordsConvertToMillidegrees) {
    // Limits move in quarter degrees, so bit 2 is the lowest one that counts. 0xE1BB without bits
    // 15 to 13 and 1 to 0 is 0x01B8, which is 440 sixteenths or 27.5 degrees.
    const LimitCase kCases[] = {
        {SE97B_LIMIT_UPPER, 2, 0x01B8, 27500},
        {SE97B_LIMIT_LOWER, 3, 0x1FEC, -1250},
        {SE97B_LIMIT_CRITICAL, 4, 0x01E4, 30250},
        {SE97B_LIMIT_UPPER, 2, 0xE1BB, 27500},  // bits 15..13 and 1..0 are not part of it
        {SE97B_LIMIT_LOWER, 3, 0x1004, -255750},
    };
    for (const LimitCase &c : kCases) {
        SCOPED_TRACE(c.word);
        fake_bus().se97b[c.reg] = c.word;
        int32_t milli = 0;
        ASSERT_EQ(se97b_read_limit(c.selector, &milli), 0);
        EXPECT_EQ(milli, c.milli);
    }
}

TEST_F(Se97bTest, LimitWritesRoundTowardsZeroAndStayInRange) {
    // A limit is cut to whole steps of 250 before it is encoded: 27749 gives 110 steps, the same
    // word as 27500. Rounding towards zero makes -100 zero, not -250.
    const LimitCase kCases[] = {
        {SE97B_LIMIT_LOWER, 3, 0x1FEC, -1250},
        {SE97B_LIMIT_UPPER, 2, 0x01B8, 27500},
        {SE97B_LIMIT_CRITICAL, 4, 0x01E4, 30250},
        {SE97B_LIMIT_LOWER, 3, 0x0000, -100},
        {SE97B_LIMIT_UPPER, 2, 0x01B8, 27749},
        // Beyond +-255.75 degrees the limit is clamped: wrapping into the sign
        // bit would turn +300 degrees into a negative limit.
        {SE97B_LIMIT_CRITICAL, 4, 0x0FFC, 300000},
        {SE97B_LIMIT_LOWER, 3, 0x1004, -300000},
    };
    for (const LimitCase &c : kCases) {
        SCOPED_TRACE(c.milli);
        // The register starts with all bits set, so the row that expects 0x0000 proves that a
        // write took place and that the unused bits are written as zeros.
        fake_bus().se97b[c.reg] = 0xFFFF;
        ASSERT_EQ(se97b_set_limit(c.selector, c.milli), 0);
        EXPECT_EQ(fake_bus().se97b[c.reg], c.word);
    }
}

// The valid selectors are 1 to 3, so 0 and 4 test both edges. The ioctl count covers all seven
// calls together: none may even select the chip's address.
TEST_F(Se97bTest, OutOfRangeSelectorsAndNullResultsMakeNoTransfer) {
    int32_t milli = 0;
    EXPECT_EQ(se97b_read_limit(0, &milli), -1);
    EXPECT_EQ(se97b_read_limit(4, &milli), -1);
    EXPECT_EQ(se97b_set_limit(0, 1000), -1);
    EXPECT_EQ(se97b_set_limit(4, 1000), -1);
    EXPECT_EQ(se97b_manufacturer_id(nullptr), -1);
    EXPECT_EQ(se97b_device_id(nullptr), -1);
    EXPECT_EQ(se97b_reg_read(1, nullptr), -1);
    EXPECT_EQ(fake_bus().ioctls, 0);
}

TEST_F(Se97bTest, IdentificationAndRawRegisters) {
    uint16_t id = 0;
    ASSERT_EQ(se97b_manufacturer_id(&id), 0);
    EXPECT_EQ(id, 0x1131);
    ASSERT_EQ(se97b_device_id(&id), 0);
    EXPECT_EQ(id, 0xA203);
    ASSERT_EQ(se97b_reg_write(1, 0x0208), 0);
    // back() is the register write, since the two ID reads were logged before it. The word 0x0208
    // follows register 1 with its high byte first.
    EXPECT_EQ(fake_bus_log().back(), "18 W 01 02 08");
}

TEST_F(Se97bTest, AFailedReadLeavesTheOutputsUntouched) {
    fake_bus().failErrno[0x18] = EIO;
    // 7 is a marker that both calls must leave in place; milli is passed to each of them, so one
    // check at the end covers both.
    int32_t milli = 7;
    uint8_t flags = 7;
    EXPECT_EQ(se97b_read_temperature(&milli, &flags), -1);
    EXPECT_EQ(se97b_read_limit(SE97B_LIMIT_UPPER, &milli), -1);
    EXPECT_EQ(milli, 7);
    EXPECT_EQ(flags, 7);
}

// One change to the configuration register, with the full word before and after it, so bits
// outside the field are checked too.
struct ConfigCase {
    const char *name;
    void (*op)();
    uint16_t before;
    uint16_t after;
};

// Event output uses bits 3 and 2: 1 gives 10, 2 gives 11 and other values give 00. Hysteresis uses
// bits 10 and 9 and holds the number itself, with 4 falling back to 00. Shutdown is bit 8, set by
// nonzero arguments. Where before has ones, old field bits must be cleared first: hysteresis 1 on
// 0x0600 must give 0x0200, not 0x0600.
const ConfigCase kConfig[] = {
    {"event output 1", [] { se97b_event_output(1); }, 0x0004, 0x0008},
    {"event output 2", [] { se97b_event_output(2); }, 0x0000, 0x000C},
    {"event output other", [] { se97b_event_output(3); }, 0xFFFF, 0xFFF3},
    {"hysteresis 3", [] { se97b_hysteresis(3); }, 0x0000, 0x0600},
    {"hysteresis 1", [] { se97b_hysteresis(1); }, 0x0600, 0x0200},
    {"hysteresis 2", [] { se97b_hysteresis(2); }, 0xF9FF, 0xFDFF},
    {"hysteresis other", [] { se97b_hysteresis(4); }, 0x0600, 0x0000},
    {"shutdown off", [] { se97b_shutdown(0); }, 0x0100, 0x0000},
    {"shutdown on", [] { se97b_shutdown(9); }, 0xF6FF, 0xF7FF},
};

TEST_F(Se97bTest, ConfigurationFieldsAreReadModifyWritesUnderTheDriverLock) {
    for (const ConfigCase &c : kConfig) {
        SCOPED_TRACE(c.name);
        fake_bus_reset();
        fake_bus().se97b[1] = c.before;
        fake_calls_reset();
        c.op();
        EXPECT_EQ(fake_bus().se97b[1], c.after);
        // Exactly one read and one write for each operation.
        EXPECT_EQ(fake_bus_log().size(), 2u);
        EXPECT_EQ(fake_calls().semWaits, 3);  // driver lock, then the bus lock twice
        EXPECT_EQ(sem_value(SE97B_SEM_NAME), 1);
    }
}

// Writing a word built without a valid read would overwrite the other configuration fields, so the
// log may hold only the failed read.
TEST_F(Se97bTest, AFailedConfigurationReadWritesNothingAndReleasesTheLock) {
    fake_bus().failErrno[0x18] = ENXIO;
    se97b_shutdown(1);
    EXPECT_EQ(fake_bus_log(), Strings{"18 R 01 FAIL"});
    EXPECT_EQ(sem_value(SE97B_SEM_NAME), 1);
}

TEST_F(Se97bTest, AFailedDriverLockSkipsTheChangeWithoutAnUnearnedPost) {
    fake_calls().semFailures = 1;
    fake_calls().semFailErrno = EINVAL;
    se97b_hysteresis(1);
    EXPECT_EQ(log.messages(), Strings{"sem_wait(/se97b_sem) error: Invalid argument"});
    // No transfer may happen without the driver lock, as another process could be between its own
    // read and write of the same register.
    EXPECT_EQ(fake_bus().ioctls, 0);
    EXPECT_EQ(sem_value(SE97B_SEM_NAME), 1);
}

// Flags 6 has both the critical and the upper bit set, and critical wins; flags 2 is upper alone.
// A fraction is printed with three digits, but a zero one as a single 0.
TEST_F(Se97bTest, PrintFormats) {
    se97b_temp_print(25000, 0);
    se97b_temp_print(-500, 0);
    se97b_temp_print(-1250, 5);  // below lower wins over above critical
    se97b_temp_print(31000, 6);
    se97b_temp_print(28000, 2);
    se97b_limit_print(1, 27500);
    se97b_limit_print(2, -1250);
    se97b_limit_print(3, 30250);
    // Selectors outside 1 to 3 fall back to the plain "temperature" label. -500 also checks the
    // sign: its whole part is 0, which can't carry the minus by itself.
    se97b_limit_print(0, -500);
    se97b_limit_print(4, 125);
    EXPECT_EQ(log.messages(), (Strings{
                                  "temperature: 25.0 degree C in normal range",
                                  "temperature: -0.500 degree C in normal range",
                                  "temperature: -1.250 degree C warning: below lower limit",
                                  "temperature: 31.0 degree C warning: above critical limit",
                                  "temperature: 28.0 degree C warning: above upper limit",
                                  "alarm upper: 27.500 degree C ",
                                  "alarm lower: -1.250 degree C ",
                                  "alarm critical: 30.250 degree C ",
                                  "temperature: -0.500 degree C ",
                                  "temperature: 0.125 degree C ",
                              }));
}

}  // namespace
