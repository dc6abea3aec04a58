// The platform's named semaphores.
//
// A POSIX semaphore has no owner: a holder that dies, or is stopped, leaves
// it at 0 and sem_wait would keep every other process out until reboot. So
// every wait here is bounded, and a wait that runs out takes the lock over
// (the count stays 0, the taker posts when done), logged at critical level.
//
// Limits, from the longest legitimate hold of each lock:
// - "/i2c_sem" is held for one transfer: an address selection (no bus
//   traffic), one SMBus request and a 10 us pause. The request is bounded by
//   the adapter's time-out: 100 ms on the board's at91 controller, 1 s for
//   an adapter that leaves the i2c core's default, and the core makes at most
//   one more attempt within that time after a lost arbitration: 2 s at worst.
//   30 s is fifteen times that and leaves room for a holder that the
//   scheduler keeps waiting on a loaded board.
// - "/max7325_sem" and "/se97b_sem" are held around a read and a write, each
//   of which may itself wait the whole bus limit for a dead bus holder before
//   it takes 2 s: 2 x (30 + 2) = 64 s. 120 s keeps a driver lock from being
//   taken over from a live holder that is only recovering the bus.
//
// Signals: SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP are blocked in the
// thread from before its first wait until its last release, so Ctrl-C or
// Ctrl-Z never leave a lock taken; a pending one is delivered by the
// release. Only the calling thread's mask can be changed: in a process with
// other threads that accept these signals, the kernel may deliver a
// process-directed one there, and the time limit is then what frees the
// lock. While the thread holds nothing else, a long wait still lets a
// pending signal through every kWaitSliceMs, so Ctrl-C ends a program that
// is stuck waiting.
//
// Threads of one process: a named semaphore knows processes, not threads,
// so two threads of one process whose waits run out together would both
// take the lock over and use the one bus descriptor at once (its address
// selection is per descriptor). So only one thread of the process at a time
// waits for a named semaphore or holds it; the others queue in-process on
// the lock's gate. That queue is bounded too: the thread ahead waits at
// most the limit and then holds for less than the limit (one transfer for
// the bus lock; a read and a write, at most 64 s, for the 120 s driver
// locks), so twice the limit is waited before giving up.
//
// A multithreaded program that wants its termination signals to leave no
// lock taken takes them synchronously in one thread and, before it lets
// them act, calls platform_lock_quiesce: the process-wide count of threads
// inside lock sections tells it when every hold is released.
#include "platform_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "native_tlog.h"

PlatformLock platform_bus_lock{"/i2c_sem", 30 * 1000};
PlatformLock platform_max7325_lock{"/max7325_sem", 120 * 1000};
PlatformLock platform_se97b_lock{"/se97b_sem", 120 * 1000};

namespace {

constexpr const char *kSource = "arch/linux/platform_lock";

#define LOCK_LOG(level, ...) tlog_print(kSource, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

// glibc keeps a named semaphore "/x" in the file "sem.x" of the shm mount.
constexpr const char *kShmPrefix = "/dev/shm/sem.";

constexpr int64_t kWaitSliceMs = 200;

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Locks this thread holds or waits for, and its mask from before the first.
thread_local int holdDepth = 0;
thread_local sigset_t savedMask;

// Threads of the process that wait for or hold a platform lock, and the
// quiesce request. Both sequentially consistent: a thread counts itself in
// before it looks at `closing`, and quiesce sets `closing` before it reads
// the count, so one of the two always sees the other.
std::atomic<int> threadsInside{0};
std::atomic<bool> closing{false};

sigset_t HeldSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals) sigaddset(&set, sig);
    return set;
}

void EnterHold() {
    if (holdDepth++ > 0) return;
    const sigset_t held = HeldSet();
    pthread_sigmask(SIG_BLOCK, &held, &savedMask);
    threadsInside.fetch_add(1);
}

