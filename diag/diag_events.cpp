// The hand-over from the event monitors to the main loop's early steps.
//
// A monitor ORs bits into one word. When no step has started within the
// gap, the monitor makes the step itself, at once: the change shows without
// waiting for another thread to be woken and scheduled. Otherwise it
// signals the server thread (only when the word was empty: a burst wakes
// nobody twice), which waits out the gap and takes the whole word at once,
// so however many events came meanwhile they cost one step.
#include "diag_events.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

pthread_mutex_t events_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t events_posted = PTHREAD_COND_INITIALIZER;
uint32_t events_pending = 0;
int64_t last_step_ns = -1;  // start of the last step, -1 before the first
std::atomic<void (*)(uint32_t)> inline_step{nullptr};

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t when_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(when_ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

void diag_events_set_step(void (*step)(uint32_t changes)) { inline_step.store(step); }

void diag_events_post(uint32_t changes) {
    if (changes == 0) return;
    void (*step)(uint32_t) = inline_step.load();
    pthread_mutex_lock(&events_lock);
    const bool was_empty = events_pending == 0;
    events_pending |= changes;
    const int64_t now = mono_ns();
    if (step != nullptr && diag_early_step_delay(now, last_step_ns) == 0) {
        const uint32_t all = events_pending;
        events_pending = 0;
        last_step_ns = now;
        pthread_mutex_unlock(&events_lock);
        step(all);
        return;
    }
    if (was_empty) pthread_cond_signal(&events_posted);
    pthread_mutex_unlock(&events_lock);
}

uint32_t diag_events_take() {
    pthread_mutex_lock(&events_lock);
    const uint32_t changes = events_pending;
    events_pending = 0;
    pthread_mutex_unlock(&events_lock);
    return changes;
}

int64_t diag_early_step_delay(int64_t now_ns, int64_t last_ns) {
    if (last_ns < 0) return 0;
    const int64_t due = last_ns + DIAG_EARLY_STEP_GAP_NS;
    return due > now_ns ? due - now_ns : 0;
}

void diag_events_serve_once(void (*step)(uint32_t changes)) {
    pthread_mutex_lock(&events_lock);
    while (events_pending == 0) pthread_cond_wait(&events_posted, &events_lock);
    for (;;) {
        const int64_t now = mono_ns();
        const int64_t delay = diag_early_step_delay(now, last_step_ns);
        if (delay == 0) break;
        pthread_mutex_unlock(&events_lock);
        sleep_until(now + delay);
        pthread_mutex_lock(&events_lock);
        if (events_pending == 0) {  // a monitor's own step took them meanwhile
            pthread_mutex_unlock(&events_lock);
            return;
        }
    }
    const uint32_t changes = events_pending;
    events_pending = 0;
    last_step_ns = mono_ns();
    pthread_mutex_unlock(&events_lock);
    step(changes);
}

void diag_events_reset() {
    pthread_mutex_lock(&events_lock);
    events_pending = 0;
    last_step_ns = -1;
    pthread_mutex_unlock(&events_lock);
    inline_step.store(nullptr);
}
