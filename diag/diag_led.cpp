// LED pattern engine.
//
// Each LED that blinks owns a one-shot POSIX timer whose expiry raises
// SIGALRM carrying the address of the LED's record; every expiry ends one
// phase (on or off) of the pattern and arms the timer for the next one.
//
// Timer signals are never handled asynchronously. Stepping LED 4 goes
// through the port-expander driver, which takes the process-shared I2C bus
// lock, and the main thread takes that same lock itself (sensor reads, bar
// updates): a signal handler that interrupted the main thread inside the
// bus lock would wait for it for ever. Logging is not async-signal-safe
// either. So led_init blocks SIGALRM in the calling thread and starts one
// thread that does nothing but take SIGALRM synchronously and run the
// expiry step; a mutex guards the records against led_start/led_stop.
//
// The bar is never written under that mutex, nor from the expiry thread:
// the bus lock may be held by another process for as long as its wait limit
// (see platform_lock), and LEDs 0 to 3 must keep their phases meanwhile. An
// expiry only records the level the bar should show and wakes the bar
// thread, which writes the latest level. led_start, led_stop and
// led_bar_set do the same and return at once: the main loop must never wait
// for the bus, or a USB stick or a pulled cable would show on LEDs 0 to 3
// only once another process let go of the bus. Writes are serialised and
// always carry the latest level asked for, so the bar ends up showing what
// was asked last; a level superseded before the bar thread got to it is
// never written.
//
// Callers must therefore call led_init before they start any other thread:
// threads inherit the creator's signal mask, and a thread created earlier
// would still accept SIGALRM and could swallow an expiry (or die of it).
//
// Lock order is engine mutex -> bar request mutex, and bar write mutex ->
// bar request mutex; the bus and driver locks are taken only under the bar
// write mutex. Nobody may call into the engine while holding the bus or a
// driver lock.

#include "diag_led.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "diag_common.h"
#include "diag_led_gpio.h"
#include "diag_led_internal.h"
#include "max7325iop_libs.h"
#include "native_tlog.h"

const LedPattern led_pattern_tbl[LED_PATTERN_COUNT] = {
    {},                                                             // 0: steady, unused
    {{{700, 300}, {700, 300}, {200, 200}, {200, 2000}, {0, 0}}},    // 2 long, 2 short
    {{{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}, {0, 0}}},
    {{{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 2000}, {0, 0}}},
    {{{700, 300}, {200, 200}, {200, 200}, {200, 2000}, {0, 0}}},    // 1 long, 3 short
    {{{700, 300}, {200, 200}, {200, 2000}, {0, 0}}},                // 1 long, 2 short
    {{{200, 200}, {0, 0}}},                                         // even blink
    {{{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 2000}, {0, 0}}},
    {{{700, 300}, {700, 300}, {700, 300}, {200, 200}, {200, 200}, {200, 200}, {200, 2000},
      {0, 0}}},
};

LedNode led_nodes[LED_COUNT];

