// The wire record, the sender and the receiver, against real sockets and a
// real receiver loop.
#include "ipc_fixture.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the record format, the sender handle and the receiver one level below the service calls.
// RawPair and raw_connect() put a plain socket at one end, so a test can split, cut short or
// inspect the bytes itself, while IpcService supplies a running receiver loop for full exchanges.
// The Receiver fixture instead drives a receiver by hand in a fixed order: a wait accepts a
// connection or marks channels as readable, get-data reads one marked channel and makes it
// current, and a reply goes to the current channel. The sender id and the hooks are process-wide,
// so Wire resets both after each test.
const bool sandboxed = ipc_sandbox();
// Read during static initialisation, before a test can change the id, so the default can be
// checked whatever order the tests run in.
const int32_t initial_sender_id = velipc_sender_id_get();

// Records from new_msg() are released with free(), so the default deleter, which uses delete,
// would not match.
struct FreeMsg {
    void operator()(velipc_msg *m) const { std::free(m); }
};
using Msg = std::unique_ptr<velipc_msg, FreeMsg>;
Msg make_msg() { return Msg(new_msg()); }

class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxed) GTEST_SKIP() << "no private mount namespace";
        fds_before = open_fd_count();
    }
    // Runs after tests that registered nothing as well. Without the reset a leftover hook or
    // sender id would alter the records of the next test.
    void TearDown() override {
        velipc_filter_unregister();
        velipc_sender_id_set(VELIPC_DEFAULT_SENDER_ID);
        if (!HasFatalFailure() && !IsSkipped()) {
            EXPECT_EQ(open_fd_count(), fds_before) << "descriptor leaked";
        }
    }
    int fds_before = 0;
};

// A handle on one end of a socket pair, the test holding the other end as a
// raw peer.
struct RawPair {
    // Fills in the handle by hand and skips the set-up call, so no path or listener is involved.
    RawPair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        h.fd = sv[0];
        h.state = VELIPC_OK;
    }
    ~RawPair() {
        // Goes by h.fd and not sv[0], because the library closes the descriptor and sets it to -1
        // when the connection breaks; closing sv[0] then would be a double close. Tests that close
        // the peer end themselves set sv[1] to -1 for the same reason.
        if (h.fd >= 0) close(h.fd);
        if (sv[1] >= 0) close(sv[1]);
    }
    int sv[2]{-1, -1};
    velipc_sender h{};
};

