// The daemon on the board while another program holds the I2C bus lock for
// ten seconds: the status LED keeps blinking its code undisturbed, the bar
// (on the bus) waits, and once the lock is free the bar blinks again.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace {

constexpr int kStatus = 3;
constexpr int kHoldSeconds = 10;

int64_t now_ms() { return vb::mono_ns() / 1000000; }

std::vector<vb::LedEvent> writes(Vboard *b, int led, int64_t from_ms, int64_t to_ms) {
    std::vector<vb::LedEvent> out;
    for (const vb::LedEvent &e : vboard_timeline(b))
        if (e.led == led && e.t_ns / 1000000 >= from_ms && e.t_ns / 1000000 <= to_ms) out.push_back(e);
    return out;
}

TEST(BusLockHeldElsewhere, StatusLedKeepsItsPhasesAndTheBarResumes) {
    Vboard board;
    VboardOptions o;
    o.setup = {"eth cable pull"};
    if (!vboard_start(&board, o)) GTEST_SKIP() << "no virtual board: " << board.error;
    // Ethernet without link on the status LED, WPS blinking on the bar.
    ASSERT_TRUE(vboard_cmd(&board, "wps start")) << board.error;
    ASSERT_TRUE(vboard_wait_pattern(&board, vb::kLedBar, 6, 30000)) << board.error;
    ASSERT_TRUE(vboard_wait_on(&board, kStatus, 1, 10000)) << board.error;

    const int64_t asked = now_ms();
    int rc = -1;
    std::string output;
    std::thread holder([&] {
        rc = vboard_exec(&board, {LOCK_HOLDER, "/i2c_sem", std::to_string(kHoldSeconds)}, &output);
    });
    holder.join();
    const int64_t released = now_ms();
    ASSERT_EQ(rc, 0) << output << board.error;
    ASSERT_GE(released - asked, kHoldSeconds * 1000) << output;
    // The hold lasted 10 s and ended shortly before the holder's exit was
    // reported: this window lies inside it however long the start took.
    const int64_t from = released - kHoldSeconds * 1000 + 500;
    const int64_t to = released - 1000;

    // Every phase of the status code kept its length: the code's phases
    // are 200, 300, 700 and 2000 ms.
    const std::vector<vb::LedEvent> status = writes(&board, kStatus, from, to);
    EXPECT_GE(status.size(), 8u) << "the status LED stalled while the bus was held";
    for (size_t i = 1; i < status.size(); ++i) {
        const int64_t len = (status[i].t_ns - status[i - 1].t_ns) / 1000000;
        bool nominal = false;
        for (int64_t phase : {200, 300, 700, 2000}) nominal = nominal || (len >= phase - 20 && len <= phase + 250);
        EXPECT_TRUE(nominal) << "status phase of " << len << " ms at write " << i;
    }
    EXPECT_TRUE(writes(&board, vb::kLedBar, from, to).empty()) << "the bar was written through a held lock";

    // Free again: the bar blinks on.
    ASSERT_TRUE(vboard_wait_pattern(&board, vb::kLedBar, 6, 10000)) << board.error;
    EXPECT_GE(writes(&board, vb::kLedBar, released, now_ms()).size(), 2u);
    vboard_stop(&board);
}

}  // namespace
