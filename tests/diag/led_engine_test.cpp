// LED engine with its real timers and expiry thread. The line writes, the
// bar updates and the opening of lines are replaced at link time, so every
// level the engine puts out is recorded with the moment it was written.
// Phase lengths are compared only to tell the phases apart: a one-shot timer
// never fires early, so a phase may not be shorter than its nominal length,
// and a generous allowance above it absorbs a busy machine. Nothing here
// measures speed.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diag_led.h"
#include "diag_led_internal.h"
#include "led_log_spy.h"

namespace {

constexpr int kFdBase = 100;  // fake handle of LED n is kFdBase + n
constexpr double kEarlyMs = 5;   // clock and recording jitter
constexpr double kLateMs = 90;   // below the 100 ms between any two phase lengths
constexpr int kActiveLow[LED_COUNT] = {0, 1, 1, 0, 0};

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

struct Write {
    int led;    // 0..3: a line write; 4: a bar update
    int value;  // raw line level, or bar level
    double at;  // CLOCK_MONOTONIC ms
};

std::mutex rec_mutex;
std::vector<Write> writes;
std::vector<int> opened;
int fail_open_led = -1;

// Bar gate for the lock test: when set, every bar update takes this
// semaphore (as the real driver takes the bus lock) and holds it a while.
sem_t *bar_sem = nullptr;
int bar_hold_us = 0;
std::atomic<int> bar_sem_timeouts{0};

bool timed_sem_wait(sem_t *sem) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    while (sem_timedwait(sem, &deadline) != 0)
        if (errno != EINTR) return false;
    return true;
}

void record(int led, int value) {
    std::lock_guard<std::mutex> lock(rec_mutex);
    writes.push_back({led, value, now_ms()});
}

std::vector<Write> recorded() {
    std::lock_guard<std::mutex> lock(rec_mutex);
    return writes;
}

void clear_records() {
    std::lock_guard<std::mutex> lock(rec_mutex);
    writes.clear();
    opened.clear();
}

}  // namespace

extern "C" int __wrap__Z13led_gpio_openi(int led) {
    std::lock_guard<std::mutex> lock(rec_mutex);
    opened.push_back(led);
    return led == fail_open_led ? -1 : kFdBase + led;
}

extern "C" void __wrap__Z15diag_gpio_writeii(int handle, int value) {
    record(handle - kFdBase, value);
}

extern "C" void __wrap_max7325_signal_bar(uint32_t level) {
    sem_t *sem = bar_sem;
    if (sem == nullptr) {
        record(LED_BAR, static_cast<int>(level));
        return;
    }
    if (!timed_sem_wait(sem)) {
        bar_sem_timeouts++;
        return;
    }
    record(LED_BAR, static_cast<int>(level));
    usleep(bar_hold_us);
    sem_post(sem);
}

// Timer calls of the engine, failing on demand.
std::atomic<bool> fail_timer_create{false}, fail_timer_settime{false}, fail_timer_delete{false};

extern "C" int __real_timer_create(clockid_t, sigevent *, timer_t *);
extern "C" int __real_timer_settime(timer_t, int, const itimerspec *, itimerspec *);
extern "C" int __real_timer_delete(timer_t);

extern "C" int __wrap_timer_create(clockid_t clock, sigevent *sev, timer_t *timer) {
    if (fail_timer_create) {
        errno = EAGAIN;
        return -1;
    }
    return __real_timer_create(clock, sev, timer);
}

extern "C" int __wrap_timer_settime(timer_t timer, int flags, const itimerspec *value,
                                    itimerspec *old) {
    if (fail_timer_settime) {
        errno = EINVAL;
        return -1;
    }
    return __real_timer_settime(timer, flags, value, old);
}

// The timer really goes, so that no expiry of it can follow.
extern "C" int __wrap_timer_delete(timer_t timer) {
    int rc = __real_timer_delete(timer);
    if (fail_timer_delete) {
        errno = EINVAL;
        return -1;
    }
    return rc;
}