// A stream write may accept only part of the data, so it repeats from where the last write
// stopped. Gives false on an error or a zero write.
bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns fewer than n bytes if the peer closes or an error occurs, so callers compare the count
// with what they expect.
size_t read_all(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, c + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Succeeds as soon as the kernel has queued the connection, before the receiver has accepted it.
// Returns -1 on failure with nothing left open.
int raw_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int32_t kernel_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------- sender id

TEST_F(Wire, SenderIdIsStampedOnTheWireButNotIntoTheCallersRecord) {
    EXPECT_EQ(initial_sender_id, VELIPC_DEFAULT_SENDER_ID);
    EXPECT_EQ(velipc_sender_id_set(7), 7);
    EXPECT_EQ(velipc_sender_id_get(), 7);

    RawPair p;
    Msg req = make_msg();
    // These three values must be replaced on the wire but still be there in the caller's record
    // after the send.
    req->sender_id = 99;
    req->pid = -5;
    req->tid = -6;
    req->msg_type = VELIPC_AS_QUERY;
    std::memset(req->data, 'x', 10);
    // A full copy, so that the comparison after the send covers all fields and not just the
    // stamped ones.
    velipc_msg before = *req;

    ASSERT_EQ(velipc_sender_send(&p.h, req.get()), VELIPC_OK);
    EXPECT_EQ(std::memcmp(req.get(), &before, sizeof before), 0) << "caller's buffer changed";

    Msg wire = make_msg();
    ASSERT_EQ(read_all(p.sv[1], wire.get(), VELIPC_MSG_SIZE), size_t{VELIPC_MSG_SIZE});
    EXPECT_EQ(wire->sender_id, 7);
    EXPECT_EQ(wire->pid, getpid());
    EXPECT_EQ(wire->tid, kernel_tid());
    EXPECT_EQ(wire->msg_type, VELIPC_AS_QUERY);
    EXPECT_EQ(std::memcmp(wire->data, before.data, sizeof before.data), 0);
}

TEST_F(Wire, EmptyRecordStillTravelsAsAWholeRecord) {
    RawPair p;
    Msg req = make_msg();  // data_len 0
    ASSERT_EQ(velipc_sender_send(&p.h, req.get()), VELIPC_OK);
    ASSERT_EQ(velipc_sender_close(&p.h), VELIPC_OK);
    // Room for two records: with the sender closed, reading runs to the end of the stream, and
    // getting exactly one record's worth shows that nothing was shortened or added.
    std::vector<char> buf(2 * VELIPC_MSG_SIZE);
    EXPECT_EQ(read_all(p.sv[1], buf.data(), buf.size()), size_t{VELIPC_MSG_SIZE});
}

// ---------------------------------------------------------------- hooks

std::atomic<int> hook_a_calls{0};
std::atomic<int> hook_b_calls{0};
std::atomic<int32_t> hook_saw_sender_id{0};
// Records the sender id it finds, which tells whether stamping came before the hook, and changes a
// field to show that edits made here are sent.
void hook_a_send(velipc_msg *m) {
    ++hook_a_calls;
    hook_saw_sender_id = m->sender_id;
    m->aux = 0x55;  // must reach the wire
}
void hook_b_send(velipc_msg *) { ++hook_b_calls; }

TEST_F(Wire, HookRegistrationRules) {
    EXPECT_EQ(velipc_filter_register(nullptr), -1);
    // The four slots are, in order: send, get-data, reply and sender-receive. A null slot means no
    // hook at that point.
    velipc_filter a{hook_a_send, nullptr, nullptr, nullptr};
    velipc_filter b{hook_b_send, nullptr, nullptr, nullptr};
    {
        velipc_filter scoped = a;  // the library keeps its own copy
        ASSERT_EQ(velipc_filter_register(&scoped), 0);
        // If the library had kept the pointer, the hook would now be gone and the call count below
        // would stay at 0.
        std::memset(&scoped, 0, sizeof scoped);
    }
    // Only one set of hooks can be active. The second registration is refused and the first stays
    // in force, as the counts below confirm.
    EXPECT_EQ(velipc_filter_register(&b), -1);

    hook_a_calls = hook_b_calls = 0;
    velipc_sender_id_set(31);
    {
        RawPair p;
        Msg m = make_msg();
        ASSERT_EQ(velipc_sender_send(&p.h, m.get()), VELIPC_OK);
        // The same record is reused as the read buffer, so the aux value checked next came over
        // the socket.
        ASSERT_EQ(read_all(p.sv[1], m.get(), VELIPC_MSG_SIZE), size_t{VELIPC_MSG_SIZE});
        EXPECT_EQ(m->aux, 0x55);
    }
    EXPECT_EQ(hook_a_calls, 1);
    EXPECT_EQ(hook_b_calls, 0);
    EXPECT_EQ(hook_saw_sender_id, 31) << "hook must run after stamping";

    velipc_filter_unregister();
    // Registration works again once the slot has been released; from here only the second hook is
    // called.
    ASSERT_EQ(velipc_filter_register(&b), 0);
    {
        RawPair p;
        Msg m = make_msg();
        ASSERT_EQ(velipc_sender_send(&p.h, m.get()), VELIPC_OK);
    }
    EXPECT_EQ(hook_a_calls, 1);
    EXPECT_EQ(hook_b_calls, 1);
}

std::atomic<int> receive_hook_calls{0};
std::atomic<bool> receive_hook_saw_whole{false};
// Looks at the type near the start and at the last data byte, so it can tell whether the record
// was complete when the hook ran.
void hook_receive(velipc_msg *m) {
    ++receive_hook_calls;
    receive_hook_saw_whole = m->data[VELIPC_DATA_MAX - 1] == 0x7E && m->msg_type == 0x1234;
    m->param = 4242;  // stays in the caller's buffer
}

// ---------------------------------------------------------------- framing

TEST_F(Wire, ReplyArrivingInPiecesIsReassembledBeforeHookAndCaller) {
    velipc_filter f{nullptr, nullptr, nullptr, hook_receive};
    ASSERT_EQ(velipc_filter_register(&f), 0);
    // Each list adds up to VELIPC_MSG_SIZE; in the second, the 8192 subtracted is the two 4096
    // pieces. The cases cover a lone first byte, a lone last byte and several reads in between.
    const std::vector<std::vector<size_t>> splits = {
        {1, VELIPC_MSG_SIZE - 1},
        {307, 1, 4096, 4096, VELIPC_MSG_SIZE - 307 - 1 - 8192},
        {VELIPC_MSG_SIZE - 1, 1},
    };
    for (const auto &pieces : splits) {
        receive_hook_calls = 0;
        RawPair p;
        Msg out = make_msg();
        out->msg_type = 0x1234;
        out->data[VELIPC_DATA_MAX - 1] = 0x7E;
        // Writing from another thread lets the receive start while later pieces are still to come.
        // The yield makes this likely but does not guarantee it.
        std::thread writer([&] {
            const char *c = reinterpret_cast<const char *>(out.get());
            for (size_t n : pieces) {
                write_all(p.sv[1], c, n);
                c += n;
                std::this_thread::yield();
            }
        });
        Msg in = make_msg();
        // Fills the buffer with a pattern so that a byte the receive failed to write would show in
        // the comparison.
        std::memset(in.get(), 0xAA, sizeof *in);
        EXPECT_EQ(velipc_sender_receive(&p.h, in.get()), VELIPC_OK);
        writer.join();
        EXPECT_EQ(receive_hook_calls, 1);
        EXPECT_TRUE(receive_hook_saw_whole);
        EXPECT_EQ(in->param, 4242);
        // Undoes the hook's edit so that the two records can be compared byte for byte.
        in->param = 0;
        EXPECT_EQ(std::memcmp(in.get(), out.get(), sizeof *in), 0);
    }
}

TEST_F(Wire, PeerClosingMidMessageDropsTheConnection) {
    receive_hook_calls = 0;
    velipc_filter f{nullptr, nullptr, nullptr, hook_receive};
    ASSERT_EQ(velipc_filter_register(&f), 0);
    RawPair p;
    std::vector<char> half(VELIPC_MSG_SIZE / 2, 1);
    ASSERT_TRUE(write_all(p.sv[1], half.data(), half.size()));
    close(p.sv[1]);
    p.sv[1] = -1;
    Msg in = make_msg();
    EXPECT_EQ(velipc_sender_receive(&p.h, in.get()), VELIPC_PEER_CLOSED);
    // The hook must not see a partial record.
    EXPECT_EQ(receive_hook_calls, 0);
    // This is the broken state: descriptor gone but state still VELIPC_OK. It makes later
    // operations report VELIPC_ERR_IO, whereas a handle that was closed or never opened reports
    // VELIPC_NOT_OPEN.
    EXPECT_EQ(p.h.fd, -1);
    EXPECT_EQ(p.h.state, VELIPC_OK);
    // Broken from now on, without touching any old descriptor.
    EXPECT_EQ(velipc_sender_send(&p.h, in.get()), VELIPC_ERR_IO);
    EXPECT_EQ(velipc_sender_wait(&p.h, 0), VELIPC_ERR_IO);
    EXPECT_EQ(velipc_sender_receive(&p.h, in.get()), VELIPC_ERR_IO);
    EXPECT_EQ(velipc_sender_close(&p.h), VELIPC_OK);
    EXPECT_EQ(p.h.state, VELIPC_OK) << "a broken handle is left as it is";
}

TEST_F(Wire, WriteToAGonePeerFailsWithoutKillingTheProcess) {
    struct sigaction dfl{}, old{};
    // The default action of SIGPIPE ends the process. It is set explicitly because a runner that
    // ignores the signal would hide a send that raises it; the old action is put back at the end.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    RawPair p;
    close(p.sv[1]);
    p.sv[1] = -1;
    Msg m = make_msg();
    EXPECT_EQ(velipc_sender_send(&p.h, m.get()), VELIPC_ERR_IO);
    EXPECT_EQ(p.h.fd, -1);
    EXPECT_EQ(velipc_sender_send(&p.h, m.get()), VELIPC_ERR_IO);
    sigaction(SIGPIPE, &old, nullptr);
}

// ---------------------------------------------------------------- set-up

TEST_F(Wire, SenderSetUpOnEndpointsThatCannotServe) {
    mkdir("/tmp/ends", 0755);
    mkfifo("/tmp/ends/fifo", 0644);
    ASSERT_TRUE(write_text("/tmp/ends/file", "x"));
    int unbound = socket(AF_UNIX, SOCK_STREAM, 0);  // bound, never listening
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/tmp/ends/quiet.ipc");
    ASSERT_EQ(bind(unbound, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // sun_path holds 108 bytes on Linux, so 5 + 103 characters leave no room for the NUL. The file
    // really exists, so the expected error can only come from the length and not from a missing
    // path.
    const std::string too_long = "/tmp/" + std::string(103, 'L');  // 108 characters
    ASSERT_TRUE(write_text(too_long, ""));

    struct Case {
        const char *path;
        int32_t rc;
    };
    // A missing path, a FIFO and a character device are turned away as not open. A regular file, a
    // directory and a socket nobody listens on get as far as connecting and fail there.
    const Case cases[] = {
        {"/tmp/ends/missing.ipc", VELIPC_NOT_OPEN},
        {"/tmp/ends/fifo", VELIPC_NOT_OPEN},
        {"/dev/null", VELIPC_NOT_OPEN},  // character device
        {"/tmp/ends/file", VELIPC_ERR_CONNECT},
        {"/tmp/ends", VELIPC_ERR_CONNECT},
        {"/tmp/ends/quiet.ipc", VELIPC_ERR_CONNECT},
        {too_long.c_str(), VELIPC_ERR_ARG},
    };
    for (const Case &c : cases) {
        velipc_sender h;
        // Set-up must neither trust nor close what is in the handle beforehand, and must leave it
        // in the closed state even when it fails.
        std::memset(&h, 0x5A, sizeof h);  // a handle never set up
        EXPECT_EQ(velipc_sender_init_domain(&h, c.path), c.rc) << c.path;
        EXPECT_EQ(h.fd, -1) << c.path;
        EXPECT_EQ(h.state, VELIPC_NOT_OPEN) << c.path;
    }
    close(unbound);
    EXPECT_EQ(velipc_sender_init_domain(nullptr, "/tmp/x"), VELIPC_ERR_ARG);
    velipc_sender h;
    EXPECT_EQ(velipc_sender_init_domain(&h, nullptr), VELIPC_ERR_ARG);
}

TEST_F(Wire, HandleNameIsTheLastPathComponent) {
    IpcService svc;
    ASSERT_EQ(svc.start(VELIPC_EP_AS, silent()), VELIPC_OK);
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init_domain(&h, VELIPC_EP_AS), VELIPC_OK);
    EXPECT_STREQ(h.name, "as.ipc");
    EXPECT_EQ(velipc_sender_close(&h), VELIPC_OK);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(h.state, VELIPC_NOT_OPEN);
    // Closing a sender a second time is accepted, unlike closing a receiver twice.
    EXPECT_EQ(velipc_sender_close(&h), VELIPC_OK);
    EXPECT_EQ(velipc_sender_close(nullptr), VELIPC_ERR_ARG);
    // A name longer than the field is cut to 31 characters.
    const std::string long_name = "/tmp/" + std::string(40, 'n');
    IpcService svc2;
    ASSERT_EQ(svc2.start(long_name, silent()), VELIPC_OK);
    ASSERT_EQ(velipc_sender_init_domain(&h, long_name.c_str()), VELIPC_OK);
    // 31 characters plus the NUL.
    EXPECT_EQ(std::string(h.name), std::string(31, 'n'));
    velipc_sender_close(&h);
}

TEST_F(Wire, ClosedHandleRefusesEveryOperation) {
    velipc_sender h{-1, VELIPC_NOT_OPEN, ""};
    Msg m = make_msg();
    EXPECT_EQ(velipc_sender_send(&h, m.get()), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_sender_wait(&h, 0), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_sender_receive(&h, m.get()), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_sender_send(nullptr, m.get()), VELIPC_ERR_ARG);
    // Here the handle is closed and the record is null, and the argument error wins: arguments are
    // checked before the state.
    EXPECT_EQ(velipc_sender_send(&h, nullptr), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_sender_wait(nullptr, 0), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_sender_receive(&h, nullptr), VELIPC_ERR_ARG);
    // With neither a handle nor a path there is nowhere to send to.
    EXPECT_EQ(velipc_send_msg(nullptr, m.get(), nullptr), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), m.get(), nullptr), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), m.get(), "/tmp/none.ipc"),
              VELIPC_NOT_OPEN);
}