namespace {

constexpr const char *kSourceName = "diag_led.cpp";

// Polarity of the lines, LEDs 0 to 3; LED 4 has no line.
constexpr uint8_t kActiveLow[LED_COUNT] = {0, 1, 1, 0, 0};

pthread_mutex_t led_lock = PTHREAD_MUTEX_INITIALIZER;
bool expiry_thread_started = false;

// The bar's wanted level and its request count, and whether the bar thread
// has work; guarded by bar_request_lock, which is never held across a write.
pthread_mutex_t bar_request_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t bar_wakeup = PTHREAD_COND_INITIALIZER;
int bar_wanted = 0;
uint64_t bar_requested = 0;
bool bar_kicked = false;
// Serialises the writes; guards the count of the request last written.
pthread_mutex_t bar_write_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t bar_written = 0;

void bar_request(int level) {
    pthread_mutex_lock(&bar_request_lock);
    bar_wanted = level;
    ++bar_requested;
    pthread_mutex_unlock(&bar_request_lock);
}

// Writes the latest level asked for, unless it is already written. May wait
// for the bus lock: only the bar thread calls it.
void bar_flush() {
    pthread_mutex_lock(&bar_write_lock);
    pthread_mutex_lock(&bar_request_lock);
    const uint64_t request = bar_requested;
    const int level = bar_wanted;
    pthread_mutex_unlock(&bar_request_lock);
    if (request != bar_written) {
        max7325_signal_bar(static_cast<uint32_t>(level));
        bar_written = request;
    }
    pthread_mutex_unlock(&bar_write_lock);
}

void bar_kick() {
    pthread_mutex_lock(&bar_request_lock);
    bar_kicked = true;
    pthread_cond_signal(&bar_wakeup);
    pthread_mutex_unlock(&bar_request_lock);
}

void led_start_locked(int led, int pattern, int duration_ms);
void led_stop_locked(int led);

void *bar_thread(void *) {
    for (;;) {
        pthread_mutex_lock(&bar_request_lock);
        while (!bar_kicked) pthread_cond_wait(&bar_wakeup, &bar_request_lock);
        bar_kicked = false;
        pthread_mutex_unlock(&bar_request_lock);
        bar_flush();
    }
    return nullptr;
}

struct LedGuard {
    LedGuard() { pthread_mutex_lock(&led_lock); }
    ~LedGuard() { pthread_mutex_unlock(&led_lock); }
    LedGuard(const LedGuard &) = delete;
    LedGuard &operator=(const LedGuard &) = delete;
};

bool valid_led(int led) { return led >= 0 && led < LED_COUNT; }

bool has_timer(const LedNode &node) { return node.timer_id != led_no_timer(); }

// Identifiers and addresses are shown as 32-bit words, as on the board.
unsigned int word(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// Time of a phase that has just ended is charged against a timed pattern;
// the count never goes below 0, which marks the pattern as used up.
void charge(LedNode &node, uint32_t ms) {
    if (node.remaining_ms == LED_DURATION_FOREVER) return;
    int64_t left = static_cast<int64_t>(node.remaining_ms) - static_cast<int64_t>(ms);
    node.remaining_ms = left < 0 ? 0 : static_cast<int32_t>(left);
}

// The record an expiry belongs to, or nullptr when the signal did not come
// from one of the engine's timers. Anyone may queue SIGALRM with an
// arbitrary value, so the pointer is only trusted when it is one of ours.
LedNode *expiry_node(const siginfo_t *info) {
    if (info == nullptr || info->si_code != SI_TIMER) return nullptr;
    void *p = info->si_value.sival_ptr;
    for (LedNode &node : led_nodes)
        if (p == &node) return &node;
    return nullptr;
}

// An expiry may have been queued just before led_start re-armed the timer or
// before led_stop deleted it and a later led_start created a new one; the
// signal is then taken only after the change. Stepping on it would cut the
// fresh pattern's first phase short. A one-shot timer that really expired is
// disarmed, so a timer that is still armed marks the expiry as stale.
bool expiry_is_stale(const LedNode &node) {
    itimerspec cur{};
    if (timer_gettime(node.timer_id, &cur) != 0) return false;
    return cur.it_value.tv_sec != 0 || cur.it_value.tv_nsec != 0;
}

void *led_expiry_thread(void *) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&alarm, &info) == -1) continue;
        led_timer_handler(SIGALRM, &info, nullptr);
    }
    return nullptr;
}

// Blocks SIGALRM in the calling thread (and so in every thread it creates
// later) and starts the expiry thread with every signal blocked, so that
// the thread takes nothing but the SIGALRM it waits for. The bar thread
// starts with every signal blocked too.
bool start_expiry_delivery() {
    if (expiry_thread_started) return true;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (pthread_sigmask(SIG_BLOCK, &alarm, nullptr) != 0) return false;

    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return false;
    pthread_attr_t attr;
    pthread_t thread;
    bool ok = pthread_attr_init(&attr) == 0;
    ok = ok && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    ok = ok && pthread_create(&thread, &attr, bar_thread, nullptr) == 0;
    ok = ok && pthread_create(&thread, &attr, led_expiry_thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    expiry_thread_started = ok;
    return ok;
}

}  // namespace

int led_line_setup(int led, int active_low) {
    if (led == LED_BAR) return 0;
    int fd = led_gpio_open(led);
    if (fd == -1) return -1;
    led_nodes[led].fd = fd;
    led_nodes[led].active_low = active_low != 0;
    return 0;
}

// For LED 4 this only asks for the level: the caller wakes the bar thread
// once the engine mutex is released (bar_kick).
void led_output(int led, int on) {
    if (led == LED_BAR) {
        bar_request(on != 0 ? 1 : 0);
        return;
    }
    const LedNode &node = led_nodes[led];
    int level = on != 0 ? 1 : 0;
    if (node.active_low) level = !level;
    diag_gpio_write(node.fd, level);
}

void led_timer_arm(timer_t timer, uint32_t ms) {
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (timer_settime(timer, 0, &its, nullptr) != 0)
        DIAG_LOG(TLOG_CRIT, "timer_settime() fail tid 0x%x\n", word(timer));
}

int led_init() {
    {
        LedGuard guard;
        for (int i = 0; i < LED_COUNT; ++i) {
            LedNode &node = led_nodes[i];
            node.timer_id = led_no_timer();
            node.fd = -1;
            node.led = i;
            node.active_low = 0;
            node.running = 0;
            node.lit = 0;
            node.step = 0;
            node.remaining_ms = LED_DURATION_FOREVER;
        }
        for (int i = 0; i < LED_COUNT; ++i)
            if (led_line_setup(i, kActiveLow[i]) == -1) return -1;
    }
    if (!start_expiry_delivery()) {
        DIAG_LOG(TLOG_CRIT, "sigaction() failed");
        return -1;
    }
    for (int i = 0; i < LED_COUNT; ++i) led_stop(i);
    return 0;
}

