// The main loop's walk over the rule tables, against a fake LED engine and
// fake Wi-Fi evaluations (link-time wrappers), with rows of fake checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_events.h"
#include "diag_internal.h"
#include "diag_rules.h"
#include "diag_wifi.h"
#include "diag_led.h"

namespace {

// ---- Fake LED engine: the states the loop can observe ----------------------

struct FakeLed {
    bool lit = false;
    bool running = false;
    bool expired = false;
};

FakeLed g_leds[LED_COUNT];
std::vector<std::string> g_events;  // LED engine calls and evaluations, in order
int g_wps_row = WPS_ROW_NONE;
int g_signal_level = 0;

void record(const std::string &e) { g_events.push_back(e); }

// ---- Fake checks: condition N returns g_cond[N] and counts its calls -------

int g_cond[8];
int g_calls[8];

template <int N>
int cond() {
    ++g_calls[N];
    return g_cond[N];
}

const LedDiagRule kDedicated[3] = {
    {0x0001, 0, 0, -1, cond<0>},
    {0x0002, 1, 0, -1, cond<1>},
    {0x0004, 2, 0, -1, nullptr},  // a row without a check is false
};
const LedDiagRule kWps[3] = {
    {0x0100, 4, 6, -1, nullptr},
    {0x0200, 4, 7, 30000, nullptr},
    {0x0400, 4, 8, 30000, nullptr},
};
const LedDiagRule kShared[5] = {
    {0x0008, 3, 1, -1, cond<3>},
    {0x0010, 3, 2, -1, cond<4>},
    {0x0020, 3, 3, -1, cond<5>},
    {0x0040, 3, 4, -1, cond<6>},
    {0x0080, 3, 5, -1, cond<7>},
};

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        for (FakeLed &l : g_leds) l = FakeLed{};
        g_events.clear();
        for (int i = 0; i < 8; ++i) g_cond[i] = g_calls[i] = 0;
        g_wps_row = WPS_ROW_NONE;
        g_signal_level = 0;
        wifi_check_enabled.store(0);
        diagNetLinkstatus.store(0);
        mask = 0;
    }

    // One pass; returns the calls it made.
    std::vector<std::string> pass() {
        g_events.clear();
        diag_main_pass_tables(&mask, kDedicated, 3, kWps, 3, kShared, 5);
        return g_events;
    }

    void open_wifi_gate() {
        wifi_check_enabled.store(1);
        diagNetLinkstatus.store(LINK_WLAN0_EXIST);
    }

    uint16_t mask = 0;
};

using Events = std::vector<std::string>;

}  // namespace

extern "C" {
void __wrap__Z9led_startiii(int led, int pattern, int duration) {
    record("start(" + std::to_string(led) + "," + std::to_string(pattern) + "," +
           std::to_string(duration) + ")");
    g_leds[led].lit = true;
    if (pattern != 0) {
        g_leds[led].running = true;
        g_leds[led].expired = false;
    }
}
void __wrap__Z8led_stopi(int led) {
    record("stop(" + std::to_string(led) + ")");
    g_leds[led].lit = false;
    g_leds[led].running = false;
}
int __wrap__Z10led_is_liti(int led) { return g_leds[led].lit; }
int __wrap__Z19led_pattern_runningi(int led) { return g_leds[led].running; }
int __wrap__Z19led_pattern_expiredi(int led) { return g_leds[led].expired; }
void __wrap__Z11led_bar_seti(int level) { record("bar(" + std::to_string(level) + ")"); }
int __wrap__Z11get_wps_rowv() {
    record("wps?");
    return g_wps_row;
}
int __wrap__Z16get_signal_levelv() {
    record("signal?");
    return g_signal_level;
}
}

TEST_F(MainLoop, DedicatedRowStartsOnceAndStopsWhenFalse) {
    g_cond[0] = 1;
    EXPECT_EQ((Events{"start(0,0,-1)"}), pass());
    EXPECT_EQ(0x0001, mask);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Events{}, pass()) << "pass " << i;
    EXPECT_EQ(6, g_calls[0]);  // every dedicated row is evaluated on every pass

    g_cond[0] = 0;
    g_cond[1] = 1;
    EXPECT_EQ((Events{"stop(0)", "start(1,0,-1)"}), pass());
    EXPECT_EQ(0x0002, mask);
    // A row already dark is not stopped again.
    EXPECT_EQ(Events{}, pass());
}