// ---------------------------------------------------------------- exchanges

TEST_F(Wire, RequestAndReplyOnAHeldHandleAndOneShot) {
    IpcService svc;
    ASSERT_EQ(svc.start("/tmp/svc/echo.ipc", [](const velipc_msg &req, velipc_msg &reply) {
                  reply.flags = VELIPC_FLAG_DONE;
                  reply.param = req.param + 1;
                  return true;
              }),
              VELIPC_OK);
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init_domain(&h, "/tmp/svc/echo.ipc"), VELIPC_OK);
    Msg m = make_msg();
    EXPECT_EQ(velipc_sender_wait(&h, 0), VELIPC_TIMEOUT) << "nothing waiting yet";
    // Three rounds over one connection show that an exchange leaves the handle usable.
    for (int32_t i = 0; i < 3; ++i) {
        m->param = i;
        ASSERT_EQ(velipc_sender_send(&h, m.get()), VELIPC_OK);
        ASSERT_EQ(velipc_sender_wait(&h, VELIPC_WAIT_FOREVER), VELIPC_READY);
        ASSERT_EQ(velipc_sender_receive(&h, m.get()), VELIPC_OK);
        EXPECT_EQ(m->param, i + 1);
        EXPECT_EQ(m->flags, VELIPC_FLAG_DONE);
        // The service is a thread of this process, so its pid is the same as the test's.
        EXPECT_EQ(m->pid, getpid()) << "the service stamps its own pid";
    }
    // The same record as request and reply, on the held handle and one-shot.
    m->param = 10;
    // Request and reply share one buffer, so the request must be sent in full before the reply
    // overwrites it. The service adds 1 each time: 10 becomes 11 here and 12 in the one-shot call.
    EXPECT_EQ(velipc_send_and_get_msg(&h, m.get(), m.get(), nullptr), VELIPC_OK);
    EXPECT_EQ(m->param, 11);
    EXPECT_EQ(h.state, VELIPC_OK);
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), m.get(), "/tmp/svc/echo.ipc"), VELIPC_OK);
    EXPECT_EQ(m->param, 12);
    // No reply buffer: sent, not waited for.
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), nullptr, "/tmp/svc/echo.ipc"), VELIPC_OK);
    EXPECT_EQ(velipc_send_msg(nullptr, m.get(), "/tmp/svc/echo.ipc"), VELIPC_OK);
    EXPECT_EQ(velipc_sender_close(&h), VELIPC_OK);
    EXPECT_TRUE(svc.await_requests(6));
}

