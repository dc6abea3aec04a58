// The self-test tool against the board's own chips on the virtual board:
// what a technician sees on the console.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixture.h"

namespace {

// The tool under test: DIAG_BOARD_SELFTEST when set (the device's armel
// build, which the board runs under emulation), else the build tree's own.
const std::string kSelfTest = getenv("DIAG_BOARD_SELFTEST") ? getenv("DIAG_BOARD_SELFTEST") : DIAG_SELFTEST;

class SelfTestOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        VboardOptions options;
        options.start_daemon = false;  // the tool alone on the bus
        if (!vboard_start(&board, options)) GTEST_SKIP() << "no virtual board: " << board.error;
    }
    void TearDown() override { vboard_stop(&board); }

    // Lines of `output` that contain `text`, in order, joined by newlines.
    static std::string Lines(const std::string &output, const std::string &text) {
        std::string out;
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            const std::string line = output.substr(start, end - start);
            if (line.find(text) != std::string::npos) out += line.substr(line.find(text)) + "\n";
            start = end + 1;
        }
        return out;
    }

    Vboard board;
};

TEST_F(SelfTestOnBoard, SensorTestShowsIdsLimitsAndConfiguration) {
    std::string output;
    // The test never ends by itself: stop it after its first loop pass.
    const int rc = vboard_exec(&board, {"timeout", "-s", "INT", "9", kSelfTest, "se97b"}, &output);
    EXPECT_NE(rc, -1);
    EXPECT_NE(output.find("se97b_test(): Manufacture ID: 0x"), std::string::npos) << output;
    EXPECT_NE(output.find("se97b_test(): Device ID: 0x"), std::string::npos) << output;
    EXPECT_EQ(Lines(output, "alarm "),
              "alarm upper: 27.500 degree C \n"
              "alarm lower: -1.250 degree C \n"
              "alarm critical: 30.250 degree C \n")
        << output;
    // Hysteresis 01 and EVENT output enabled, not critical-only.
    const std::string cfg = Lines(output, "se97b_test(): Config Reg: 0x");
    ASSERT_FALSE(cfg.empty()) << output;
    const unsigned value = std::stoul(cfg.substr(cfg.find("0x")), nullptr, 16);
    EXPECT_EQ(value & 0x060C, 0x0208u) << cfg;
    EXPECT_GE(Lines(output, "temperature: ").size(), 2u) << output;
    EXPECT_EQ(Lines(output, "fail"), "") << output;
}

TEST_F(SelfTestOnBoard, BarPortWalkAndPatternsReadBack) {
    std::string output;
    const int rc = vboard_exec(&board, {kSelfTest, "max7325-port", "0x58"}, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("max7325_test_O() finish test on addr 0x58"), std::string::npos) << output;
    EXPECT_EQ(Lines(output, "rror"), "") << output;
}

}  // namespace
