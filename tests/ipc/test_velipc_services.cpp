// The service calls against toy services at the well-known endpoints, in a
// private /tmp (and a private /dev/log to catch the one syslog message).
#include "ipc_fixture.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs the client-side service calls against small services started inside the test process, then
// checks both what the caller got back and the request record the service read. The sandbox is
// entered during static initialisation, and its result is kept here so that SetUp can skip the
// tests when there is none. A typical test starts svc with a rule that fills in the reply, makes
// the call, and fetches the recorded request through only_request(). Syslog output is collected by
// a datagram socket that lives as long as the process. TearDown stops svc before it compares
// descriptor counts.
const bool sandboxed = ipc_sandbox();

// A datagram socket at /dev/log inside the sandbox: what syslog() sends.
int syslog_sink() {
    // The lambda runs once, on the first call, and later calls return the remembered descriptor,
    // or -1 if the bind failed. SetUp turns -1 into a skip.
    static int fd = [] {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/dev/log");
        // bind() fails with EADDRINUSE when the path already exists, so a leftover file is removed
        // first.
        unlink(a.sun_path);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }();
    return fd;
}

// Empties the sink: records returned here are gone from the socket. Calling it and ignoring the
// result therefore discards whatever was logged before.
std::vector<std::string> syslog_records() {
    std::vector<std::string> out;
    char buf[1024];
    // One recv() takes one datagram, so each log record becomes one string. The socket is
    // non-blocking, and the -1 it gives when the queue is empty ends the loop.
    ssize_t n;
    while ((n = recv(syslog_sink(), buf, sizeof buf, 0)) > 0) out.emplace_back(buf, size_t(n));
    return out;
}

// The calls under test run on the test's own thread, so this is the id expected in the records
// they send.
int32_t kernel_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }
// Reads up to the first NUL, so it suits only data that carries a terminator.
std::string text_of(const velipc_msg &m) { return reinterpret_cast<const char *>(m.data); }
std::string text_at(const velipc_msg &m, size_t off) {
    return reinterpret_cast<const char *>(m.data) + off;
}
// Any stat() failure counts as absent, not just a missing file.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class Services : public ::testing::Test {
protected:
    // syslog_sink() is called before the count is taken, so the socket it opens on first use is
    // part of the baseline and not reported as a leak.
    void SetUp() override {
        if (!sandboxed || syslog_sink() < 0) GTEST_SKIP() << "no private mount namespace";
        fds_before = open_fd_count();
    }
    // The service must stop first because its own descriptors would be counted. After a fatal
    // failure the test body has returned early and may not have closed its handles, so the
    // comparison would only add noise.
    void TearDown() override {
        svc.stop();
        if (!HasFatalFailure() && !IsSkipped()) {
            EXPECT_EQ(open_fd_count(), fds_before) << "descriptor leaked";
        }
    }
    // The single request the service read.
    velipc_msg only_request() {
        // Waiting is needed for calls that return without a reply, where the service may not have
        // read the record yet.
        EXPECT_TRUE(svc.await_requests(1));
        // The count covers the time since the last start: tests that restart svc in a loop still
        // expect exactly one request here.
        std::vector<velipc_msg> r = svc.requests();
        EXPECT_EQ(r.size(), 1u);
        // back() on an empty vector is undefined, so a missing request yields a zeroed record and
        // the test goes on to fail on its contents.
        return r.empty() ? velipc_msg{} : r.back();
    }
    IpcService svc;
    int fds_before = 0;
};

// ---------------------------------------------------------------- cfg