TEST_F(Wire, LoopbackTcpEndpoint) {
    IpcService svc;
    int32_t port = 0;
    // The starting port, between 20000 and 39999, depends on the process id so that parallel runs
    // rarely collide. Up to 50 consecutive ports are tried, which stays below 65536.
    for (int32_t p = 20000 + getpid() % 20000, n = 0; n < 50; ++n, ++p) {
        if (svc.start("", reply_with(VELIPC_FLAG_DONE, "tcp"), p) == VELIPC_OK) {
            port = p;
            break;
        }
    }
    ASSERT_NE(port, 0);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    ASSERT_EQ(getsockname(svc.rcv.listen_fd, reinterpret_cast<sockaddr *>(&bound), &blen), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "listens on loopback only";
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init(&h, port), VELIPC_OK);
    // A TCP endpoint has no path to take a name from.
    EXPECT_STREQ(h.name, "");
    Msg m = make_msg();
    EXPECT_EQ(velipc_send_and_get_msg(&h, m.get(), m.get(), nullptr), VELIPC_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(m->data), "tcp");
    velipc_sender_close(&h);
}

// ---------------------------------------------------------------- receiver

class Receiver : public Wire {
protected:
    void SetUp() override {
        Wire::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before a receiver is set up outside the sandbox.
        if (IsSkipped()) return;
        ASSERT_EQ(velipc_receiver_init_domain(&rcv, path), VELIPC_OK);
    }
    void TearDown() override {
        // Clients and receiver are closed before the base class counts descriptors, because both
        // were opened after its baseline was taken.
        for (int fd : clients) close(fd);
        velipc_receiver_close(&rcv);
        Wire::TearDown();
    }
    // Connects a raw client and lets the receiver accept it.
    int add_client() {
        // Only the connect happens here. The connection stays queued until the next
        // velipc_receiver_wait() accepts it, so a test must wait once per client before using its
        // slot.
        int fd = raw_connect(path);
        if (fd >= 0) clients.push_back(fd);
        return fd;
    }
    // A slot holds the descriptor of its channel, and 0 marks it as free.
    int slot_of(int index) { return rcv.channels[index]; }

