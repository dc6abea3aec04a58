// The platform's named semaphores ("/i2c_sem", "/max7325_sem",
// "/se97b_sem"): opening them, and taking and releasing them so that no
// process, dead, stopped or interrupted, can keep the others out for good.
// Internal to the library: nothing here is exported.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// One of the platform's locks. limit_ms bounds every wait on it; it is a
// variable only so that tests can shorten it.
//
// The gate lets one thread of the process at a time wait for the named
// semaphore or hold it; the others wait for the gate. A take-over after an
// expired wait is then made by one thread only, and a bus descriptor
// shared by the threads never has two of them select an address at once.
struct PlatformLock {
    const char *name;
    std::atomic<int32_t> limit_ms;
    std::mutex gate_mutex{};
    std::condition_variable gate_free{};
    bool gate_taken = false;  // guarded by gate_mutex
};

extern PlatformLock platform_bus_lock;      // "/i2c_sem"
extern PlatformLock platform_max7325_lock;  // "/max7325_sem"
extern PlatformLock platform_se97b_lock;    // "/se97b_sem"

// sem_open with O_CREAT and value 1, and the mode 0666 whatever the umask:
// every program of the platform, of any user, must be able to share the
// lock. SEM_FAILED with errno on failure.
sem_t *platform_sem_open(const char *name);

// What one successful platform_lock holds, to be handed to platform_unlock.
struct PlatformHold {
    sem_t *sem = nullptr;
};

// Waits for `sem` (one of `lock`'s handles) for at most lock.limit_ms. An
// expired wait is logged at critical level and the lock taken over as if it
// had been obtained: its holder is presumed dead or stopped. Within the
// process, threads take their turns first (the gate above): a thread waits
// at most twice the limit for another one's wait and hold to end, and then
// fails with ETIMEDOUT, logged at critical level, without taking anything. While a hold
// lasts, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP stay pending in the
// calling thread. 0 when held; -1 with errno when the wait failed
// otherwise, and then nothing is held and nothing may be posted.
int platform_lock(PlatformLock &lock, sem_t *sem, PlatformHold *hold);

// Releases what platform_lock took (nothing when hold is empty) and lets
// the held-back signals through once the thread holds no platform lock.
// -1 with errno when sem_post failed.
int platform_unlock(PlatformLock &lock, PlatformHold *hold);

// For a process about to end by a termination signal: from now on no thread
// of this process starts a new hold. A platform_lock that holds nothing
// else and is not yet holding (not started, still waiting, or just
// granted) gives back what it got and never returns: its thread stays
// parked until the process ends. Holders, and nested waits of holders,
// finish and release as usual. Waits until no thread of the process waits
// for or holds a platform lock: 0; -1 after limit_ms, logged at critical
// level (the process then ends holding, and the others take the lock over
// after their limit).
int platform_lock_quiesce(int32_t limit_ms);
