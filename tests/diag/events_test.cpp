// The hand-over from the monitors to the early steps: a monitor steps at
// once when the gap allows, a burst of posts costs one step, steps keep
// their least gap whoever makes them, and a change posted while a step runs
// is not lost. Real threads, so that TSan sees the hand-over.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "diag_events.h"

namespace {

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct StepRecord {
    uint32_t changes;
    int64_t t_ns;
};

pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<StepRecord> steps;
// While set, a step holds on until it is cleared: posts made meanwhile
// pile up behind it.
std::atomic<bool> hold_step{false};
std::atomic<bool> in_step{false};

void record_step(uint32_t changes) {
    pthread_mutex_lock(&record_lock);
    steps.push_back({changes, now_ns()});
    pthread_mutex_unlock(&record_lock);
    in_step.store(true);
    while (hold_step.load()) std::this_thread::yield();
    in_step.store(false);
}

std::vector<StepRecord> recorded() {
    pthread_mutex_lock(&record_lock);
    std::vector<StepRecord> copy = steps;
    pthread_mutex_unlock(&record_lock);
    return copy;
}

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        diag_events_reset();
        pthread_mutex_lock(&record_lock);
        steps.clear();
        pthread_mutex_unlock(&record_lock);
        hold_step.store(false);
    }
};

TEST(EarlyStepDelay, KeepsTheGapFromTheLastStepsStart) {
    constexpr int64_t gap = DIAG_EARLY_STEP_GAP_NS;
    struct Case {
        int64_t now, last, delay;
    } cases[] = {
        {5, -1, 0},                            // no step yet: at once
        {1000, 1000, gap},                     // just stepped: the whole gap
        {1000 + gap / 2, 1000, gap - gap / 2}, // the rest of it
        {1000 + gap, 1000, 0},                 // exactly the gap: now
        {1000 + 5 * gap, 1000, 0},             // long quiet: at once
    };
    for (const Case &c : cases) EXPECT_EQ(c.delay, diag_early_step_delay(c.now, c.last)) << c.now << " " << c.last;
}

TEST_F(Events, ABurstOfPostsGivesOneStepWithEveryChange) {
    for (int i = 0; i < 200; ++i)
        diag_events_post(i % 3 == 0 ? DIAG_EVENT_USB1 : i % 3 == 1 ? DIAG_EVENT_USB2 : DIAG_EVENT_ETH_LINK);
    diag_events_serve_once(record_step);
    const std::vector<StepRecord> got = recorded();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DIAG_EVENT_USB1 | DIAG_EVENT_USB2 | DIAG_EVENT_ETH_LINK, got[0].changes);
    EXPECT_EQ(0u, diag_events_take());
    diag_events_post(0);  // nothing changed: nothing to wake for
    EXPECT_EQ(0u, diag_events_take());
}

TEST_F(Events, PostsDuringAStepWaitForTheGapAndMakeOneMoreStep) {
    std::thread server([] {
        for (int i = 0; i < 2; ++i) diag_events_serve_once(record_step);
    });
    hold_step.store(true);
    diag_events_post(DIAG_EVENT_USB1);
    while (!in_step.load()) std::this_thread::yield();
    // A storm of changes from both monitors while the first step runs.
    std::thread usb([] {
        for (int i = 0; i < 500; ++i) diag_events_post(DIAG_EVENT_USB2);
    });
    std::thread link([] {
        for (int i = 0; i < 500; ++i) diag_events_post(DIAG_EVENT_ETH_LINK);
    });
    usb.join();
    link.join();
    hold_step.store(false);
    server.join();
    const std::vector<StepRecord> got = recorded();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(DIAG_EVENT_USB1, got[0].changes);
    EXPECT_EQ(DIAG_EVENT_USB2 | DIAG_EVENT_ETH_LINK, got[1].changes);
    // However hurried, the second step kept the least gap (a lower bound:
    // a slow machine only widens it).
    EXPECT_GE(got[1].t_ns - got[0].t_ns, DIAG_EARLY_STEP_GAP_NS);
    EXPECT_EQ(0u, diag_events_take());
}

TEST_F(Events, AWaitingServerWakesForAPostFromAnotherThread) {
    std::thread server([] { diag_events_serve_once(record_step); });
    std::thread monitor([] { diag_events_post(DIAG_EVENT_ETH_LINK); });
    monitor.join();
    server.join();
    const std::vector<StepRecord> got = recorded();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DIAG_EVENT_ETH_LINK, got[0].changes);
}

// With the monitors' own step set: the first change is stepped in the
// posting thread at once; changes within the gap go to the server, which
// steps them together once the gap has passed, and whose wait a later
// monitor step may take over.
TEST_F(Events, AMonitorStepsAtOnceAndLeavesChangesWithinTheGapToTheServer) {
    const std::thread::id me = std::this_thread::get_id();
    static std::thread::id stepped_on;
    struct Spy {
        static void step(uint32_t c) {
            stepped_on = std::this_thread::get_id();
            record_step(c);
        }
    };
    diag_events_set_step(Spy::step);
    diag_events_post(DIAG_EVENT_ETH_LINK);
    ASSERT_EQ(1u, recorded().size());
    EXPECT_EQ(me, stepped_on);

    for (int i = 0; i < 100; ++i) diag_events_post(i % 2 ? DIAG_EVENT_USB1 : DIAG_EVENT_USB2);
    EXPECT_EQ(1u, recorded().size());  // within the gap: pending for the server
    std::thread server([] { diag_events_serve_once(Spy::step); });
    server.join();
    const std::vector<StepRecord> got = recorded();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(DIAG_EVENT_USB1 | DIAG_EVENT_USB2, got[1].changes);
    EXPECT_NE(me, stepped_on);
    EXPECT_GE(got[1].t_ns - got[0].t_ns, DIAG_EARLY_STEP_GAP_NS);
    EXPECT_EQ(0u, diag_events_take());
}

}  // namespace