TEST_F(Services, CfgSizeOutOfRangeIsLoggedAndNothingIsSent) {
    // Discards records left over from earlier work, so that the count of three below belongs to
    // this loop alone.
    syslog_records();
    // Much shorter than the largest length tried, so the length has to be rejected before the
    // buffer is read.
    char buf[16] = {};
    for (int32_t len : {0, -1, VELIPC_DATA_MAX + 1}) {
        // No service listens at cfg.ipc: a connection attempt would give 4.
        EXPECT_EQ(velipc_get_cfg(nullptr, 1, 2, buf, len), VELIPC_ERR_ARG) << len;
        EXPECT_EQ(velipc_set_cfg(nullptr, 1, 2, buf, len), VELIPC_ERR_ARG) << len;
        EXPECT_EQ(velipc_delete_cfg(nullptr, 1, 2, buf, len, "/tmp/x.ipc"), VELIPC_ERR_ARG) << len;
        std::vector<std::string> recs = syslog_records();
        ASSERT_EQ(recs.size(), 3u) << len;
        // For length -1 the message must end in "bad cfg data size -1".
        const std::string want = "bad cfg data size " + std::to_string(len);
        for (const std::string &r : recs) {
            // rfind() with position 0 is a starts-with test. The priority is facility times eight
            // plus level: LOG_USER gives 8 and LOG_DEBUG 7, hence 15.
            EXPECT_EQ(r.rfind("<15>", 0), 0u) << r;  // LOG_USER | LOG_DEBUG
            // Only the tail is compared, because syslog() puts a time stamp and a program name in
            // front of the message.
            EXPECT_EQ(r.substr(r.size() - want.size()), want) << r;
        }
    }
    closelog();  // the logger's connection is not ours to count as a leak
}

TEST_F(Services, GetCfgSendsTheItemAndCopiesBackAtMostTheBuffer) {
    struct Case {
        const char *what;
        uint32_t flags;
        int32_t reply_len;
        int32_t rc;
        // How many bytes at the front of the caller's buffer should have come from the reply.
        size_t copied;
    };
    // The expected copy is the smaller of reply length and buffer size: 100 against 16 gives 16, 4
    // against 16 gives 4. Flags of 0 count as success here; only the error flag makes the call
    // fail, and then nothing is copied.
    const Case cases[] = {
        {"long reply", VELIPC_FLAG_DONE, 100, VELIPC_OK, 16},
        {"short reply", 0, 4, VELIPC_OK, 4},
        {"empty reply", 0, 0, VELIPC_OK, 0},
        {"refused", VELIPC_FLAG_ERROR, 100, VELIPC_FAILED, 0},
    };
    for (const Case &c : cases) {
        svc.stop();
        // The text is 100 'R' bytes in each case and only the flags and the length differ, so a
        // copy that ignored the length would put 'R' where 'b' is expected.
        ASSERT_EQ(svc.start(VELIPC_EP_CFG, reply_with(c.flags, std::string(100, 'R'), c.reply_len)),
                  VELIPC_OK);
        char buf[16];
        // The pattern does two jobs: it is the request payload checked further down, and it marks
        // the bytes the reply must not touch.
        std::memset(buf, 'b', sizeof buf);
        EXPECT_EQ(velipc_get_cfg(nullptr, 77, 0x1234, buf, sizeof buf), c.rc) << c.what;
        EXPECT_EQ(std::string(buf, c.copied), std::string(c.copied, 'R')) << c.what;
        // For the short reply this compares bytes 4 to 15; for the refused one, all 16.
        EXPECT_EQ(std::string(buf + c.copied, 16 - c.copied), std::string(16 - c.copied, 'b'))
            << c.what;
        velipc_msg req = only_request();
        EXPECT_EQ(req.msg_type, VELIPC_CFG_GET);
        EXPECT_EQ(req.param, 0x1234);
        EXPECT_EQ(req.data_len, 16);
        EXPECT_EQ(std::memcmp(req.data, std::string(16, 'b').data(), 16), 0);
        // The 77 passed as second argument does not end up in this field.
        EXPECT_EQ(req.sender_id, VELIPC_DEFAULT_SENDER_ID) << "the send stamps the process id";
    }
}

