// Time limits of the sender and receiver waits, driven through link-time
// wrappers of the clock and the readiness calls: interruptions and the
// passing of time are scripted, so no test waits for a real time-out.
#include "ipc_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

extern "C" {
int __real_ppoll(pollfd *fds, nfds_t n, const timespec *t, const sigset_t *mask);
int __real_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *t);
time_t __real_time(time_t *t);
int __real_gettimeofday(timeval *tv, void *tz);
}

namespace {

const bool sandboxed = ipc_sandbox();

// The script: what each readiness call returns, and the clock readings.
struct Script {
    bool active = false;  // only on the thread that set it: see faking()
    int result = -1;          // returned by every faked readiness call
    int err = EINTR;          // errno with it when negative
    long answer_zero_at = -1; // seconds limit that is answered 0 at once (time-out)
    std::deque<time_t> clock;     // successive time() readings
    std::deque<timeval> tv_clock; // successive gettimeofday() readings
    std::vector<long> limits_s;   // seconds limit of each call, -1 for none
    std::vector<long> limits_us;
};
Script script;
// Only the test's own thread is scripted; a service thread in the same
// process keeps the real calls.
thread_local bool scripted_thread = false;
bool faking() { return script.active && scripted_thread; }
struct ScriptThisThread {
    ScriptThisThread() { scripted_thread = true; }
} script_main_thread;

}  // namespace

extern "C" int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *t, const sigset_t *mask) {
    if (!faking()) return __real_ppoll(fds, n, t, mask);
    script.limits_s.push_back(t ? static_cast<long>(t->tv_sec) : -1);
    script.limits_us.push_back(t ? t->tv_nsec / 1000 : -1);
    if (t && t->tv_sec == script.answer_zero_at) return 0;
    if (script.answer_zero_at >= 0) return __real_ppoll(fds, n, t, mask);
    errno = script.err;
    return script.result;
}

extern "C" int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
    if (!faking()) return __real_select(n, r, w, e, t);
    script.limits_s.push_back(t ? static_cast<long>(t->tv_sec) : -1);
    script.limits_us.push_back(t ? static_cast<long>(t->tv_usec) : -1);
    errno = script.err;
    return script.result;
}

extern "C" time_t __wrap_time(time_t *t) {
    if (!faking() || script.clock.empty()) return __real_time(t);
    time_t now = script.clock.front();
    if (script.clock.size() > 1) script.clock.pop_front();
    if (t) *t = now;
    return now;
}

extern "C" int __wrap_gettimeofday(timeval *tv, void *tz) {
    if (!faking() || script.tv_clock.empty()) return __real_gettimeofday(tv, tz);
    *tv = script.tv_clock.front();
    if (script.tv_clock.size() > 1) script.tv_clock.pop_front();
    return 0;
}

namespace {

class Waits : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxed) GTEST_SKIP() << "no private mount namespace";
        script = Script{};
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        h.fd = sv[0];
        h.state = VELIPC_OK;
    }
    void TearDown() override {
        script.active = false;
        if (h.fd >= 0) close(h.fd);
        close(sv[1]);
    }
    int sv[2]{-1, -1};
    velipc_sender h{};
};

TEST_F(Waits, SenderRecomputesTheRemainingWholeSecondsAfterEachInterruption) {
    struct Case {
        const char *what;
        int32_t seconds;
        std::deque<time_t> clock;
        std::vector<long> limits;  // what each call is given
    };
    const Case cases[] = {
        {"3 s pass per interruption", 10, {1000, 1003, 1006, 1009, 1012}, {10, 7, 4, 1}},
        {"limit reached exactly", 2, {50, 51, 52}, {2, 1}},
        {"clock stands still: 32 calls", 5, {7}, std::vector<long>(32, 5)},
        {"no limit: 32 calls", -1, {7}, std::vector<long>(32, -1)},
    };
    for (const Case &c : cases) {
        script = Script{};
        script.clock = c.clock;
        script.active = true;
        EXPECT_EQ(velipc_sender_wait(&h, c.seconds), VELIPC_TIMEOUT) << c.what;
        script.active = false;
        EXPECT_EQ(script.limits_s, c.limits) << c.what;
    }
}

TEST_F(Waits, SenderWaitFailureDropsNothingButReportsIo) {
    script.err = EBADF;
    script.active = true;
    EXPECT_EQ(velipc_sender_wait(&h, 3), VELIPC_ERR_IO);
    script.active = false;
    EXPECT_EQ(script.limits_s.size(), 1u);
    EXPECT_EQ(h.fd, sv[0]) << "a failed wait leaves the connection";
}

TEST_F(Waits, SendAndGetGivesUpAfterSixtySecondsAndClosesItsConnection) {
    const int fds = open_fd_count();
    IpcService svc;
    ASSERT_EQ(svc.start(VELIPC_EP_AS, silent()), VELIPC_OK);
    velipc_msg *m = new_msg();
    script.answer_zero_at = VELIPC_REPLY_TIMEOUT;
    script.active = true;
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m, m, VELIPC_EP_AS), VELIPC_TIMEOUT);
    EXPECT_EQ(velipc_notify_as(nullptr, 3, "x", 1), VELIPC_TIMEOUT);
    script.active = false;
    EXPECT_EQ(script.limits_s, (std::vector<long>{60, 60}));
    EXPECT_EQ(script.limits_us, (std::vector<long>{0, 0}));
    EXPECT_TRUE(svc.await_requests(2));
    svc.stop();
    EXPECT_EQ(open_fd_count(), fds) << "temporary connection left open";
    std::free(m);
}

