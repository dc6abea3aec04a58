// The two self-tests, with their sleeps wrapped: the expander sequence runs
// its full 146 seconds of pauses in no time, and the sensor test's endless
// loop runs in a child that leaves at a chosen pause.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "i2c_fake_bus.h"

namespace {

using Strings = std::vector<std::string>;
using SelfTest = FakeBusTest;

Strings Matching(const Strings &all, const std::string &text) {
    Strings out;
    for (const auto &m : all) {
        if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
}

Strings WritesTo(int addr) {
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%02X W ", addr);
    Strings out;
    for (const auto &x : fake_bus_log()) {
        if (x.rfind(prefix, 0) == 0) out.push_back(x.substr(5));
    }
    return out;
}

TEST_F(SelfTest, ExpanderSequenceReportsExactlyTheInjectedMismatch) {
    // The bar port answers 0x55 once after 0xAA was written to it.
    fake_bus().corruptAddr = 0x58;
    fake_bus().corruptWhen = 0xAA;
    fake_bus().corruptAnswer = 0x55;

    max7325_test();

    EXPECT_EQ(fake_calls().sleptSeconds, 146);
    const Strings messages = log.messages();
    EXPECT_EQ(Matching(messages, "rror"),
              Strings{"max7325_test_O_data() addr 0x58 Error write: 0xaa readback: 0x55"});

    // The bar runs dark, then 5 passes of levels 5..0, then the O test's
    // walk (bits 0..5) and patterns.
    Strings bar{"FF"};
    for (int pass = 0; pass < 5; ++pass) {
        for (const char *b : {"85", "C5", "E5", "FA", "FE", "FF"}) bar.push_back(b);
    }
    for (const char *b : {"01", "02", "04", "08", "10", "20", "00", "FF", "55", "AA"}) bar.push_back(b);
    EXPECT_EQ(WritesTo(0x58), bar);

    const Strings p68 = WritesTo(0x68);
    ASSERT_GE(p68.size(), 12u);
    EXPECT_EQ(Strings(p68.begin(), p68.begin() + 12),
              (Strings{"01", "02", "04", "08", "10", "20", "40", "80", "00", "FF", "55", "AA"}));

    EXPECT_EQ(Matching(messages, "max7325_test() USB LED 1 ON").size(), 5u);
    EXPECT_EQ(Matching(messages, "max7325_test() relay close").size(), 5u);
    EXPECT_EQ(Matching(messages, "power supply"),
              (Strings{"max7325_test() USB port power supply", "max7325_test() USB port 1 power supply off",
                       "max7325_test() USB port 1 power supply on", "max7325_test() USB port 2 power supply off",
                       "max7325_test() USB port 2 power supply on"}));

    // Left behind: USB LEDs and Ethernet LED off, relay closed, USB powered.
    EXPECT_EQ(fake_port(0x58), 0xAA);
    EXPECT_EQ(fake_port(0x59), 0xEA);
    EXPECT_EQ(fake_port(0x68), 0xBA);
}

TEST_F(SelfTest, ControlPortWalkKeepsChannelBitsAndComparesSixBits) {
    fake_set_port(0x69, 0x00);
    fake_bus().readOr[3] = 0xC0;  // inputs 6 and 7 read high
    max7325_test_P(0x69);

    const Strings writes = WritesTo(0x69);
    EXPECT_EQ(writes, (Strings{"07", "07", "07", "0F", "17", "27", "07", "3F", "17", "2F"}));
    EXPECT_EQ(fake_calls().sleptSeconds, 10);
    // The walk ignores bits 6 and 7; the patterns compare the whole byte.
    EXPECT_EQ(Matching(log.messages(), "rror"),
              (Strings{"max7325_test_P_data() addr 0x69 Error write: 0x 7 readback: 0xc7",
                       "max7325_test_P_data() addr 0x69 Error write: 0x3f readback: 0xff",
                       "max7325_test_P_data() addr 0x69 Error write: 0x17 readback: 0xd7",
                       "max7325_test_P_data() addr 0x69 Error write: 0x2f readback: 0xef"}));
}

TEST_F(SelfTest, ExpanderSequenceRunsToTheEndWithoutABus) {
    for (int addr : {0x58, 0x59, 0x68, 0x69}) fake_bus().failErrno[addr] = ENXIO;
    max7325_test();
    EXPECT_EQ(fake_calls().sleptSeconds, 146);
    // 8 + 6 + 6 bit-walk reads and 3 x 4 pattern reads.
    const Strings own = Matching(log.messages(), "Read error");
    EXPECT_EQ(own.size(), 32u);
    EXPECT_EQ(Matching(own, "max7325_test_P() addr 0x68 Read error").size(), 8u);
    EXPECT_EQ(Matching(own, "max7325_test_O_data() addr 0x59 Read error").size(), 4u);
}

// Runs se97b_test in a child that leaves at the n-th 5-second pause.
void RunSensorTest(int pauses) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fake_calls().exitAtSleep = pauses;
        fake_calls().exitAtSleepSeconds = 5;
        se97b_test();
        _exit(3);  // never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SelfTest, SensorTestShowsIdsLimitsConfigurationThenTemperatures) {
    RunSensorTest(2);
    EXPECT_EQ(log.messages(), (Strings{
                                  "se97b_test(): start se97b test",
                                  "se97b_test(): Manufacture ID: 0x1131",
                                  "se97b_test(): Device ID: 0xa203",
                                  "temperature: 25.0 degree C in normal range",
                                  "alarm upper: 27.500 degree C ",
                                  "alarm lower: -1.250 degree C ",
                                  "alarm critical: 30.250 degree C ",
                                  "se97b_test():  enabled EVENT output ",
                                  "se97b_test(): Config Reg: 0x208",
                                  "temperature: 25.0 degree C in normal range",
                              }));
    // The sensor is left programmed.
    EXPECT_EQ(fake_bus().se97b[2], 0x01B8);
    EXPECT_EQ(fake_bus().se97b[3], 0x1FEC);
    EXPECT_EQ(fake_bus().se97b[4], 0x01E4);
    EXPECT_EQ(fake_bus().se97b[1], 0x0208);
}

TEST_F(SelfTest, SensorTestKeepsLoopingWithoutASensor) {
    fake_bus().failErrno[0x18] = ENXIO;
    RunSensorTest(3);
    const Strings messages = log.messages();
    EXPECT_EQ(Matching(messages, "se97b_test(): read"),
              (Strings{"se97b_test(): read Manufacture ID fail", "se97b_test(): read Device ID fail",
                       "se97b_test(): read temperature fail"}));
    EXPECT_TRUE(Matching(messages, "temperature: ").empty());
    EXPECT_TRUE(Matching(messages, "Config Reg").empty());
    // IDs and temperature, three limits, two configuration reads, the
    // configuration word, and one read in each of the two loop passes.
    EXPECT_EQ(Matching(messages, "i2c_smbus_read_word_data() fd: ").size(), 3u + 3u + 2u + 1u + 2u);
}

}  // namespace
