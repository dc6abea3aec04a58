// The temperature reader: the main loop takes its latest verdict and never
// waits for the sensor, which sits on a bus that another process may hold.
// The sensor read is faked through a link-time wrapper that can be held.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "diag_rules.h"
#include "platform_lock.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int32_t g_millidegrees = 25000;
int g_rc = 0;
bool g_hold = false;     // the next read waits until released
bool g_holding = false;  // a read is waiting now
int g_reads = 0;

void pause_ms(int ms) { poll(nullptr, 0, ms); }

template <typename Pred>
bool wait_until(Pred pred, int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (pred()) return true;
        pause_ms(10);
    }
    return pred();
}

void set_sensor(int rc, int32_t millidegrees) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_rc = rc;
    g_millidegrees = millidegrees;
}

int reads() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_reads;
}

bool holding() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_holding;
}

}  // namespace

extern "C" int32_t __wrap_se97b_read_temperature(int32_t *millidegrees, uint8_t *alarm_flags) {
    std::unique_lock<std::mutex> guard(g_mutex);
    ++g_reads;
    if (g_hold) {
        g_holding = true;
        g_changed.wait_for(guard, std::chrono::seconds(30), [] { return !g_hold; });
        g_holding = false;
    }
    if (g_rc == 0) {
        *millidegrees = g_millidegrees;
        *alarm_flags = 0;
    }
    return g_rc;
}

// One reader per process: the whole life of it in one test.
TEST(TemperatureReader, MainLoopTakesTheLatestVerdictAndNeverWaitsForTheSensor) {
    // Without the reader, the condition reads the sensor itself.
    set_sensor(0, 90000);
    EXPECT_EQ(1, check_over_temperature());
    EXPECT_EQ(1, reads());

    // A short bus limit makes a verdict stale after 3 s.
    platform_bus_lock.limit_ms = 2000;
    ASSERT_EQ(3000, temperature_stale_limit_ms());
    set_sensor(0, 25000);
    ASSERT_TRUE(temperature_reader_start());
    // Before the first verdict, and after it: not over-temperature.
    EXPECT_EQ(0, check_over_temperature());
    ASSERT_TRUE(wait_until([] { return reads() >= 2; }));
    EXPECT_EQ(0, check_over_temperature());

    // Hot, then cool again: the condition follows within a few reads.
    set_sensor(0, 85001);
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 1; }));
    set_sensor(0, 85000);
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 0; }));

    // Unreadable three times in a row: over-temperature, as the sensor
    // might hide one.
    set_sensor(-1, 0);
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 1; }));
    set_sensor(0, 30000);
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 0; }));

    // The read is held up (the bus held elsewhere): the main loop keeps the
    // last verdict and does not wait for the read.
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_hold = true;
    }
    ASSERT_TRUE(wait_until(holding));
    EXPECT_EQ(0, check_over_temperature());
    EXPECT_TRUE(holding()) << "the condition waited for the held read";
    // Held past every healthy read: the sensor counts as unreadable.
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 1; }));
    EXPECT_TRUE(holding());
    // Released: a fresh verdict, not over-temperature.
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_hold = false;
    }
    g_changed.notify_all();
    EXPECT_TRUE(wait_until([] { return check_over_temperature() == 0; }));
}