void LeaveHold() {
    if (--holdDepth > 0) return;
    threadsInside.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

// An outermost lock request while the process is closing: the thread
// holds nothing, so it leaves the count and waits for the end that is on
// its way. It must not go back to its caller, who would use the bus
// without the lock.
[[noreturn]] void Park() {
    LeaveHold();
    for (;;) pause();
}

bool MustPark() { return holdDepth == 1 && closing.load(); }

void GateLeave(PlatformLock &lock) {
    {
        std::lock_guard<std::mutex> guard(lock.gate_mutex);
        lock.gate_taken = false;
    }
    lock.gate_free.notify_one();
}

// Parks a thread that has the gate but holds nothing: the gate goes first,
// so that the threads behind it park too instead of waiting it out.
[[noreturn]] void ParkAtGate(PlatformLock &lock) {
    GateLeave(lock);
    Park();
}

// A held-back signal is pending while this thread waits and holds nothing
// else: let it act now, as it would have without the lock.
void PassPendingSignals() {
    if (holdDepth != 1) return;
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    bool any = false;
    for (int sig : kHeldSignals) any = any || (sigismember(&pending, sig) == 1 && sigismember(&savedMask, sig) == 0);
    if (!any) return;
    sigset_t restore;
    pthread_sigmask(SIG_SETMASK, &savedMask, &restore);
    pthread_sigmask(SIG_SETMASK, &restore, nullptr);
}

// This thread's turn at `lock` within the process, waited for in slices
// like the semaphore itself. False when `wait_ms` has passed first.
bool GateEnter(PlatformLock &lock, int64_t wait_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> guard(lock.gate_mutex);
    while (lock.gate_taken) {
        if (MustPark()) {
            guard.unlock();
            Park();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const Clock::time_point slice = now + std::chrono::milliseconds(kWaitSliceMs);
        if (lock.gate_free.wait_until(guard, slice < deadline ? slice : deadline) == std::cv_status::timeout) {
            guard.unlock();
            PassPendingSignals();
            guard.lock();
        }
    }
    lock.gate_taken = true;
    return true;
}

// The umask cut the mode that sem_open gave the file it created. Put it
// right through a descriptor opened without following links (and without
// blocking on a planted FIFO), and only on our own regular file.
void FixMode(const char *name) {
    char path[128];
    std::snprintf(path, sizeof path, "%s%s", kShmPrefix, name[0] == '/' ? name + 1 : name);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) != 0666)
        fchmod(fd, 0666);
    close(fd);
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec MonotonicAt(int64_t ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}

}  // namespace

sem_t *platform_sem_open(const char *name) {
    sem_t *sem = sem_open(name, O_CREAT, 0666, 1);
    if (sem != SEM_FAILED) FixMode(name);
    return sem;
}

int platform_lock(PlatformLock &lock, sem_t *sem, PlatformHold *hold) {
    hold->sem = nullptr;
    EnterHold();
    if (MustPark()) Park();
    const int32_t limit = lock.limit_ms.load(std::memory_order_relaxed);
    const int64_t gateLimit = 2 * static_cast<int64_t>(limit);
    if (!GateEnter(lock, gateLimit)) {
        LOCK_LOG(TLOG_CRIT, "sem_wait(%s) another thread of this process kept it for %lld ms: not taken",
                 lock.name, static_cast<long long>(gateLimit));
        LeaveHold();
        errno = ETIMEDOUT;
        return -1;
    }
    const int64_t deadline = NowMs() + limit;
    for (;;) {
        const int64_t now = NowMs();
        const int64_t sliceEnd = now + kWaitSliceMs < deadline ? now + kWaitSliceMs : deadline;
        const timespec at = MonotonicAt(sliceEnd);
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &at) == 0) break;
        if (errno == EINTR) continue;
        if (errno != ETIMEDOUT) {
            const int err = errno;
            GateLeave(lock);
            LeaveHold();
            errno = err;
            return -1;
        }
        if (MustPark()) ParkAtGate(lock);
        if (sliceEnd < deadline) {
            PassPendingSignals();
            continue;
        }
        LOCK_LOG(TLOG_CRIT, "sem_wait(%s) no release within %d ms: holder presumed dead, lock taken over",
                 lock.name, static_cast<int>(limit));
        break;
    }
    if (MustPark()) {
        sem_post(sem);
        ParkAtGate(lock);
    }
    hold->sem = sem;
    return 0;
}

int platform_unlock(PlatformLock &lock, PlatformHold *hold) {
    sem_t *sem = hold->sem;
    if (sem == nullptr) return 0;
    hold->sem = nullptr;
    int rc = 0;
    int err = 0;
    // While we hold the lock its count is 0. A count above 0 means someone
    // took it over from us (we were stopped past the limit) and has already
    // released it; one more post would let two holders in from now on.
    int value = 0;
    if (sem_getvalue(sem, &value) == 0 && value > 0) {
        LOCK_LOG(TLOG_CRIT, "sem_post(%s) skipped: the lock was taken over and released meanwhile", lock.name);
    } else if (sem_post(sem) != 0) {
        err = errno;
        rc = -1;
    }
    GateLeave(lock);
    LeaveHold();
    errno = err;
    return rc;
}

int platform_lock_quiesce(int32_t limit_ms) {
    closing.store(true);
    const int64_t deadline = NowMs() + limit_ms;
    for (;;) {
        const int inside = threadsInside.load();
        if (inside == 0) return 0;
        if (NowMs() >= deadline) {
            LOCK_LOG(TLOG_CRIT, "%d thread(s) still inside a platform lock after %d ms: ending with it held",
                     inside, static_cast<int>(limit_ms));
            return -1;
        }
        timespec nap{0, 5 * 1000 * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
    }
}
