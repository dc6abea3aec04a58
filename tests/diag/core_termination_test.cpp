// The daemon's termination signals against its own lock holders: a real
// child process with a thread inside "/i2c_sem" is sent the signal from
// outside, as an init script would, and must leave the lock free. Runs in a
// private mount namespace with its own /dev/shm.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "diag_internal.h"
#include "platform_lock.h"
#include "sandbox.h"

namespace {

const bool g_sandbox = sandbox_enter() && sandbox_private_dev();

constexpr const char *kBusSem = "/i2c_sem";

int BusCount() {
    sem_t *sem = sem_open(kBusSem, 0);
    if (sem == SEM_FAILED) return -1;
    int v = -1;
    sem_getvalue(sem, &v);
    sem_close(sem);
    return v;
}

void PauseMs(int ms) { poll(nullptr, 0, ms); }

char ReadByte(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

// Reaps `pid` within about ten seconds, else kills it: the status, or -1.
int ReapWithin(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        PauseMs(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// A child whose second thread takes the bus lock through the library and
// keeps it for `hold_ms` (0: waits for it instead), saying 'L' on `up` once
// it holds or has started waiting. With `guarded`, the child first starts
// the daemon's termination thread.
pid_t StartChild(bool guarded, int hold_ms, int up) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // SIGQUIT's default action dumps core
    if (guarded && !diag_start_termination_thread()) _exit(3);
    platform_bus_lock.limit_ms = 60 * 1000;  // never taken over here
    std::thread worker([&] {
        sem_t *sem = platform_sem_open(kBusSem);
        if (sem == SEM_FAILED) _exit(4);
        char c = 'L';
        if (hold_ms == 0 && write(up, &c, 1) != 1) _exit(4);
        PlatformHold hold;
        if (platform_lock(platform_bus_lock, sem, &hold) != 0) _exit(5);
        if (hold_ms > 0 && write(up, &c, 1) != 1) _exit(4);
        PauseMs(hold_ms);
        platform_unlock(platform_bus_lock, &hold);
        for (;;) pause();
    });
    for (;;) pause();
}

struct HolderCase {
    int sig;
    bool guarded;
    int count_after;  // the bus lock's count once the child is gone
};

// Without the termination thread the signal lands in a thread that holds
// nothing and ends the process under the holder: the count stays 0, which
// is the fault the thread exists for.
constexpr HolderCase kHolderCases[] = {
    {SIGTERM, true, 1}, {SIGINT, true, 1}, {SIGHUP, true, 1}, {SIGQUIT, true, 1}, {SIGTERM, false, 0},
};

TEST(TerminationTest, SignalWhileAThreadHoldsTheBusLockLeavesItFree) {
    if (!g_sandbox) GTEST_SKIP() << "no private mount namespace";
    for (const HolderCase &c : kHolderCases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.guarded ? ", guarded" : ", unguarded"));
        sem_unlink(kBusSem);
        int up[2];
        ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
        const pid_t pid = StartChild(c.guarded, 400, up[1]);
        ASSERT_GT(pid, 0);
        close(up[1]);
        ASSERT_EQ(ReadByte(up[0]), 'L');
        close(up[0]);
        ASSERT_EQ(kill(pid, c.sig), 0);
        const int status = ReapWithin(pid);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_EQ(BusCount(), c.count_after);
    }
}

// A thread that only waits for the lock (held by another process) does not
// hold the end back: it gives up its wait, the signal ends the child, and
// the lock is the other holder's to release.
TEST(TerminationTest, SignalWhileAThreadWaitsEndsTheProcessWithoutTakingTheLock) {
    if (!g_sandbox) GTEST_SKIP() << "no private mount namespace";
    sem_unlink(kBusSem);
    sem_t *sem = platform_sem_open(kBusSem);
    ASSERT_NE(sem, SEM_FAILED);
    ASSERT_EQ(sem_wait(sem), 0);
    int up[2];
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    const pid_t pid = StartChild(true, 0, up[1]);
    ASSERT_GT(pid, 0);
    close(up[1]);
    ASSERT_EQ(ReadByte(up[0]), 'L');
    close(up[0]);
    PauseMs(100);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = ReapWithin(pid);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(BusCount(), 0) << "the waiter took or posted a lock it never held";
    EXPECT_EQ(sem_post(sem), 0);
    sem_close(sem);
    EXPECT_EQ(BusCount(), 1);
}

// A signal ignored by whoever started the daemon (nohup) stays ignored.
TEST(TerminationTest, SignalIgnoredAtStartStaysIgnored) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGHUP, SIG_IGN);
        if (!diag_start_termination_thread()) _exit(3);
        for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    PauseMs(50);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    PauseMs(100);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGHUP ended the process";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = ReapWithin(pid);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