    const char *path = "/tmp/rcv/test.ipc";
    velipc_receiver rcv{};
    std::vector<int> clients;
};

// No descriptor of either side reaches a program that a service or a
// client starts: a service's system() child would otherwise keep clients'
// connections open after the service closed them.
TEST_F(Receiver, EveryDescriptorOfBothSidesIsCloseOnExec) {
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init_domain(&h, path), VELIPC_OK);
    // A wait that only accepts a connection also returns VELIPC_READY.
    ASSERT_EQ(velipc_receiver_wait(&rcv, 1, 0), VELIPC_READY);
    ASSERT_GT(slot_of(0), 0);
    struct Case {
        const char *what;
        int fd;
    };
    const Case cases[] = {
        {"listening socket", rcv.listen_fd},
        {"accepted channel", slot_of(0)},
        {"sender connection", h.fd},
    };
    for (const Case &c : cases) {
        const int flags = fcntl(c.fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << c.what;
    }
    // And the sender is blocking again after its bounded connect.
    EXPECT_EQ(fcntl(h.fd, F_GETFL) & O_NONBLOCK, 0);
    velipc_sender_close(&h);
}

TEST_F(Receiver, FiftyFirstClientIsRefusedWhileTheFiftyKeepWorking) {
    // Accepting one client per round fills the slots in order, so client i sits in slot i; the
    // checks below rely on this.
    for (int i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
        ASSERT_GE(add_client(), 0);
        ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
        EXPECT_NE(slot_of(i), 0);
    }
    // The connect itself succeeds because the kernel completes it. The refusal comes when the
    // receiver accepts the connection and finds no free slot.
    int extra = add_client();
    ASSERT_GE(extra, 0);
    EXPECT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_ERR_TOO_MANY);
    char b;
    // Gives 0 or an error once the other end is closed; if the receiver had kept the connection,
    // this read would block.
    EXPECT_LE(read(extra, &b, 1), 0) << "the refused client is disconnected";

    Msg m = make_msg();
    // All fifty requests are written before the receiver looks, so one wait may mark many channels
    // as ready.
    for (int i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
        m->param = i;
        ASSERT_TRUE(write_all(clients[static_cast<size_t>(i)], m.get(), VELIPC_MSG_SIZE));
    }
    int answered = 0;
    while (answered < VELIPC_MAX_CHANNELS) {
        ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
        for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
            // Channels not marked by the last wait are passed over, and the outer loop waits again
            // until all fifty have been answered.
            if (velipc_receiver_get_data(&rcv, m.get(), i) != VELIPC_OK) continue;
            EXPECT_EQ(m->param, i);
            // Client 7, for example, must get 1007 back, so a reply sent to the wrong channel
            // would be caught.
            m->param += 1000;
            ASSERT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_OK);
            ++answered;
        }
    }
    for (int i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
        ASSERT_EQ(read_all(clients[static_cast<size_t>(i)], m.get(), VELIPC_MSG_SIZE),
                  size_t{VELIPC_MSG_SIZE});
        EXPECT_EQ(m->param, i + 1000);
    }
}