TEST_F(MainLoop, UpperSharedRowWinsAndLowerChecksAreNotCalled) {
    g_cond[4] = 1;  // row 2
    g_cond[6] = 1;  // row 4
    EXPECT_EQ((Events{"start(3,2,-1)"}), pass());
    EXPECT_EQ(0x0010, mask);
    EXPECT_EQ(1, g_calls[3]);
    EXPECT_EQ(1, g_calls[4]);
    EXPECT_EQ(0, g_calls[5]);
    EXPECT_EQ(0, g_calls[6]);
    EXPECT_EQ(0, g_calls[7]);

    // Stays true: never restarted.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Events{}, pass()) << "pass " << i;
    EXPECT_EQ(0, g_calls[6]);
}

TEST_F(MainLoop, SharedRowHandOverHappensWithinOnePass) {
    struct Step {
        const char *what;
        int true_rows;  // bit i set: shared row i (cond<3 + i>) is true
        Events events;
        uint16_t mask;
    };
    const Step steps[] = {
        {"lower row alone shows", 0b01000, {"start(3,4,-1)"}, 0x0040},
        {"higher row replaces it", 0b01001, {"stop(3)", "start(3,1,-1)"}, 0x0008},
        {"higher row stays", 0b01001, {}, 0x0008},
        {"shown row clears, lower starts", 0b01000, {"stop(3)", "start(3,4,-1)"}, 0x0040},
        {"lowest row wins when alone", 0b10000, {"stop(3)", "start(3,5,-1)"}, 0x0080},
        {"nothing true: dark", 0b00000, {"stop(3)"}, 0x0000},
        {"still nothing", 0b00000, {}, 0x0000},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < 5; ++i) g_cond[3 + i] = (s.true_rows >> i) & 1;
        EXPECT_EQ(s.events, pass());
        EXPECT_EQ(s.mask, mask);
        EXPECT_EQ(s.true_rows != 0, g_leds[3].running);
    }
}