TEST_F(Waits, HeldHandleSurvivesATimeOutAndReadsTheLateReply) {
    velipc_msg *m = new_msg();
    script.answer_zero_at = VELIPC_REPLY_TIMEOUT;
    script.active = true;
    EXPECT_EQ(velipc_send_and_get_msg(&h, m, m, nullptr), VELIPC_TIMEOUT);
    script.active = false;
    EXPECT_EQ(h.fd, sv[0]);
    velipc_msg *req = new_msg();
    ASSERT_EQ(recv(sv[1], req, VELIPC_MSG_SIZE, MSG_WAITALL), VELIPC_MSG_SIZE);
    req->param = 9;
    ASSERT_EQ(send(sv[1], req, VELIPC_MSG_SIZE, 0), VELIPC_MSG_SIZE);
    EXPECT_EQ(velipc_sender_wait(&h, 5), VELIPC_READY);
    EXPECT_EQ(velipc_sender_receive(&h, m), VELIPC_OK);
    EXPECT_EQ(m->param, 9);
    std::free(req);
    std::free(m);
}

TEST_F(Waits, ReceiverRecomputesSecondsAndMicrosecondsAfterEachInterruption) {
    velipc_receiver r;
    ASSERT_EQ(velipc_receiver_init_domain(&r, "/tmp/waits/r.ipc"), VELIPC_OK);
    struct Case {
        const char *what;
        int32_t s, us;
        std::deque<timeval> clock;
        std::vector<long> limits_s, limits_us;
    };
    const Case cases[] = {
        {"borrow on both sides", 1, 500000,
         {{100, 900000}, {101, 100000}, {102, 300000}, {102, 400001}},
         {1, 1, 0}, {500000, 300000, 100000}},
        {"exact end counts as expired", 0, 250000, {{5, 0}, {5, 250000}}, {0}, {250000}},
        {"whole seconds beyond", 2, 0, {{5, 0}, {6, 999999}, {8, 0}}, {2, 0}, {0, 1}},
        {"clock stands still: 32 calls", 1, 0, {{9, 0}}, std::vector<long>(32, 1),
         std::vector<long>(32, 0)},
        {"no limit: 32 calls", -1, 0, {{9, 0}}, std::vector<long>(32, -1),
         std::vector<long>(32, -1)},
    };
    for (const Case &c : cases) {
        script = Script{};
        script.tv_clock = c.clock;
        script.active = true;
        EXPECT_EQ(velipc_receiver_wait(&r, c.s, c.us), VELIPC_TIMEOUT) << c.what;
        script.active = false;
        EXPECT_EQ(script.limits_s, c.limits_s) << c.what;
        EXPECT_EQ(script.limits_us, c.limits_us) << c.what;
    }
    script = Script{};
    script.err = EBADF;
    script.active = true;
    EXPECT_EQ(velipc_receiver_wait(&r, 1, 0), VELIPC_ERR_IO);
    script.active = false;
    // Unscripted: half a second with nothing arriving is a plain time-out.
    EXPECT_EQ(velipc_receiver_wait(&r, 0, 500000), VELIPC_TIMEOUT);
    velipc_receiver_close(&r);
}

// A service that stopped accepting: once its listen backlog is full, a
// blocking connect on a UNIX socket would never return. The exchange's
// 60 s cover the connect too: it is retried in short pauses until the
// clock says the minute is gone, and then the exchange gives up.
TEST_F(Waits, ConnectToAFullBacklogGivesUpWithinTheExchangeLimit) {
    const char *path = "/tmp/full/as.ipc";
    mkdir("/tmp/full", 0755);
    int hung = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(hung, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(c);
            break;
        }
        queued.push_back(c);
    }
    ASSERT_FALSE(queued.empty());
    const int fds = open_fd_count();

    velipc_msg *m = new_msg();
    script.clock = {1000, 1000, 1020, 1059, 1060};
    script.active = true;
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m, m, path), VELIPC_TIMEOUT);
    script.active = false;
    // Two short pauses between the three attempts, none beyond the limit.
    EXPECT_EQ(script.limits_s, (std::vector<long>{0, 0}));
    EXPECT_EQ(script.limits_us, (std::vector<long>{100000, 100000}));
    EXPECT_EQ(open_fd_count(), fds) << "the refused socket was left open";

    // Once the service accepts again, the same call gets through at once.
    for (int c : queued) close(c);
    close(hung);
    IpcService svc;
    ASSERT_EQ(svc.start(path, reply_with(VELIPC_FLAG_DONE, "ok")), VELIPC_OK);
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m, m, path), VELIPC_OK);
    std::free(m);
}

}  // namespace