TEST_F(Receiver, GetDataOnlyReadsChannelsThatAreReady) {
    Msg m = make_msg();
    EXPECT_EQ(velipc_receiver_wait(&rcv, 0, 0), VELIPC_TIMEOUT);
    for (int32_t i : {0, 1, 49}) EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), i), VELIPC_TIMEOUT);

    int a = add_client();
    int b = add_client();
    // Two clients need two waits, and they take slots 0 and 1 in the order they connected.
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);  // accepts a
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);  // accepts b
    // A wait that only accepted leaves nothing to read.
    for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i)
        EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), i), VELIPC_TIMEOUT) << i;

    m->param = 77;
    m->pid = 1234;
    m->tid = 5678;
    ASSERT_TRUE(write_all(b, m.get(), VELIPC_MSG_SIZE));
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_TIMEOUT) << "idle channel";
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 2), VELIPC_TIMEOUT) << "free slot";
    // Cleared so that the 77 checked below must have come from the socket.
    m->param = 0;
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 1), VELIPC_OK);
    EXPECT_EQ(m->param, 77);
    // A successful read makes the channel current and remembers the process and thread id found in
    // the request.
    EXPECT_EQ(rcv.current, 1);
    EXPECT_EQ(rcv.last_pid, 1234);
    EXPECT_EQ(rcv.last_tid, 5678);
    // Read once per readiness: asking again neither blocks nor drops b.
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 1), VELIPC_TIMEOUT);
    EXPECT_NE(slot_of(1), 0);
    (void)a;

    struct Bad {
        velipc_receiver *r;
        velipc_msg *m;
        int32_t index;
    };
    // Valid indices run from 0 to 49, so 50 is the first one past the end.
    const Bad bad[] = {{nullptr, m.get(), 0}, {&rcv, nullptr, 0}, {&rcv, m.get(), -1},
                       {&rcv, m.get(), 50}, {&rcv, m.get(), -2}};
    for (const Bad &c : bad) EXPECT_EQ(velipc_receiver_get_data(c.r, c.m, c.index), VELIPC_ERR_ARG);
}

TEST_F(Receiver, ClientClosingMidRequestFreesItsSlot) {
    int c = add_client();
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    std::vector<char> half(VELIPC_MSG_SIZE / 2, 3);
    ASSERT_TRUE(write_all(c, half.data(), half.size()));
    close(c);
    // The descriptor is already closed; left in the list, it would be closed again in TearDown.
    clients.clear();
    // Half a record followed by the end of the stream still makes the channel readable. The loss
    // is only discovered by get-data, which then frees the slot and clears the current channel.
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    Msg m = make_msg();
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_PEER_CLOSED);
    EXPECT_EQ(slot_of(0), 0);
    EXPECT_EQ(rcv.current, -1);
}