namespace {

// Logical on/off of the recorded writes of one LED, with times relative to
// that LED's first write.
std::vector<std::pair<int, double>> phases(const std::vector<Write> &all, int led,
                                           std::size_t limit = SIZE_MAX) {
    std::vector<std::pair<int, double>> out;
    double t0 = -1;
    for (const Write &w : all) {
        if (w.led != led) continue;
        if (out.size() == limit) break;
        if (t0 < 0) t0 = w.at;
        int on = led == LED_BAR ? w.value != 0 : (w.value != 0) != (kActiveLow[led] != 0);
        out.push_back({on, w.at - t0});
    }
    return out;
}

std::string show(const std::vector<std::pair<int, double>> &seq) {
    std::string s;
    for (auto &[on, at] : seq) s += (on ? "on@" : "off@") + std::to_string(static_cast<int>(at)) + " ";
    return s;
}

// `want` lists (on, nominal ms after the first write); what is compared is
// the length of each phase, so one late expiry does not shift the rest.
void expect_sequence(const std::vector<std::pair<int, double>> &got,
                     const std::vector<std::pair<int, int>> &want) {
    ASSERT_EQ(got.size(), want.size()) << show(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "write " << i << ": " << show(got);
        if (i == 0) continue;
        double length = got[i].second - got[i - 1].second;
        double nominal = want[i].second - want[i - 1].second;
        EXPECT_GE(length, nominal - kEarlyMs) << "write " << i << ": " << show(got);
        EXPECT_LE(length, nominal + kLateMs) << "write " << i << ": " << show(got);
    }
}

template <typename Pred>
bool wait_until(Pred pred, int limit_ms = 3000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (pred()) return true;
        sleep_ms(10);
    }
    return pred();
}

struct LedState {
    int lit, running, expired;
    bool operator==(const LedState &) const = default;
};

LedState state(int led) { return {led_is_lit(led), led_pattern_running(led), led_pattern_expired(led)}; }

std::string describe(const LedState &s) {
    return "lit " + std::to_string(s.lit) + " running " + std::to_string(s.running) +
           " expired " + std::to_string(s.expired);
}

class LedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        fail_open_led = -1;
        ASSERT_EQ(led_init(), 0);
        ASSERT_TRUE(led_bar_settled(1000));  // the bar put out by led_init
        clear_records();
        spy_clear();
    }
    void TearDown() override {
        for (int led = 0; led < LED_COUNT; ++led) led_stop(led);
        // Not a write left to the bar thread once the records go at exit.
        EXPECT_TRUE(led_bar_settled(5000));
    }
};

TEST(LedEngineInit, OpensLinesInOrderAndStopsAtFirstFailure) {
    clear_records();
    spy_clear();
    fail_open_led = 2;
    EXPECT_EQ(led_init(), -1);
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(recorded().empty());

    clear_records();
    fail_open_led = -1;
    ASSERT_EQ(led_init(), 0);
    ASSERT_TRUE(led_bar_settled(1000));
    // LED 4 has no line; every LED is driven to its off level, the bar dark.
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2, 3}));
    auto w = recorded();
    std::vector<std::pair<int, int>> got;
    for (const Write &x : w) got.push_back({x.led, x.value});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 0}}));
    for (int led = 0; led < LED_COUNT; ++led) EXPECT_EQ(state(led), (LedState{0, 0, 0})) << led;
    EXPECT_TRUE(spy_logs().empty());
}

TEST(LedEngineInit, SignalMaskLeavesTimerSignalToTheEngine) {
    ASSERT_EQ(led_init(), 0);
    // The caller keeps SIGALRM blocked, so threads it starts later inherit it.
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_TRUE(sigismember(&mask, SIGALRM));
}

TEST_F(LedEngine, SteadyLightDrivesPolarityAndStopRewritesOffLevel) {
    struct Case {
        int led;
        int on_level;   // raw level written when lit (bar level for LED 4)
        int off_level;
    };
    const Case cases[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 1}, {3, 1, 0}, {4, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("LED " + std::to_string(c.led));
        clear_records();
        // The bar thread writes only the latest level: each one is let
        // through before the next is asked for.
        led_stop(c.led);  // already off: off level again, no message
        ASSERT_TRUE(led_bar_settled(1000));
        led_start(c.led, 0, 5000);
        ASSERT_TRUE(led_bar_settled(1000));
        EXPECT_EQ(state(c.led), (LedState{1, 0, 0}));  // duration ignored
        led_stop(c.led);
        ASSERT_TRUE(led_bar_settled(1000));
        EXPECT_EQ(state(c.led), (LedState{0, 0, 0}));
        std::vector<int> levels;
        for (const Write &w : recorded()) {
            EXPECT_EQ(w.led, c.led);
            levels.push_back(w.value);
        }
        EXPECT_EQ(levels, (std::vector<int>{c.off_level, c.on_level, c.off_level}));
    }
    EXPECT_TRUE(spy_logs().empty());
}