TEST_F(Services, SetAndDeleteCfgCopyNothingBack) {
    // Two services run side by side: svc at a path of the test's choosing for the delete, cfg at
    // the well-known endpoint for the set. Both answer with 64 bytes, more than the 8-byte buffer,
    // so any copy back would show.
    ASSERT_EQ(svc.start("/tmp/elsewhere/del.ipc", reply_with(0, std::string(64, 'R'))), VELIPC_OK);
    IpcService cfg;
    ASSERT_EQ(cfg.start(VELIPC_EP_CFG, reply_with(0, std::string(64, 'R'))), VELIPC_OK);
    // The NUL in the middle catches string handling: treating the payload as text would lose the
    // last four bytes.
    char buf[8] = {'s', 'e', 't', 0, 1, 2, 3, 4};
    const std::string orig(buf, sizeof buf);
    EXPECT_EQ(velipc_set_cfg(nullptr, 1, 5, buf, sizeof buf), VELIPC_OK);
    EXPECT_EQ(std::string(buf, sizeof buf), orig);
    EXPECT_EQ(velipc_delete_cfg(nullptr, 1, 6, buf, sizeof buf, "/tmp/elsewhere/del.ipc"),
              VELIPC_OK);
    EXPECT_EQ(std::string(buf, sizeof buf), orig);
    // Delete has no default endpoint. A null path is an argument error and does not fall back to
    // the cfg service, which the final count confirms.
    EXPECT_EQ(velipc_delete_cfg(nullptr, 1, 6, buf, sizeof buf, nullptr), VELIPC_ERR_ARG);
    ASSERT_TRUE(cfg.await_requests(1));
    velipc_msg set = cfg.requests().at(0);
    EXPECT_EQ(set.msg_type, VELIPC_CFG_SET);
    EXPECT_EQ(set.param, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(set.data), 8), orig);
    velipc_msg del = only_request();
    EXPECT_EQ(del.msg_type, VELIPC_CFG_DELETE);
    EXPECT_EQ(del.param, 6);
    EXPECT_EQ(del.data_len, 8);
    // Stopped before counting, so that the number is final.
    cfg.stop();
    EXPECT_EQ(cfg.requests().size(), 1u) << "delete went to the caller's path only";
}

TEST_F(Services, CfgOverAHeldHandleKeepsItOpen) {
    ASSERT_EQ(svc.start(VELIPC_EP_CFG, reply_with(0, "v1")), VELIPC_OK);
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init_domain(&h, VELIPC_EP_CFG), VELIPC_OK);
    // The second round is the real check: it would fail if the first call had closed the caller's
    // handle.
    for (int i = 0; i < 2; ++i) {
        char buf[4] = {};
        EXPECT_EQ(velipc_get_cfg(&h, 1, 1, buf, sizeof buf), VELIPC_OK);
        EXPECT_STREQ(buf, "v1");
        EXPECT_EQ(h.state, VELIPC_OK);
    }
    velipc_sender_close(&h);
}

// ---------------------------------------------------------------- notify

TEST_F(Services, NotificationsGoToTheirServices) {
    using Fn = int32_t (*)(velipc_sender *, int32_t, const void *, int32_t);
    struct Case {
        Fn fn;
        const char *endpoint;
        int32_t type;
    };
    const Case cases[] = {{velipc_notify_as, VELIPC_EP_AS, VELIPC_NOTIFY_AS},
                          {velipc_notify_orb, VELIPC_EP_ORB, VELIPC_NOTIFY_ORB}};
    for (const Case &c : cases) {
        // Expects that no socket file exists at the endpoint yet. A file whose listener has gone
        // gives VELIPC_ERR_CONNECT instead, and closing a receiver leaves its file behind, so test
        // order matters here.
        EXPECT_EQ(c.fn(nullptr, 1, "x", 1), VELIPC_NOT_OPEN) << c.endpoint;
        svc.stop();
        // Captured by reference so the answer can change without a restart. The service must be
        // stopped before this variable goes out of scope, which the stop() at the end of the loop
        // body does.
        bool refuse = false;
        ASSERT_EQ(svc.start(c.endpoint,
                            [&refuse](const velipc_msg &, velipc_msg &reply) {
                                reply.flags = refuse ? VELIPC_FLAG_ERROR : VELIPC_FLAG_DONE;
                                return true;
                            }),
                  VELIPC_OK);
        EXPECT_EQ(c.fn(nullptr, 0x42, "hello", 5), VELIPC_OK);
        velipc_msg req = only_request();
        EXPECT_EQ(req.msg_type, c.type);
        EXPECT_EQ(req.param, 0x42);
        EXPECT_EQ(req.data_len, 5);
        // Compares six bytes although data_len is 5: the byte after the payload must be zero.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(req.data), 6), std::string("hello\0", 6));
        EXPECT_EQ(req.flags, 0u);
        refuse = true;
        // A null pointer with length 0 is a valid empty notification, so it reaches the service
        // and is refused there. The next two calls fail on their arguments before anything is
        // sent.
        EXPECT_EQ(c.fn(nullptr, 0x42, nullptr, 0), VELIPC_FAILED);
        EXPECT_EQ(c.fn(nullptr, 0x42, "x", VELIPC_DATA_MAX + 1), VELIPC_ERR_ARG);
        EXPECT_EQ(c.fn(nullptr, 0x42, nullptr, 3), VELIPC_ERR_ARG);
        svc.stop();
        // "hello" and the empty notification; the two argument errors left no trace.
        EXPECT_EQ(svc.requests().size(), 2u);
    }
}