TEST_F(Receiver, ReplyToTheCurrentChannel) {
    Msg m = make_msg();
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_ERR_NO_CHANNEL);
    int c = add_client();
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    ASSERT_TRUE(write_all(c, m.get(), VELIPC_MSG_SIZE));
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_ERR_NO_CHANNEL)
        << "a wait without get-data leaves no current channel";
    ASSERT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_OK);
    // Unlike a send, a reply stamps only the process and thread id: the 555 must arrive unchanged
    // while the pid of 0 is replaced.
    m->sender_id = 555;
    m->pid = 0;
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_OK);
    Msg got = make_msg();
    ASSERT_EQ(read_all(c, got.get(), VELIPC_MSG_SIZE), size_t{VELIPC_MSG_SIZE});
    EXPECT_EQ(got->sender_id, 555) << "reply leaves sender_id alone";
    EXPECT_EQ(got->pid, getpid());
    EXPECT_EQ(got->tid, kernel_tid());
    // Explicit index: answered there and made current.
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), 0), VELIPC_OK);
    ASSERT_EQ(read_all(c, got.get(), VELIPC_MSG_SIZE), size_t{VELIPC_MSG_SIZE});
    // Slot 7 is a valid index but free, so the reply fails. It becomes current all the same, which
    // is why the reply to the current channel after it fails too.
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), 7), VELIPC_ERR_NO_CHANNEL);
    EXPECT_EQ(rcv.current, 7);
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_ERR_NO_CHANNEL);
    for (int32_t bad : {-1, -3, 50}) EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), bad), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_receiver_reply(&rcv, nullptr, 0), VELIPC_ERR_ARG);
    // A reply to a client that has gone costs only that channel.
    close(c);
    clients.clear();
    // No wait has reported the disconnection, so the failed write is what reveals it, and the slot
    // is freed as a result.
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), 0), VELIPC_ERR_IO);
    EXPECT_EQ(slot_of(0), 0);
}

std::atomic<int> get_data_hook_calls{0};
std::atomic<int> reply_hook_calls{0};
void hook_get_data(velipc_msg *m) {
    ++get_data_hook_calls;
    m->aux = 1;
}
void hook_reply(velipc_msg *m) {
    ++reply_hook_calls;
    m->flags |= 0x8;
}

TEST_F(Receiver, ReceiverHooksSeeCompleteRequestsAndOutgoingReplies) {
    get_data_hook_calls = reply_hook_calls = 0;
    velipc_filter f{nullptr, hook_get_data, hook_reply, nullptr};
    ASSERT_EQ(velipc_filter_register(&f), 0);
    int c = add_client();
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    Msg m = make_msg();
    ASSERT_TRUE(write_all(c, m.get(), VELIPC_MSG_SIZE));
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    ASSERT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_OK);
    EXPECT_EQ(get_data_hook_calls, 1);
    // The hook works on the caller's buffer, so its change is visible as soon as get-data returns.
    EXPECT_EQ(m->aux, 1);
    ASSERT_EQ(velipc_receiver_reply(&rcv, m.get(), VELIPC_CURRENT_CHANNEL), VELIPC_OK);
    EXPECT_EQ(reply_hook_calls, 1);
    ASSERT_EQ(read_all(c, m.get(), VELIPC_MSG_SIZE), size_t{VELIPC_MSG_SIZE});
    // The request's flags were 0, so the bit added by the reply hook is the only one that reaches
    // the client.
    EXPECT_EQ(m->flags, 0x8u);
}

TEST_F(Receiver, CloseChannelAndCloseTwice) {
    int c = add_client();
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    EXPECT_EQ(velipc_receiver_close_channel(&rcv, 0), VELIPC_OK);
    EXPECT_EQ(slot_of(0), 0);
    char b;
    EXPECT_LE(read(c, &b, 1), 0);
    // Closing a free slot does nothing and is not an error; only an index outside the table is.
    EXPECT_EQ(velipc_receiver_close_channel(&rcv, 0), VELIPC_OK) << "free slot";
    EXPECT_EQ(velipc_receiver_close_channel(&rcv, 50), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_receiver_close_channel(nullptr, 0), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_receiver_close(&rcv), VELIPC_OK);
    EXPECT_EQ(rcv.listen_fd, -1);
    EXPECT_EQ(rcv.state, VELIPC_NOT_OPEN);
    // A second close reports that the receiver is not open. TearDown will close it once more and
    // ignores the result.
    EXPECT_EQ(velipc_receiver_close(&rcv), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_receiver_close(nullptr), VELIPC_ERR_ARG);
    Msg m = make_msg();
    EXPECT_EQ(velipc_receiver_wait(&rcv, 0, 0), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_receiver_reply(&rcv, m.get(), 0), VELIPC_NOT_OPEN);
    EXPECT_EQ(velipc_receiver_close_channel(&rcv, 0), VELIPC_NOT_OPEN);
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0) << "the socket file stays for the next set-up";
}