TEST_F(LedEngine, RefusedIdsAndPatternsLogAndChangeNothing) {
    led_start(0, 0, -1);
    clear_records();
    std::vector<LedState> before;
    for (int led = 0; led < LED_COUNT; ++led) before.push_back(state(led));

    struct Case {
        void (*call)();
        const char *message;
    };
    const Case cases[] = {
        {[] { led_start(5, 1, -1); }, "led_start() invalid led: 5"},
        {[] { led_start(-1, 1, -1); }, "led_start() invalid led: -1"},
        {[] { led_start(0, 9, -1); }, "led_start() invalid pattern: 9"},
        {[] { led_start(0, -1, -1); }, "led_start() invalid pattern: -1"},
        {[] { led_start(7, 12, -1); }, "led_start() invalid led: 7"},  // the id is checked first
        {[] { led_stop(5); }, "led_stop() led number 5 out of range"},
        {[] { led_stop(-1); }, "led_stop() led number -1 out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        spy_clear();
        c.call();
        auto logs = spy_logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].message, c.message);
        EXPECT_EQ(logs[0].level, 4);
        EXPECT_EQ(logs[0].file, "diag_led.cpp");
    }
    EXPECT_TRUE(recorded().empty());
    for (int led = 0; led < LED_COUNT; ++led) EXPECT_EQ(state(led), before[led]) << led;
    for (int led : {-1, 5}) EXPECT_EQ(state(led), (LedState{0, 0, 0})) << led;
}

// The long-running sequences share one run, each on its own LED.
TEST_F(LedEngine, PatternPhasesAndTimedEndings) {
    struct Case {
        const char *what;
        int led, pattern, duration;
        // Every write of a timed pattern; the first writes of an endless one.
        std::vector<std::pair<int, int>> phases;  // (on, ms after start)
        LedState after;  // lit is only checked for timed patterns
    };
    const Case cases[] = {
        {"1 long 3 short, no end: pause, then from the start", 2, 4, -1,
         {{1, 0}, {0, 700}, {1, 1000}, {0, 1200}, {1, 1400}, {0, 1600}, {1, 1800}, {0, 2000},
          {1, 4000}, {0, 4700}, {1, 5000}},
         {-1, 1, 0}},
        {"2 long 2 short, no end: the first pair follows the fourth", 1, 1, -1,
         {{1, 0}, {0, 700}, {1, 1000}, {0, 1700}, {1, 2000}, {0, 2200}, {1, 2400}, {0, 2600},
          {1, 4600}, {0, 5300}, {1, 5600}},
         {-1, 1, 0}},
        {"even blink for 1000 ms on the bar", LED_BAR, 6, 1000,
         {{1, 0}, {0, 200}, {1, 400}, {0, 600}, {1, 800}, {0, 1000}, {0, 1200}},
         {0, 1, 1}},
        {"100 ms: the whole first on phase, ends after its off phase", 0, 1, 100,
         {{1, 0}, {0, 700}, {0, 1000}},
         {0, 1, 1}},
        {"0 ms: the first on phase once", 3, 1, 0,
         {{1, 0}, {0, 700}},
         {0, 1, 1}},
    };
    for (const Case &c : cases) led_start(c.led, c.pattern, c.duration);
    auto all_seen = [&] {
        auto all = recorded();
        for (const Case &c : cases)
            if (phases(all, c.led).size() < c.phases.size()) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_seen, 15000));
    sleep_ms(400);  // a timed pattern that has not ended would write again
    std::vector<LedState> after;
    for (const Case &c : cases) after.push_back(state(c.led));
    auto all = recorded();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        bool timed = c.duration != LED_DURATION_FOREVER;
        expect_sequence(phases(all, c.led, timed ? SIZE_MAX : c.phases.size()), c.phases);
        LedState want = c.after;
        if (!timed) want.lit = after[i].lit;
        EXPECT_EQ(after[i], want) << describe(after[i]);
    }
    EXPECT_TRUE(spy_logs().empty());
}

TEST_F(LedEngine, RestartReplacesPendingPhase) {
    led_start(0, 1, -1);  // first on phase would end at 700
    sleep_ms(300);
    led_start(0, 6, -1);  // restarted: 200/200 from now
    ASSERT_TRUE(wait_until([] { return phases(recorded(), 0).size() >= 5; }));
    led_stop(0);
    expect_sequence(phases(recorded(), 0, 5), {{1, 0}, {1, 300}, {0, 500}, {1, 700}, {0, 900}});
}