// ---------------------------------------------------------------- shell proxy

std::string proxy_reply(int32_t result, const std::string &path) {
    // The reply starts with the result as four bytes in host order, followed directly by the path.
    // A result of 5 with "/tmp/out.txt" makes 4 + 12 = 16 bytes.
    std::string d(4, '\0');
    std::memcpy(d.data(), &result, 4);
    return d + path;
}

TEST_F(Services, ShellProxyRequestAndReplyFlags) {
    // A null command has its own code, -2, distinct from the -1 used for a failed exchange.
    EXPECT_EQ(velipc_proxy_shell_cmd(nullptr, nullptr), -2);
    EXPECT_EQ(velipc_proxy_shell_cmd("ls", nullptr), -1) << "no proxy";
    struct Case {
        uint32_t flags;
        int32_t rc;
    };
    // Success needs the done flag set and the error flag clear; other bits are ignored, as the
    // last row shows. Flags of 0 fail here, unlike in the cfg calls.
    const Case cases[] = {{VELIPC_FLAG_DONE, 5},
                          {VELIPC_FLAG_DONE | VELIPC_FLAG_ERROR, -1},
                          {0, -1},
                          {VELIPC_FLAG_ERROR, -1},
                          {VELIPC_FLAG_DONE | 0x1, 5}};
    for (const Case &c : cases) {
        svc.stop();
        ASSERT_EQ(svc.start(VELIPC_EP_CMDPROXY, reply_with(c.flags, proxy_reply(5, "/tmp/out.txt"))),
                  VELIPC_OK);
        char path[256];
        std::memset(path, 'p', sizeof path);
        EXPECT_EQ(velipc_proxy_shell_cmd("echo hi", path), c.rc) << std::hex << c.flags;
        if (c.rc == 5) {
            EXPECT_STREQ(path, "/tmp/out.txt");
        } else {
            EXPECT_EQ(path[0], 'p') << "nothing copied on failure";
        }
        velipc_msg req = only_request();
        EXPECT_EQ(req.msg_type, VELIPC_SHELL_CMD);
        EXPECT_EQ(req.param, 0);
        // The request has a fixed layout and data_len stays 0: the command sits at offset 0 and
        // the thread id, as decimal text, at offset 1024.
        EXPECT_EQ(req.data_len, 0);
        EXPECT_EQ(text_of(req), "echo hi");
        EXPECT_EQ(text_at(req, 1024), std::to_string(kernel_tid()));
    }
}

TEST_F(Services, ShellProxyRemovesTheFileWhenNoPathIsWanted) {
    // The test creates the file itself; the service only names it in its reply. With no path
    // buffer the caller could never learn the name, so the call removes the file.
    ASSERT_TRUE(write_text("/tmp/proxy.out", "output"));
    ASSERT_EQ(svc.start(VELIPC_EP_CMDPROXY, reply_with(VELIPC_FLAG_DONE, proxy_reply(0, "/tmp/proxy.out"))),
              VELIPC_OK);
    EXPECT_EQ(velipc_proxy_shell_cmd("true", nullptr), 0);
    EXPECT_FALSE(exists("/tmp/proxy.out"));
    // A command too long for its field is cut, not spilled over the tid.
    const std::string long_cmd(2000, 'c');
    // The file is already gone after the first call, and the result is still 0. Of the 2000
    // characters 1023 are kept, which with the NUL fill the 1024 bytes before the thread id.
    EXPECT_EQ(velipc_proxy_shell_cmd(long_cmd.c_str(), nullptr), 0);
    ASSERT_TRUE(svc.await_requests(2));
    velipc_msg req = svc.requests().at(1);
    EXPECT_EQ(text_of(req), std::string(1023, 'c'));
    EXPECT_EQ(text_at(req, 1024), std::to_string(kernel_tid()));
}

// ---------------------------------------------------------------- serial port