TEST_F(Receiver, ConnectionAboveTheDescriptorSetIsRefused) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // Twice FD_SETSIZE descriptors are needed. The hard limit is kept if it is already high
    // enough, since raising it needs privilege.
    rlimit raised{2 * FD_SETSIZE, std::max<rlim_t>(old.rlim_max, 2 * FD_SETSIZE)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int keep = add_client();  // an existing channel, below the limit
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    std::vector<int> fillers;
    // New descriptors take the lowest free number, so once FD_SETSIZE - 1 is reached all lower
    // ones are in use. With a size of 1024 the last filler is 1023 and the next client gets 1024
    // or more.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1) break;
    }
    int late = add_client();
    ASSERT_GE(late, FD_SETSIZE);
    // An fd_set has no room for a descriptor of FD_SETSIZE or above, so the receiver must drop the
    // new connection. It uses the same code as for a full channel table.
    EXPECT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_ERR_TOO_MANY);
    char b;
    EXPECT_LE(read(late, &b, 1), 0);
    // Slot 0 belongs to the first client; the refused connection must not have taken any other.
    for (int i = 1; i < VELIPC_MAX_CHANNELS; ++i) EXPECT_EQ(slot_of(i), 0);
    for (int fd : fillers) close(fd);
    // The channel that fitted still works.
    Msg m = make_msg();
    ASSERT_TRUE(write_all(keep, m.get(), VELIPC_MSG_SIZE));
    ASSERT_EQ(velipc_receiver_wait(&rcv, 5, 0), VELIPC_READY);
    EXPECT_EQ(velipc_receiver_get_data(&rcv, m.get(), 0), VELIPC_OK);
    // The limit applies to the whole process, so the old value is put back for later tests.
    setrlimit(RLIMIT_NOFILE, &old);
}

// ---------------------------------------------------------------- receiver set-up

TEST_F(Wire, StaleSocketFileIsReplaced) {
    const char *p = "/tmp/stale/s.ipc";
    mkdir("/tmp/stale", 0755);
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, p);
    // The bind creates the file; a second bind to the same path would fail unless the file were
    // removed first.
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(old);  // the file stays behind, nobody listens

    IpcService svc;
    ASSERT_EQ(svc.start(p, reply_with(0, "new")), VELIPC_OK);
    Msg m = make_msg();
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), m.get(), p), VELIPC_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(m->data), "new");

    // A second service on the same path takes it over.
    IpcService other;
    // The first service is still running and keeps its listening socket, but the path now leads to
    // the new one, so fresh connections reach only that.
    ASSERT_EQ(other.start(p, reply_with(0, "other")), VELIPC_OK);
    EXPECT_EQ(velipc_send_and_get_msg(nullptr, m.get(), m.get(), p), VELIPC_OK);
    EXPECT_STREQ(reinterpret_cast<char *>(m->data), "other");
}

TEST_F(Wire, ReceiverSetUpCreatesTheEndpointDirectory) {
    // This mask would reduce a plain mkdir() mode of 0755 to 0700, so the check below shows that
    // the directory mode does not depend on the mask.
    const mode_t old_mask = umask(077);
    struct Case {
        const char *path;
        const char *dir;
    };
    // In the second case several levels are missing and the one checked is not the last, so the
    // intermediate directories must be created with the right mode too.
    const Case cases[] = {{VELIPC_EP_CFG, "/tmp/ipc"}, {"/tmp/a/b/c/s.ipc", "/tmp/a/b"}};
    for (const Case &c : cases) {
        velipc_receiver r;
        ASSERT_EQ(velipc_receiver_init_domain(&r, c.path), VELIPC_OK) << c.path;
        struct stat st;
        ASSERT_EQ(stat(c.dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.dir;
        ASSERT_EQ(stat(c.path, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        velipc_receiver_close(&r);
    }
    umask(old_mask);
}

TEST_F(Wire, ReceiverSetUpFailures) {
    // A regular file stands where a directory is needed, so the endpoint cannot be created and the
    // error surfaces as a failed bind.
    ASSERT_TRUE(write_text("/tmp/notadir", "x"));
    const std::string too_long = "/tmp/" + std::string(103, 'r');
    struct Case {
        const char *path;
        int32_t rc;
    };
    const Case cases[] = {
        {"/tmp/notadir/s.ipc", VELIPC_ERR_BIND},
        {too_long.c_str(), VELIPC_ERR_ARG},
        {nullptr, VELIPC_ERR_ARG},
    };
    for (const Case &c : cases) {
        velipc_receiver r;
        std::memset(&r, 0x11, sizeof r);
        EXPECT_EQ(velipc_receiver_init_domain(&r, c.path), c.rc);
        // With a null path only the return code is checked; the test expects nothing of the
        // receiver's contents.
        if (c.path) {
            EXPECT_EQ(r.listen_fd, -1);
            EXPECT_EQ(r.state, VELIPC_NOT_OPEN);
        }
    }
    struct stat st;
    // The length is checked before anything is created.
    EXPECT_NE(stat(too_long.c_str(), &st), 0) << "nothing made for an unusable path";
    EXPECT_EQ(velipc_receiver_init_domain(nullptr, "/tmp/x.ipc"), VELIPC_ERR_ARG);
    EXPECT_EQ(velipc_receiver_init(nullptr, 1), VELIPC_ERR_ARG);
}

}  // namespace