TEST_F(MainLoop, GateClosedMeansNoWpsRowAndNoSignal) {
    struct Case {
        const char *what;
        uint8_t gate;
        uint32_t link;
    };
    const Case cases[] = {
        {"gate closed", 0, LINK_WLAN0_EXIST | LINK_ETH0_EXIST},
        {"gate open, wlan0 never listed", 1, LINK_ETH0_EXIST | LINK_WLAN0_UP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wifi_check_enabled.store(c.gate);
        diagNetLinkstatus.store(c.link);
        g_wps_row = 0;
        // A WPS pattern left running is stopped, its bits cleared.
        g_leds[4].running = true;
        mask = 0x0100;
        EXPECT_EQ((Events{"stop(4)"}), pass());
        EXPECT_EQ(0, mask);
        EXPECT_EQ(Events{}, pass());
    }
}

TEST_F(MainLoop, WpsRowsOnTheBar) {
    open_wifi_gate();
    g_signal_level = 3;
    struct Step {
        const char *what;
        int row;
        bool expired;  // the bar's timed pattern has run out before this pass
        Events events;
        uint16_t wps_bits;
    };
    const Step steps[] = {
        {"no row: signal shown", WPS_ROW_NONE, false, {"wps?", "signal?", "bar(3)"}, 0},
        {"first start clears the bar", 0, false, {"wps?", "bar(0)", "start(4,6,-1)"}, 0x0100},
        {"same row: nothing, no signal", 0, false, {"wps?"}, 0x0100},
        {"switch rows: stop then start", 2, false, {"wps?", "stop(4)", "start(4,8,30000)"}, 0x0400},
        {"timed row still running", 2, false, {"wps?"}, 0x0400},
        {"timed row ran out: signal again", 2, true,
         {"wps?", "stop(4)", "signal?", "bar(3)"}, 0},
        {"still chosen, still out: not restarted", 2, true, {"wps?", "signal?", "bar(3)"}, 0},
        {"endless row ignores expiry", 0, true, {"wps?", "bar(0)", "start(4,6,-1)"}, 0x0100},
        {"row gone: stop, signal", WPS_ROW_NONE, false,
         {"wps?", "stop(4)", "signal?", "bar(3)"}, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        g_wps_row = s.row;
        if (s.expired) g_leds[4].expired = true;
        EXPECT_EQ(s.events, pass());
        EXPECT_EQ(s.wps_bits, mask & WPS_BITS);
    }
}

TEST_F(MainLoop, WpsStepLeavesOtherTablesBitsAlone) {
    open_wifi_gate();
    g_cond[0] = 1;
    g_cond[5] = 1;
    pass();
    EXPECT_EQ(0x0001 | 0x0020, mask);
    g_wps_row = 1;
    pass();
    EXPECT_EQ(0x0001 | 0x0020 | 0x0200, mask);
    g_wps_row = WPS_ROW_NONE;
    g_cond[5] = 0;
    pass();
    EXPECT_EQ(0x0001, mask);
}

// The clearing masks of the loop rely on each table's bits staying in its
// own group: dedicated 0x0007, shared 0x00f8, WPS 0x0700.
TEST(RuleTables, EachRowOwnsOneBitOfItsGroup) {
    struct Group {
        const LedDiagRule *rows;
        int count;
        uint32_t bits;
        int led;  // -1: any
    };
    const Group groups[] = {
        {dedicate_led_diag, DEDICATE_ROWS, 0x0007, -1},
        {share_led_diag, SHARE_ROWS, 0x00f8, 3},
        {wps_led_diag, WPS_ROWS, WPS_BITS, LED_BAR},
    };
    uint32_t seen = 0;
    for (const Group &g : groups) {
        for (int i = 0; i < g.count; ++i) {
            const uint32_t m = g.rows[i].mask;
            EXPECT_EQ(1, __builtin_popcount(m)) << std::hex << m;
            EXPECT_EQ(m, m & g.bits) << std::hex << m;
            EXPECT_EQ(0u, seen & m) << std::hex << m;
            seen |= m;
            if (g.led >= 0) {
                EXPECT_EQ(g.led, g.rows[i].led);
            }
        }
    }
    EXPECT_EQ(static_cast<uint16_t>(~0x00f8u), SHARE_CLEAR_MASK);
    EXPECT_EQ(static_cast<uint16_t>(~WPS_BITS), WPS_CLEAR_MASK);
}

// ---- Early steps between passes ---------------------------------------------
//
// Rows 0 and 1 of the fake dedicated table and shared row 1 are fed by
// events (as the Ethernet, USB and no-link rows are); the other shared rows
// are polled.

namespace {

constexpr DiagEventFeed kFeeds[] = {
    {cond<0>, DIAG_EVENT_ETH_LINK},
    {cond<1>, DIAG_EVENT_USB1},
    {cond<3>, DIAG_EVENT_ETH_LINK},
};

class EarlyStep : public MainLoop {
protected:
    void SetUp() override {
        MainLoop::SetUp();
        diag_loop_forget();
    }
    std::vector<std::string> full_pass() {
        g_events.clear();
        diag_main_pass_tables(&mask, kDedicated, 3, kWps, 3, kShared, 5, kFeeds, 3);
        return g_events;
    }
    std::vector<std::string> early(uint32_t changes) {
        g_events.clear();
        for (int &c : g_calls) c = 0;
        diag_early_step_tables(&mask, changes, kDedicated, 3, kShared, 5, kFeeds, 3);
        return g_events;
    }
    // Calls of the polled shared checks (rows 2 to 5) since the last early().
    int polled_calls() const { return g_calls[4] + g_calls[5] + g_calls[6] + g_calls[7]; }
};

}  // namespace

TEST_F(EarlyStep, ReEvaluatesOnlyTheRowsTheChangeFeeds) {
    full_pass();
    g_cond[0] = 1;  // eth0 linked at full duplex
    g_cond[1] = 1;  // a stick on port 1
    // Only the USB row: no Ethernet query, no shared walk, nothing polled.
    EXPECT_EQ((Events{"start(1,0,-1)"}), early(DIAG_EVENT_USB1));
    EXPECT_EQ(0, g_calls[0]);
    EXPECT_EQ(0, g_calls[3]);
    EXPECT_EQ(0, polled_calls());
    EXPECT_EQ(0x0002, mask);
    // The link change re-evaluates the Ethernet LED and the shared walk.
    EXPECT_EQ((Events{"start(0,0,-1)"}), early(DIAG_EVENT_ETH_LINK));
    EXPECT_EQ(1, g_calls[0]);
    EXPECT_EQ(1, g_calls[3]);
    EXPECT_EQ(0, polled_calls());
    // The next pass finds everything on show: nothing restarted.
    EXPECT_EQ(Events{}, full_pass());
    EXPECT_EQ(0x0003, mask);
}

TEST_F(EarlyStep, SharedChoiceKeepsPriorityWithTheLastPolledValues) {
    g_cond[6] = 1;  // over-temperature, polled
    EXPECT_EQ((Events{"start(3,4,-1)"}), full_pass());

    g_cond[3] = 1;  // cable pulled: the upper row takes the LED at once
    g_cond[6] = 0;  // (a change no early step may see: row 4 is polled)
    EXPECT_EQ((Events{"stop(3)", "start(3,1,-1)"}), early(DIAG_EVENT_ETH_LINK));
    EXPECT_EQ(0, polled_calls());
    EXPECT_EQ(0x0008, mask);
    g_cond[6] = 1;
    EXPECT_EQ(Events{}, full_pass());  // rows below the true one stay unevaluated

    g_cond[3] = 0;  // cable plugged: back to what the polled rows last said
    EXPECT_EQ((Events{"stop(3)", "start(3,4,-1)"}), early(DIAG_EVENT_ETH_LINK));
    EXPECT_EQ(0, polled_calls());
    EXPECT_EQ(0x0040, mask);
    EXPECT_EQ(Events{}, full_pass());
    EXPECT_EQ(0x0040, mask);
}

TEST_F(EarlyStep, StatusLedWaitsForThePassWhileAPolledRowAboveIsUnknown) {
    g_cond[3] = 1;
    EXPECT_EQ((Events{"start(3,1,-1)"}), full_pass());  // rows 2 to 5 never evaluated
    g_cond[3] = 0;
    g_cond[5] = 1;
    EXPECT_EQ(Events{}, early(DIAG_EVENT_ETH_LINK));  // not dark, not guessed
    EXPECT_EQ(0x0008, mask);
    EXPECT_EQ((Events{"stop(3)", "start(3,3,-1)"}), full_pass());

    // Known false all the way down: the early step darkens the LED itself.
    g_cond[5] = 0;
    full_pass();
    g_cond[3] = 1;
    EXPECT_EQ((Events{"start(3,1,-1)"}), early(DIAG_EVENT_ETH_LINK));
    g_cond[3] = 0;
    EXPECT_EQ((Events{"stop(3)"}), early(DIAG_EVENT_ETH_LINK));
    EXPECT_EQ(0, mask & 0x00f8);
}

TEST_F(EarlyStep, PassYieldsToAnUpperRowShownWhileAPolledRowWasEvaluated) {
    g_cond[7] = 1;  // under-voltage, polled
    full_pass();
    // The cable is pulled while the pass waits in the over-temperature
    // check: the early step shows pattern 1, and the pass, coming back with
    // row 4 true, must not take the LED from it.
    static uint16_t *loop_mask;
    loop_mask = &mask;
    static bool pulled;
    pulled = false;
    struct Hook {
        static int over_temperature() {
            if (!pulled) {
                pulled = true;
                g_cond[3] = 1;
                diag_early_step_tables(loop_mask, DIAG_EVENT_ETH_LINK, kDedicated, 3, kShared, 5, kFeeds, 3);
            }
            return 1;
        }
    };
    const LedDiagRule shared[5] = {kShared[0], kShared[1], kShared[2], {0x0040, 3, 4, -1, Hook::over_temperature},
                                   kShared[4]};
    g_events.clear();
    diag_main_pass_tables(&mask, kDedicated, 3, kWps, 3, shared, 5, kFeeds, 3);
    EXPECT_EQ((Events{"stop(3)", "start(3,1,-1)"}), g_events);
    EXPECT_EQ(0x0008, mask & 0x00f8);
}

TEST_F(EarlyStep, NeverTouchesTheBarOrTheWiFiEvaluations) {
    open_wifi_gate();
    g_wps_row = 0;
    full_pass();
    for (uint32_t changes : {DIAG_EVENT_USB1, DIAG_EVENT_USB2, DIAG_EVENT_ETH_LINK, 0x7u}) {
        for (const std::string &e : early(changes)) {
            EXPECT_EQ(std::string::npos, e.find("(4")) << e;
            EXPECT_NE("wps?", e);
            EXPECT_NE("signal?", e);
        }
        EXPECT_EQ(0x0100, mask & WPS_BITS);
    }
}

// A stick arrives while the pass evaluates its row (the pass read the port
// empty): the early step lights the LED, and the pass, holding an older
// value, leaves it lit.
TEST_F(EarlyStep, PassLeavesADedicatedRowAnEarlyStepReEvaluatedMeanwhile) {
    static uint16_t *loop_mask;
    loop_mask = &mask;
    static LedDiagRule dedicated[3];
    static DiagEventFeed feeds[3];
    struct Hook {
        static int usb1() {
            const int seen = g_cond[1];  // read before the stick arrives
            if (seen == 0) {
                g_cond[1] = 1;
                diag_early_step_tables(loop_mask, DIAG_EVENT_USB1, dedicated, 3, kShared, 5, feeds, 3);
            }
            return seen;
        }
    };
    dedicated[0] = kDedicated[0];
    dedicated[1] = {0x0002, 1, 0, -1, Hook::usb1};
    dedicated[2] = kDedicated[2];
    feeds[0] = kFeeds[0];
    feeds[1] = {Hook::usb1, DIAG_EVENT_USB1};
    feeds[2] = kFeeds[2];
    g_events.clear();
    diag_main_pass_tables(&mask, dedicated, 3, kWps, 3, kShared, 5, feeds, 3);
    EXPECT_EQ((Events{"start(1,0,-1)"}), g_events);
    EXPECT_TRUE(g_leds[1].lit);
    EXPECT_EQ(0x0002, mask & 0x0007);
}