TEST_F(Services, SerialPortLockAndUnlock) {
    bool refuse = false;
    ASSERT_EQ(svc.start(VELIPC_EP_ORB,
                        [&refuse](const velipc_msg &, velipc_msg &reply) {
                            reply.flags = refuse ? VELIPC_FLAG_ERROR : 0;
                            return true;
                        }),
              VELIPC_OK);
    EXPECT_EQ(velipc_lock_orb_ser_port_access(nullptr, 0x77, 9, "ttyS1"), VELIPC_OK);
    EXPECT_EQ(velipc_unlock_orb_ser_port_access(nullptr, 42, 9), VELIPC_OK);
    velipc_sender h;
    ASSERT_EQ(velipc_sender_init_domain(&h, VELIPC_EP_ORB), VELIPC_OK);
    // The largest 32-bit unsigned value; formatted as a signed number it would arrive as "-1".
    EXPECT_EQ(velipc_unlock_orb_ser_port_access(&h, 4294967295u, 9), VELIPC_OK);
    EXPECT_EQ(h.state, VELIPC_OK);
    refuse = true;
    EXPECT_EQ(velipc_lock_orb_ser_port_access(&h, 1, 9, ""), VELIPC_FAILED);
    EXPECT_EQ(velipc_unlock_orb_ser_port_access(&h, 1, 9), VELIPC_FAILED);
    velipc_sender_close(&h);
    ASSERT_TRUE(svc.await_requests(5));
    // Each call waits for its reply before the next one starts, so the records are in call order.
    std::vector<velipc_msg> r = svc.requests();

    EXPECT_EQ(r[0].msg_type, VELIPC_SER_PORT_LOCK);
    EXPECT_EQ(r[0].aux, 0x77);
    // Five characters plus the NUL. Unlock sends its number the same way: "42" has length 3, and
    // 4294967295 has ten digits and length 11.
    EXPECT_EQ(r[0].data_len, 6);
    EXPECT_EQ(text_of(r[0]), "ttyS1");

    EXPECT_EQ(r[1].msg_type, VELIPC_SER_PORT_UNLOCK);
    EXPECT_EQ(r[1].data_len, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r[1].data), 4), std::string("42\0\0", 4));
    EXPECT_EQ(r[1].aux, 0);

    EXPECT_EQ(text_of(r[2]), "4294967295");
    EXPECT_EQ(r[2].data_len, 11);
    EXPECT_EQ(r[3].data_len, 1) << "empty lock text still carries its NUL";
}

// ---------------------------------------------------------------- execute, trigger

std::vector<std::string> callback_texts;
// The user pointer must refer to an int, which counts the calls. The text is copied so that it can
// be checked after the callback has returned.
void on_text(const char *text, void *user) {
    callback_texts.push_back(text);
    *static_cast<int *>(user) += 1;
}

// An executor: writes `content` into the requested result file, replies
// with `text` and `flags`.
IpcRule executor(const std::string &content, const std::string &text, uint32_t flags) {
    // Captures by value, because the rule is used long after the arguments of this function are
    // gone.
    return [=](const velipc_msg &req, velipc_msg &reply) {
        // An empty path means the caller asked for no result file.
        if (req.file_path[0]) write_text(req.file_path, content);
        // Clearing the data first leaves a NUL after the text, which the callback relies on. The
        // text must be shorter than the data field.
        std::memset(reply.data, 0, sizeof reply.data);
        std::memcpy(reply.data, text.data(), text.size());
        reply.flags = flags;
        return true;
    };
}

