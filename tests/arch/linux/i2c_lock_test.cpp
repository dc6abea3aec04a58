// The platform's locks against holders that die, stop or are interrupted:
// real child processes take the real named semaphores through the library.
// The wait limits are shortened (the library's own limits are minutes) so
// that a take-over is seen within a second; nothing here measures time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "i2c_fake_bus.h"
#include "platform_lock.h"

namespace {

// The sleeps of the library are wrapped away in this program; poll is not.
void PauseMs(int ms) { poll(nullptr, 0, ms); }

using Strings = std::vector<std::string>;
using PlatformLockTest = FakeBusTest;

constexpr int kShortLimitMs = 300;

// A child that takes `lock` through the library, says so on a pipe, and
// releases it when it reads one byte.
struct Holder {
    pid_t pid = -1;
    int release = -1;  // write end: one byte releases the lock
    int events = -1;   // read end: 'L' when locked, 'U' when released
};

Holder StartHolder(PlatformLock &lock) {
    int down[2];
    int up[2];
    Holder h;
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return h;
    h.pid = fork();
    if (h.pid == 0) {
        sem_t *sem = platform_sem_open(lock.name);
        PlatformHold hold;
        if (sem == SEM_FAILED || platform_lock(lock, sem, &hold) != 0) _exit(3);
        char c = 'L';
        if (write(up[1], &c, 1) != 1) _exit(4);
        while (read(down[0], &c, 1) < 0 && errno == EINTR) {
        }
        platform_unlock(lock, &hold);
        c = 'U';
        if (write(up[1], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    h.release = down[1];
    h.events = up[0];
    return h;
}

char NextEvent(const Holder &h) {
    char c = 0;
    while (read(h.events, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

void Release(const Holder &h) {
    char c = 'R';
    EXPECT_EQ(write(h.release, &c, 1), 1);
}

int Reap(Holder &h) {
    int status = 0;
    EXPECT_EQ(waitpid(h.pid, &status, 0), h.pid);
    close(h.release);
    close(h.events);
    h.pid = -1;
    return status;
}

// Shortens one lock's limit for the scope of a test.
struct ShortLimit {
    explicit ShortLimit(PlatformLock &l, int ms = kShortLimitMs) : lock(l), saved(l.limit_ms.load()) {
        lock.limit_ms = ms;
    }
    ~ShortLimit() { lock.limit_ms = saved; }
    PlatformLock &lock;
    int32_t saved;
};

struct DeadHolderCase {
    const char *what;
    PlatformLock *lock;
    const char *name;
    void (*op)();      // needs the lock
    int port;          // port the operation writes
    int after;         // its value afterwards
};

const DeadHolderCase kDeadHolders[] = {
    {"bus lock", &platform_bus_lock, I2C_SEM_NAME, [] { max7325_signal_bar(1); }, 0x58, 0xFE},
    {"expander lock", &platform_max7325_lock, MAX7325_SEM_NAME, [] { max7325_usb_led(0, 1); }, 0x68, 0xF7},
};

// A holder killed with SIGKILL, or stopped with SIGSTOP, while it holds the
// lock: the next caller proceeds after the limit with a critical record,
// and the count is back at 1 afterwards. The stopped holder, resumed, does
// not post a second time.
TEST_F(PlatformLockTest, DeadOrStoppedHolderIsTakenOverAfterTheLimit) {
    for (const DeadHolderCase &c : kDeadHolders) {
        for (int sig : {SIGKILL, SIGSTOP}) {
            SCOPED_TRACE(std::string(c.what) + (sig == SIGKILL ? ", holder killed" : ", holder stopped"));
            fake_bus_reset();
            LogCapture one;
            ShortLimit limit(*c.lock);
            Holder h = StartHolder(*c.lock);
            ASSERT_GT(h.pid, 0);
            ASSERT_EQ(NextEvent(h), 'L');
            ASSERT_EQ(kill(h.pid, sig), 0);
            if (sig == SIGKILL) Reap(h);

            c.op();
            EXPECT_EQ(fake_port(c.port), c.after);
            EXPECT_EQ(sem_value(c.name), 1);
            EXPECT_EQ(one.count(std::string("sem_wait(") + c.name + ") no release within 300 ms"), 1)
                << one.raw();

            if (sig == SIGSTOP) {
                ASSERT_EQ(kill(h.pid, SIGCONT), 0);
                Release(h);
                EXPECT_EQ(NextEvent(h), 'U');
                const int status = Reap(h);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                EXPECT_EQ(sem_value(c.name), 1) << "the resumed holder posted once more";
                EXPECT_EQ(one.count("was taken over and released meanwhile"), 1) << one.raw();
            }
        }
    }
}

// A live holder that releases in time is waited for, not taken over.
TEST_F(PlatformLockTest, LiveHolderIsWaitedForWithoutTakeOver) {
    LogCapture one;
    Holder h = StartHolder(platform_bus_lock);
    ASSERT_EQ(NextEvent(h), 'L');
    std::thread releaser([&] {
        PauseMs(100);
        Release(h);
    });
    EXPECT_EQ(I2cWriteByte(0x58, 0xFA), 0);
    releaser.join();
    EXPECT_EQ(NextEvent(h), 'U');
    Reap(h);
    EXPECT_EQ(fake_port(0x58), 0xFA);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    EXPECT_EQ(one.count("no release within"), 0) << one.raw();
}

// SIGINT that arrives while a lock is held waits for the release, and then
// ends the process as usual: the count is 1, never left at 0.
TEST_F(PlatformLockTest, InterruptWhileHeldIsDeliveredAfterTheRelease) {
    for (PlatformLock *lock : {&platform_bus_lock, &platform_se97b_lock}) {
        SCOPED_TRACE(lock->name);
        Holder h = StartHolder(*lock);
        ASSERT_EQ(NextEvent(h), 'L');
        ASSERT_EQ(kill(h.pid, SIGINT), 0);
        ASSERT_EQ(kill(h.pid, SIGTERM), 0);
        PauseMs(50);  // time enough for a signal that was not held back
        EXPECT_EQ(sem_value(lock->name), 0) << "the holder died holding the lock";
        Release(h);
        // The signal ends the holder as it releases: before its 'U'.
        const int status = Reap(h);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the held-back signal was lost";
        EXPECT_EQ(sem_value(lock->name), 1);
    }
}

// Ctrl-C on a program that is only waiting (it holds nothing) ends it long
// before the wait's limit.
TEST_F(PlatformLockTest, InterruptWhileWaitingEndsTheWaiter) {
    // Held the plain way, so that the waiter forked below inherits nothing
    // of the library's own bookkeeping.
    sem_t *sem = sem_open(I2C_SEM_NAME, 0);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_EQ(sem_wait(sem), 0);
    pid_t waiter = fork();
    if (waiter == 0) {
        platform_bus_lock.limit_ms = 60 * 1000;
        I2cWriteByte(0x58, 0xC5);
        _exit(0);
    }
    ASSERT_GT(waiter, 0);
    PauseMs(100);
    ASSERT_EQ(kill(waiter, SIGINT), 0);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 200 && got == 0; ++i) {
        got = waitpid(waiter, &status, WNOHANG);
        if (got == 0) PauseMs(50);
    }
    if (got == 0) {
        kill(waiter, SIGKILL);
        waitpid(waiter, &status, 0);
        ADD_FAILURE() << "the waiter ignored SIGINT";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(sem_post(sem), 0);
    sem_close(sem);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    EXPECT_EQ(fake_port(0x58), 0xFF);
}

bool Blocked(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

// Device lock, then bus lock: the signals come through only once the
// outer lock is released too, and the caller's own mask is restored.
TEST_F(PlatformLockTest, NestedLocksHoldSignalsUntilTheOuterRelease) {
    ASSERT_FALSE(Blocked(SIGTERM));
    sem_t *dev = platform_sem_open(MAX7325_SEM_NAME);
    sem_t *bus = platform_sem_open(I2C_SEM_NAME);
    PlatformHold outer;
    PlatformHold inner;
    ASSERT_EQ(platform_lock(platform_max7325_lock, dev, &outer), 0);
    ASSERT_EQ(platform_lock(platform_bus_lock, bus, &inner), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) EXPECT_TRUE(Blocked(sig)) << sig;
    EXPECT_FALSE(Blocked(SIGUSR1));
    platform_unlock(platform_bus_lock, &inner);
    EXPECT_TRUE(Blocked(SIGTERM));
    platform_unlock(platform_max7325_lock, &outer);
    EXPECT_FALSE(Blocked(SIGTERM));
    EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    // Releasing an empty hold posts nothing.
    PlatformHold none;
    EXPECT_EQ(platform_unlock(platform_bus_lock, &none), 0);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
}

// A dead holder outside the process, and several threads of this process
// that want the bus at once: their waits would all run out together. One
// thread takes the lock over, the others come after it in turn, so there
// is one take-over record, no thread selects an address while another
// transfers, and every write arrives.
TEST_F(PlatformLockTest, ThreadsOfOneProcessTakeOverOncePerExpiry) {
    ShortLimit limit(platform_bus_lock);
    sem_t *dead = sem_open(I2C_SEM_NAME, 0);
    ASSERT_NE(dead, SEM_FAILED);
    ASSERT_EQ(sem_wait(dead), 0);  // held by a holder that never posts

    constexpr int kThreads = 3;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            sem_t *sem = platform_sem_open(I2C_SEM_NAME);
            PlatformHold hold;
            if (platform_lock(platform_bus_lock, sem, &hold) != 0) {
                failed++;
                return;
            }
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            PauseMs(20);
            --inside;
            platform_unlock(platform_bus_lock, &hold);
            // And a transfer through the services, which share one descriptor.
            if (I2cWriteByte(0x58, 0xF0 | i) != 0) failed++;
        });
    }
    for (std::thread &t : threads) t.join();
    sem_close(dead);

    EXPECT_EQ(failed.load(), 0) << log.raw();
    EXPECT_EQ(most.load(), 1) << "two threads held the bus lock at once";
    EXPECT_EQ(log.count("no release within 300 ms"), 1) << log.raw();
    EXPECT_EQ(fake_bus().crossedRequests.load(), 0);
    EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
}

// A thread of this process that keeps the lock past twice the limit: the
// thread queued behind it gives up with ETIMEDOUT and a record, and takes
// nothing over; one that is let in within that time gets the lock.
TEST_F(PlatformLockTest, ThreadQueuedInProcessWaitsTwiceTheLimitAtMost) {
    ShortLimit limit(platform_bus_lock, 100);
    sem_t *sem = platform_sem_open(I2C_SEM_NAME);
    ASSERT_NE(sem, SEM_FAILED);
    struct Case {
        const char *what;
        int held_ms;
        int rc;
    };
    for (const Case &c : {Case{"released in time", 120, 0}, Case{"kept too long", 600, -1}}) {
        SCOPED_TRACE(c.what);
        LogCapture one;
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            PlatformHold hold;
            const int got = platform_lock(platform_bus_lock, sem, &hold);
            holding = true;
            ASSERT_EQ(got, 0);
            PauseMs(c.held_ms);
            platform_unlock(platform_bus_lock, &hold);
        });
        while (!holding.load()) PauseMs(1);
        PlatformHold hold;
        errno = 0;
        const int rc = platform_lock(platform_bus_lock, sem, &hold);
        const int err = errno;
        if (rc == 0) platform_unlock(platform_bus_lock, &hold);
        holder.join();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(one.count("no release within"), 0) << one.raw();
        if (c.rc != 0) {
            EXPECT_EQ(err, ETIMEDOUT);
            EXPECT_EQ(one.count("sem_wait(/i2c_sem) another thread of this process kept it for 200 ms"), 1)
                << one.raw();
        }
        EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
    }
}

}  // namespace