TEST_F(LedEngine, ExpiredFlagLastsThroughStopUntilNextStart) {
    // A pattern without end, and steady light, never count as expired.
    led_start(0, 7, -1);
    led_start(1, 0, 300);
    EXPECT_EQ(led_pattern_expired(0), 0);
    EXPECT_EQ(led_pattern_expired(1), 0);

    led_start(LED_BAR, 7, 400);
    EXPECT_EQ(led_pattern_expired(LED_BAR), 0);
    // 700 ms into the first on phase the time is used up; the LED is still lit.
    ASSERT_TRUE(wait_until([] { return led_pattern_expired(LED_BAR) == 1; }));
    // Then the off phase runs out and the pattern ends dark.
    ASSERT_TRUE(wait_until([] { return led_is_lit(LED_BAR) == 0 && phases(recorded(), LED_BAR).size() == 3; }));
    EXPECT_EQ(state(LED_BAR), (LedState{0, 1, 1}));
    led_stop(LED_BAR);
    EXPECT_EQ(state(LED_BAR), (LedState{0, 0, 1}));
    led_start(LED_BAR, 7, 30000);
    EXPECT_EQ(led_pattern_expired(LED_BAR), 0);
    led_stop(LED_BAR);
    led_start(LED_BAR, 7, 0);  // nothing left from the start
    EXPECT_EQ(led_pattern_expired(LED_BAR), 1);
    led_start(LED_BAR, 0, 0);
    EXPECT_EQ(led_pattern_expired(LED_BAR), 0);
}

TEST_F(LedEngine, TimerFailuresAreReportedAndLeaveDocumentedState) {
    led_start(0, 0, -1);
    led_start(2, 6, -1);
    clear_records();
    const auto tid = [](int led) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(led_nodes[led].timer_id)));
        return std::string(buf);
    };
    const std::string led2_timer = tid(2);

    struct Case {
        const char *what;
        std::atomic<bool> *fail;
        void (*call)();
        int led;
        std::vector<int> levels;  // raw levels written
        LedState after;
    };
    const Case cases[] = {
        // Steady LED 0 keeps its light; the pattern never starts.
        {"timer_create() failed", &fail_timer_create, [] { led_start(0, 6, -1); }, 0, {}, {1, 0, 0}},
        // LED 3 lights and stays lit: nothing will end the phase.
        {"timer_settime() fail tid ", &fail_timer_settime, [] { led_start(3, 6, -1); }, 3, {1},
         {1, 1, 0}},
        // The timer is forgotten all the same; LED 2 is active-low.
        {"timer_delete() fail tid ", &fail_timer_delete, [] { led_stop(2); }, 2, {1}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spy_clear();
        clear_records();
        *c.fail = true;
        c.call();
        *c.fail = false;
        auto logs = spy_logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].message.rfind(c.what, 0), 0u) << logs[0].message;
        EXPECT_EQ(logs[0].level, 3);
        std::vector<int> levels;
        for (const Write &w : recorded()) {
            EXPECT_EQ(w.led, c.led);
            levels.push_back(w.value);
        }
        EXPECT_EQ(levels, c.levels);
        EXPECT_EQ(state(c.led), c.after) << describe(state(c.led));
    }
    EXPECT_EQ(led_nodes[2].timer_id, led_no_timer());
    EXPECT_EQ(spy_logs()[0].message, "timer_delete() fail tid " + led2_timer + "\n");
    // Nothing steps LED 3 or LED 2 any more.
    clear_records();
    spy_clear();
    sleep_ms(450);
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(spy_logs().empty());
}

