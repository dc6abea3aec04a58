// The soak's own picture of the rules must be right before it can judge the
// daemon: the documented thresholds, priorities and WPS timing.
#include <gtest/gtest.h>

#include "soak_model.h"

namespace soak {
namespace {

TEST(SoakModel, SignalLevelAtTheBandThresholds) {
    struct Case {
        int channel, rssi, infrastructure, level;
    };
    const Case cases[] = {
        {6, -60, 1, 5},   {6, -65, 1, 4},  {6, -66, 1, 3},  {6, -80, 1, 1},  {6, -81, 1, 0},
        {36, -62, 1, 4},  {36, -63, 1, 3}, {36, -70, 1, 1}, {36, -71, 1, 0}, {165, -63, 1, 3},
        {166, -63, 1, 4}, {14, -63, 1, 4}, {6, -50, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bar_level(c.channel, c.rssi, c.infrastructure), c.level)
            << "channel " << c.channel << " rssi " << c.rssi << " infrastructure " << c.infrastructure;
}

TEST(SoakModel, StatusShowsTheHighestFault) {
    struct Case {
        const char *name;
        void (*set)(BoardState &);
        bool gate;
        int status;
    };
    const Case cases[] = {
        {"healthy", [](BoardState &) {}, true, 0},
        {"no link over everything", [](BoardState &b) { b.cable = 0, b.wlan_up = 0, b.temp_mdeg = 90000; }, true, 1},
        {"wlan down", [](BoardState &b) { b.wlan_up = 0, b.wlan_addr = 0; }, true, 2},
        {"wlan down before the gate", [](BoardState &b) { b.wlan_up = 0; }, false, 0},
        {"as hides wlan", [](BoardState &b) { b.wlan_up = 0, b.as_byte = 1, b.temp_mdeg = 85001; }, true, 4},
        {"as refusing hides nothing", [](BoardState &b) { b.wlan_addr = 0, b.as = AsMode::Error, b.as_byte = 1; }, true, 3},
        {"85 degrees is not over", [](BoardState &b) { b.temp_mdeg = 85000, b.terminal = 0, b.barrel = 0; }, true, 5},
        {"unreadable sensor", [](BoardState &b) { b.sensor_nak = 1; }, true, 4},
        {"one input powered", [](BoardState &b) { b.terminal = 0; }, true, 0},
    };
    for (const Case &c : cases) {
        BoardState b;
        c.set(b);
        DaemonMemory m;
        EXPECT_EQ(settle(b, &m, c.gate, 0).status, c.status) << c.name;
    }
}

TEST(SoakModel, WpsFailureShowsForThirtySecondsAndOnlyAgainAfterAnotherRow) {
    BoardState b;
    DaemonMemory m;
    const int64_t s = 1000000000;
    b.wps = 3, b.wps_code = 5;
    EXPECT_EQ(settle(b, &m, true, 0).bar_pattern, 7);
    EXPECT_EQ(settle(b, &m, true, 29 * s).bar_pattern, 7);
    Picture after = settle(b, &m, true, 30 * s);
    EXPECT_EQ(after.bar_pattern, 0);
    EXPECT_EQ(after.bar_level, 5);
    b.wps_code = 12;   // another failure row while the last one has run out
    EXPECT_EQ(settle(b, &m, true, 31 * s).bar_pattern, 0);
    b.wps = 1;
    EXPECT_EQ(settle(b, &m, true, 32 * s).bar_pattern, 6);
    b.wps = 3;
    EXPECT_EQ(settle(b, &m, true, 33 * s).bar_pattern, 8);
    b.wps = 2;         // success wins over nothing: the level again
    EXPECT_EQ(settle(b, &m, true, 34 * s).bar_pattern, 0);
    DaemonMemory absent;
    absent.wlan_present = 0;
    b.wps = 1;
    Picture dark = settle(b, &absent, true, 0);
    EXPECT_EQ(dark.bar_pattern, 0);
    EXPECT_EQ(dark.bar_level, 0);
}

// The engine charges each phase as it ends and stops at the first expiry
// that finds the time used up: the light outlasts the limit by up to one
// phase.
TEST(SoakModel, ATimedCodeShowsItsPhasesUntilTheTimeIsUsedUp) {
    auto total = [](const std::vector<Shown> &p) {
        int ms = 0;
        for (const Shown &s : p) ms += s.ms;
        return ms;
    };
    const std::vector<Shown> even = timed_phases(6, 1000);
    ASSERT_EQ(even.size(), 5u);
    EXPECT_EQ(total(even), 1000);
    EXPECT_EQ(even.back().on, 1);
    EXPECT_EQ(timed_phases(1, 0).size(), 1u);     // the first flash once
    EXPECT_EQ(total(timed_phases(1, 100)), 700);
    // 30 s of code 7: five cycles of 5.6 s, two long flashes, and the third
    // that was running when the time ran out.
    const std::vector<Shown> wps = timed_phases(7, kWpsFailMs);
    EXPECT_EQ(wps.size(), 55u);
    EXPECT_EQ(total(wps), 30700);
    EXPECT_EQ(total(timed_phases(8, kWpsFailMs)), 30000);   // its time runs out as a flash ends
    EXPECT_EQ(cycle_ms(8), 6400);
}

}  // namespace
}  // namespace soak