void led_start(int led, int pattern, int duration_ms) {
    if (!valid_led(led)) {
        DIAG_LOG(TLOG_ERROR, "led_start() invalid led: %d", led);
        return;
    }
    if (pattern < 0 || pattern >= LED_PATTERN_COUNT) {
        DIAG_LOG(TLOG_ERROR, "led_start() invalid pattern: %d", pattern);
        return;
    }
    led_start_locked(led, pattern, duration_ms);
    if (led == LED_BAR) bar_kick();
}

namespace {

void led_start_locked(int led, int pattern, int duration_ms) {
    LedGuard guard;
    LedNode &node = led_nodes[led];
    if (pattern == 0) {
        node.lit = 1;
        led_output(led, 1);
        node.remaining_ms = LED_DURATION_FOREVER;
        return;
    }
    if (!has_timer(node)) {
        sigevent sev{};
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = SIGALRM;
        sev.sigev_value.sival_ptr = &node;
        timer_t timer;
        if (timer_create(CLOCK_REALTIME, &sev, &timer) != 0) {
            DIAG_LOG(TLOG_CRIT, "timer_create() failed");
            return;
        }
        node.timer_id = timer;
    }
    const LedStep *src = led_pattern_tbl[pattern].steps;
    for (int i = 0; i < LED_PATTERN_STEPS; ++i) {
        node.steps[i] = src[i];
        if (src[i].on_ms == 0 && src[i].off_ms == 0) break;
    }
    node.step = 0;
    node.lit = 1;
    node.running = 1;
    node.remaining_ms = duration_ms;
    led_output(led, 1);
    led_timer_arm(node.timer_id, node.steps[0].on_ms);
}

}  // namespace

void led_stop(int led) {
    if (!valid_led(led)) {
        DIAG_LOG(TLOG_ERROR, "led_stop() led number %d out of range", led);
        return;
    }
    led_stop_locked(led);
    if (led == LED_BAR) bar_kick();
}

namespace {

void led_stop_locked(int led) {
    LedGuard guard;
    LedNode &node = led_nodes[led];
    if (has_timer(node)) {
        if (timer_delete(node.timer_id) != 0)
            DIAG_LOG(TLOG_CRIT, "timer_delete() fail tid 0x%x\n", word(node.timer_id));
        node.timer_id = led_no_timer();
        node.running = 0;
    }
    node.lit = 0;
    led_output(led, 0);
}

}  // namespace

int led_is_lit(int led) {
    if (!valid_led(led)) return 0;
    LedGuard guard;
    return led_nodes[led].lit != 0;
}

int led_pattern_running(int led) {
    if (!valid_led(led)) return 0;
    LedGuard guard;
    return led_nodes[led].running != 0;
}

int led_pattern_expired(int led) {
    if (!valid_led(led)) return 0;
    LedGuard guard;
    return led_nodes[led].remaining_ms == 0;
}

void led_bar_set(int level) {
    bar_request(level);
    bar_kick();
}

bool led_bar_settled(int timeout_ms) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // A write under way holds the write mutex: not settled yet.
        if (pthread_mutex_trylock(&bar_write_lock) == 0) {
            pthread_mutex_lock(&bar_request_lock);
            const bool settled = bar_requested == bar_written;
            pthread_mutex_unlock(&bar_request_lock);
            pthread_mutex_unlock(&bar_write_lock);
            if (settled) return true;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waited = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                               (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= timeout_ms) return false;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

namespace {

// The expiry step under the engine mutex; true when it changed the bar.
bool led_expiry_step(siginfo_t *info) {
    LedGuard guard;
    LedNode *node = expiry_node(info);
    if (node == nullptr || !has_timer(*node)) {
        const void *addr = node != nullptr ? static_cast<const void *>(node)
                           : info != nullptr ? info->si_value.sival_ptr
                                             : nullptr;
        timer_t tid = node != nullptr ? node->timer_id : led_no_timer();
        DIAG_LOG(TLOG_ERROR, "led_timer_handler() NULL Led node 0x%x 0x%x", word(addr), word(tid));
        return false;
    }
    if (expiry_is_stale(*node)) return false;

    if (node->remaining_ms == 0) {
        // The timed pattern is over: dark, timer kept but not armed again.
        node->lit = 0;
        led_output(node->led, 0);
        return node->led == LED_BAR;
    }
    const LedStep &pair = node->steps[node->step];
    if (node->lit) {
        charge(*node, pair.on_ms);
        node->lit = 0;
        led_output(node->led, 0);
        led_timer_arm(node->timer_id, pair.off_ms);
        return node->led == LED_BAR;
    }
    charge(*node, pair.off_ms);
    node->step += 1;
    if (node->step >= LED_PATTERN_STEPS) node->step = 0;
    const LedStep &next = node->steps[node->step];
    if (next.on_ms == 0 && next.off_ms == 0) node->step = 0;
    node->lit = 1;
    led_output(node->led, 1);
    led_timer_arm(node->timer_id, node->steps[node->step].on_ms);
    return node->led == LED_BAR;
}

}  // namespace

void led_timer_handler(int, siginfo_t *info, void *) {
    if (led_expiry_step(info)) bar_kick();
}