TEST_F(LedEngine, ExpiryWithoutOwnTimerIsIgnored) {
    led_start(0, 1, -1);  // armed for a 700 ms on phase
    led_start(1, 0, -1);
    clear_records();
    const LedNode *stopped = &led_nodes[LED_BAR];  // no timer: never started

    auto timer_info = [](void *ptr, int code) {
        siginfo_t info{};
        info.si_signo = SIGALRM;
        info.si_code = code;
        info.si_value.sival_ptr = ptr;
        return info;
    };
    char outside[sizeof(LedNode)]{};
    struct Case {
        const char *what;
        siginfo_t info;
        bool no_info;
        std::string message;  // "" when the expiry is silently stale
    };
    auto word = [](const void *p) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
        return std::string(buf);
    };
    const std::string null_node = "led_timer_handler() NULL Led node ";
    const Case cases[] = {
        {"no signal information", {}, true, null_node + "0x0 0xffffffff"},
        {"record without timer", timer_info(const_cast<LedNode *>(stopped), SI_TIMER), false,
         null_node + word(stopped) + " 0xffffffff"},
        {"address outside the records", timer_info(outside, SI_TIMER), false,
         null_node + word(outside) + " 0xffffffff"},
        {"queued by a process, not a timer", timer_info(&led_nodes[0], SI_QUEUE), false,
         null_node + word(&led_nodes[0]) + " 0xffffffff"},
        // LED 0's timer is armed for the rest of its on phase: an expiry
        // taken now was queued before the last arming.
        {"timer still armed", timer_info(&led_nodes[0], SI_TIMER), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spy_clear();
        siginfo_t info = c.info;
        led_timer_handler(SIGALRM, c.no_info ? nullptr : &info, nullptr);
        auto logs = spy_logs();
        if (c.message.empty()) {
            EXPECT_TRUE(logs.empty());
        } else {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].message, c.message);
            EXPECT_EQ(logs[0].level, 4);
        }
    }
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(state(0), (LedState{1, 1, 0}));
    EXPECT_EQ(state(1), (LedState{1, 0, 0}));
}

TEST_F(LedEngine, SignalQueuedByAnotherSenderIsNotFollowed) {
    sigval value{};
    value.sival_ptr = &led_nodes[2];
    ASSERT_EQ(sigqueue(getpid(), SIGALRM, value), 0);
    ASSERT_TRUE(wait_until([] { return !spy_logs().empty(); }));
    auto logs = spy_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message.rfind("led_timer_handler() NULL Led node ", 0), 0u);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(state(2), (LedState{0, 0, 0}));
}