TEST_F(Services, ExecuteCommandReadsAndRemovesTheResultFile) {
    std::string content = "line one\n";
    // The embedded NUL makes sure the length, not a string function, decides how much is returned.
    content += std::string(1, '\0') + "binary tail";
    ASSERT_EQ(svc.start("/tmp/exec/run.ipc", executor(content, "said", 0)), VELIPC_OK);
    // Both outputs start with values the call could not sensibly produce, so leaving either one
    // unset would be noticed.
    char *out = reinterpret_cast<char *>(0x1);
    int32_t out_len = -7;
    int calls = 0;
    callback_texts.clear();
    EXPECT_EQ(velipc_execute_command(0x31, "/tmp/exec/run.ipc", "args", 4, &out, &out_len, on_text,
                                     &calls),
              VELIPC_OK);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out_len, static_cast<int32_t>(content.size()));
    EXPECT_EQ(std::string(out, size_t(out_len)), content);
    // The buffer is one byte longer than out_len, and the extra byte is a NUL. The caller owns it
    // and releases it with free().
    EXPECT_EQ(out[out_len], '\0');
    std::free(out);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(callback_texts, std::vector<std::string>{"said"});

    velipc_msg req = only_request();
    EXPECT_EQ(req.msg_type, VELIPC_EXEC_CMD);
    EXPECT_EQ(req.param, 0x31);
    EXPECT_EQ(req.data_len, 4);
    EXPECT_EQ(text_of(req), "args");
    // The match results keep iterators into the string, so it has to be a named object that
    // outlives them.
    const std::string name = req.file_path;
    std::smatch f;
    ASSERT_TRUE(std::regex_match(name, f, std::regex("/tmp/cmd_ipc_(.{10})_([0-9]+)_([0-9]+)")))
        << name;
    // The first field is ten characters wide, with the number right-aligned and padded with
    // spaces.
    EXPECT_TRUE(std::regex_match(f[1].str(), std::regex(" *[0-9]+"))) << name;
    // Process and thread id are padded with zeros to at least five digits, so 42 appears as 00042;
    // longer ids are not cut.
    char pid_tid[64];
    std::snprintf(pid_tid, sizeof pid_tid, "%05d_%05d", getpid(), kernel_tid());
    EXPECT_EQ(f[2].str() + "_" + f[3].str(), pid_tid);
    EXPECT_FALSE(exists(name)) << "result file left behind";
}

TEST_F(Services, ExecuteCommandWithoutOutputPlaceOrRefused) {
    ASSERT_EQ(svc.start("/tmp/exec/run.ipc", executor("x", "", 0)), VELIPC_OK);
    EXPECT_EQ(velipc_execute_command(1, "/tmp/exec/run.ipc", nullptr, 0, nullptr, nullptr, nullptr,
                                     nullptr),
              VELIPC_OK);
    velipc_msg req = only_request();
    EXPECT_STREQ(req.file_path, "");
    EXPECT_EQ(req.data_len, 0);

    // Output pointer without a length place: nothing read, file removed.
    char *out = nullptr;
    EXPECT_EQ(velipc_execute_command(1, "/tmp/exec/run.ipc", nullptr, 0, &out, nullptr, nullptr,
                                     nullptr),
              VELIPC_OK);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(svc.await_requests(2));
    EXPECT_FALSE(exists(svc.requests().at(1).file_path));

    // A refusal: result 1, the callback still hears the text, the file stays.
    svc.stop();
    ASSERT_EQ(svc.start("/tmp/exec/run.ipc", executor("partial", "why not", VELIPC_FLAG_ERROR)),
              VELIPC_OK);
    int calls = 0;
    // Preset to 5 so that the reset to 0 on refusal can be seen.
    int32_t out_len = 5;
    callback_texts.clear();
    EXPECT_EQ(velipc_execute_command(2, "/tmp/exec/run.ipc", "a", 1, &out, &out_len, on_text, &calls),
              VELIPC_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(callback_texts, std::vector<std::string>{"why not"});
    velipc_msg refused = only_request();
    EXPECT_TRUE(exists(refused.file_path));
    // After a refusal the call leaves the file alone, so the test has to clean up.
    unlink(refused.file_path);

    EXPECT_EQ(velipc_execute_command(1, "/tmp/exec/none.ipc", nullptr, 0, nullptr, nullptr, nullptr,
                                     nullptr),
              -1);
    EXPECT_EQ(velipc_execute_command(1, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(Services, TriggerDoesNotWaitForAReply) {
    // The service never answers, so the trigger can only return 0 if it does not wait for a reply.
    ASSERT_EQ(svc.start("/tmp/trig/t.ipc", silent()), VELIPC_OK);
    EXPECT_EQ(velipc_send_trigger(0x99, "/tmp/trig/t.ipc", "go", 2), 0);
    velipc_msg req = only_request();
    EXPECT_EQ(req.msg_type, VELIPC_EXEC_CMD);
    EXPECT_EQ(req.param, 0x99);
    EXPECT_EQ(req.data_len, 2);
    EXPECT_EQ(text_of(req), "go");
    EXPECT_STREQ(req.file_path, "");
    EXPECT_EQ(velipc_send_trigger(1, "/tmp/trig/none.ipc", nullptr, 0), -1);
    EXPECT_EQ(velipc_send_trigger(1, nullptr, nullptr, 0), -1);
}

}  // namespace