// The bar update of an expiry takes the same lock that the main thread takes
// around its own bus work; starts, restarts and stops land close to the
// expiries. Nothing may hang, and no expiry may step a pattern twice.
TEST_F(LedEngine, BarExpiriesAndMainThreadShareTheBusLockWithoutDeadlock) {
    const std::string name = "/led-engine-test-" + std::to_string(getpid());
    sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(sem, SEM_FAILED);
    sem_unlink(name.c_str());
    bar_hold_us = 3000;
    bar_sem = sem;
    bar_sem_timeouts = 0;

    for (int led = 0; led < 4; ++led) led_start(led, 6, -1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitter(-12, 12), hold(0, 3000), action(0, 2);
    int main_timeouts = 0;
    int restarts = 0;
    // (time a start returned, time the next start or stop began)
    std::vector<std::pair<double, double>> runs;
    led_start(LED_BAR, 6, -1);
    EXPECT_TRUE(led_bar_settled(5000));
    double last_start = now_ms();
    const double end = last_start + 4000;
    double next = last_start + 200 + jitter(rng);
    for (;;) {
        if (!timed_sem_wait(sem)) {
            ++main_timeouts;
            break;
        }
        usleep(hold(rng));
        sem_post(sem);
        (void)led_is_lit(LED_BAR);
        if (now_ms() < next) continue;
        runs.push_back({last_start, now_ms()});
        if (now_ms() >= end) break;
        switch (action(rng)) {
        case 0:
            break;
        case 1:
            led_stop(LED_BAR);
            break;
        default:
            led_stop(LED_BAR);
            usleep(hold(rng));
            break;
        }
        led_start(LED_BAR, 6, -1);
        // The main thread no longer writes the bar itself: a run counts
        // from the write that the bar thread made for it.
        EXPECT_TRUE(led_bar_settled(5000));
        last_start = now_ms();
        ++restarts;
        // Land the next change on or near an expiry: every phase is 200 ms.
        next = now_ms() + 200 * (1 + restarts % 2) + jitter(rng);
    }
    led_stop(LED_BAR);
    EXPECT_TRUE(led_bar_settled(5000));
    const double stopped_at = now_ms();
    sleep_ms(300);
    bar_sem = nullptr;

    EXPECT_EQ(main_timeouts, 0);
    EXPECT_EQ(bar_sem_timeouts.load(), 0);
    EXPECT_GT(restarts, 10);

    auto all = recorded();
    std::vector<Write> bar;
    for (const Write &w : all) {
        if (w.led != LED_BAR) continue;
        EXPECT_LE(w.at, stopped_at + 1) << "bar written after the last stop";
        bar.push_back(w);
    }
    // The on phase a start begins is ended by an expiry 200 ms later at the
    // earliest (or by a stop, which this loop never issues that early); a
    // stale expiry would put the bar out at once.
    for (auto [started, unused] : runs) {
        std::size_t lit = bar.size();
        for (std::size_t i = 0; i < bar.size() && bar[i].at <= started; ++i)
            if (bar[i].value == 1) lit = i;
        ASSERT_LT(lit, bar.size());
        for (std::size_t i = lit + 1; i < bar.size(); ++i) {
            if (bar[i].value != 0) continue;
            EXPECT_GE(bar[i].at - bar[lit].at, 150) << "on phase cut short at " << bar[i].at;
            break;
        }
    }
    // No expiry is lost either: a run long enough to end its first on phase
    // shows the bar put out by the timer before the next change. A starved
    // expiry thread may now and then come after that change (and is then
    // rightly discarded), so most runs, not all, must show it.
    int long_runs = 0;
    int stepped = 0;
    for (auto [from, to] : runs) {
        if (to - from < 300) continue;
        ++long_runs;
        for (const Write &w : bar) {
            if (w.value == 0 && w.at > from + 150 && w.at < to) {
                ++stepped;
                break;
            }
        }
    }
    EXPECT_GT(long_runs, 4);
    EXPECT_GE(stepped * 4, long_runs * 3) << stepped << " of " << long_runs;
    // The other LEDs kept blinking through it all.
    for (int led = 0; led < 4; ++led) EXPECT_GE(phases(all, led).size(), 15u) << led;
    EXPECT_EQ(state(LED_BAR), (LedState{0, 0, 0}));
    sem_close(sem);
}

// The bus lock held elsewhere for a while (another process on the bus):
// the bar's writes wait for it, but LEDs 0 to 3 keep their phases, the
// main thread can still start and stop them, and the bar catches up with
// its latest level once the lock is free.
TEST_F(LedEngine, BlockedBarWriteNeverStopsTheOtherLeds) {
    const std::string name = "/led-engine-bar-" + std::to_string(getpid());
    sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(sem, SEM_FAILED);
    sem_unlink(name.c_str());
    bar_hold_us = 0;
    bar_sem = sem;
    bar_sem_timeouts = 0;

    led_start(3, 6, -1);
    led_start(LED_BAR, 6, -1);
    ASSERT_TRUE(wait_until([] { return phases(recorded(), LED_BAR).size() >= 2; }));
    ASSERT_TRUE(timed_sem_wait(sem));  // the bus is taken
    const double held_at = now_ms();
    sleep_ms(1500);
    // Starts and stops of a line LED do not wait for the bus either, nor
    // do the main loop's requests for the bar: they are handed over.
    const double before_start = now_ms();
    led_start(0, 0, -1);
    led_stop(0);
    const double start_took = now_ms() - before_start;
    const double before_bar = now_ms();
    led_bar_set(3);
    led_stop(LED_BAR);
    led_start(LED_BAR, 6, -1);
    const double bar_took = now_ms() - before_bar;
    const auto during = recorded();
    sem_post(sem);
    const double released_at = now_ms();
    ASSERT_TRUE(wait_until([&] {
        for (const Write &w : recorded())
            if (w.led == LED_BAR && w.at > released_at) return true;
        return false;
    }));
    led_stop(LED_BAR);
    led_stop(3);
    EXPECT_TRUE(led_bar_settled(5000));  // the bar thread is done with the semaphore
    bar_sem = nullptr;
    sem_close(sem);

    EXPECT_EQ(bar_sem_timeouts.load(), 0);
    EXPECT_LT(start_took, 500) << "led_start of LED 0 waited for the bus";
    EXPECT_LT(bar_took, 500) << "a bar request of the main thread waited for the bus";
    // LED 3 went on blinking 200/200 all through the hold.
    int status_writes = 0;
    double last = -1;
    for (const Write &w : during) {
        if (w.led != 3 || w.at < held_at) continue;
        if (last >= 0) {
            EXPECT_GE(w.at - last, 200 - kEarlyMs);
            EXPECT_LE(w.at - last, 200 + kLateMs);
        }
        last = w.at;
        ++status_writes;
    }
    EXPECT_GE(status_writes, 6) << "LED 3 stalled while the bar waited";
    for (const Write &w : during)
        EXPECT_FALSE(w.led == LED_BAR && w.at > held_at + 1) << "a bar write passed the held lock";
}

}  // namespace
