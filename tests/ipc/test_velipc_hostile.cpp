// The IPC library against a hostile neighbour on the same device: another
// user who prepares the endpoint directory, plants links or files at names
// the library uses, or answers as a service. Another user is played by
// chown/setuid to kForeign, so these cases need root (in the test's own
// namespace); without it they are skipped.
#include "ipc_fixture.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

const bool sandboxed = ipc_sandbox();
constexpr uid_t kForeign = 1234;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Can this process hand files to another user?
bool can_chown() {
    static const bool ok = [] {
        const char *probe = "/tmp/.chown-probe";
        write_text(probe, "");
        bool r = chown(probe, kForeign, kForeign) == 0;
        unlink(probe);
        return r;
    }();
    return ok;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxed) GTEST_SKIP() << "no private mount namespace";
        if (!can_chown()) GTEST_SKIP() << "no second user to play the neighbour";
        mkdir("/tmp/ipc", 0755);
    }
};

// Set-up refuses every endpoint that another user could take from under it,
// and then creates and removes nothing; what was there stays as it was.
TEST_F(Hostile, ReceiverSetUpRefusesWhatAnotherUserControls) {
    struct Case {
        const char *what;
        std::function<void()> plant;
        const char *endpoint;
        const char *kept;       // what must still be there, unchanged
        const char *not_made;   // what must not appear
        int32_t rc;
    };
    const Case cases[] = {
        {"directory squatted by another user",
         [] {
             mkdir("/tmp/sq", 0777);
             chmod("/tmp/sq", 0777);
             chown("/tmp/sq", kForeign, kForeign);
         },
         "/tmp/sq/as.ipc", "/tmp/sq", "/tmp/sq/as.ipc", VELIPC_ERR_UNSAFE},
        {"world-writable directory without the sticky bit",
         [] {
             mkdir("/tmp/open", 0777);
             chmod("/tmp/open", 0777);
         },
         "/tmp/open/as.ipc", "/tmp/open", "/tmp/open/as.ipc", VELIPC_ERR_UNSAFE},
        {"directory that is a link to ours",
         [] {
             mkdir("/tmp/real", 0755);
             symlink("/tmp/real", "/tmp/linked");
         },
         "/tmp/linked/as.ipc", "/tmp/linked", "/tmp/real/as.ipc", VELIPC_ERR_UNSAFE},
        {"our directory inside another user's",
         [] {
             mkdir("/tmp/evil", 0755);
             mkdir("/tmp/evil/ipc", 0755);
             chown("/tmp/evil", kForeign, kForeign);
         },
         "/tmp/evil/ipc/as.ipc", "/tmp/evil/ipc", "/tmp/evil/ipc/as.ipc", VELIPC_ERR_UNSAFE},
        {"missing directory under another user's: not created",
         [] {
             mkdir("/tmp/evil2", 0755);
             chown("/tmp/evil2", kForeign, kForeign);
         },
         "/tmp/evil2/ipc/as.ipc", "/tmp/evil2", "/tmp/evil2/ipc", VELIPC_ERR_UNSAFE},
        {"regular file at the endpoint",
         [] { write_text("/tmp/ipc/data.ipc", "precious"); },
         "/tmp/ipc/data.ipc", "/tmp/ipc/data.ipc", nullptr, VELIPC_ERR_UNSAFE},
        {"link at the endpoint",
         [] {
             write_text("/tmp/target", "precious");
             symlink("/tmp/target", "/tmp/ipc/link.ipc");
         },
         "/tmp/ipc/link.ipc", "/tmp/ipc/link.ipc", nullptr, VELIPC_ERR_UNSAFE},
        {"sticky world-writable directory of root is fine",
         [] {
             mkdir("/tmp/shared", 0777);
             chmod("/tmp/shared", 01777);
         },
         "/tmp/shared/as.ipc", "/tmp/shared", nullptr, VELIPC_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        struct stat before;
        ASSERT_EQ(lstat(c.kept, &before), 0);
        const std::string content = S_ISREG(before.st_mode) || S_ISLNK(before.st_mode) ? read_text(c.kept) : "";
        velipc_receiver r;
        std::memset(&r, 0x11, sizeof r);
        EXPECT_EQ(velipc_receiver_init_domain(&r, c.endpoint), c.rc);
        if (c.rc != VELIPC_OK) {
            EXPECT_EQ(r.listen_fd, -1);
            EXPECT_EQ(r.state, VELIPC_NOT_OPEN);
        } else {
            velipc_receiver_close(&r);
        }
        struct stat after;
        ASSERT_EQ(lstat(c.kept, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (!content.empty()) {
            EXPECT_EQ(read_text(c.kept), content);
        }
        if (c.not_made) {
            EXPECT_FALSE(exists(c.not_made));
        }
    }
    EXPECT_EQ(read_text("/tmp/target"), "precious");
}

// What a reply of execute-command finds at its result file's name, planted
// by the service before it answers. Only the service's own plain file is
// read and removed; anything else is left and the call fails.
TEST_F(Hostile, ExecuteCommandActsOnlyOnAPlainResultFileOfTheService) {
    write_text("/tmp/secret", "root only");
    chmod("/tmp/secret", 0600);
    struct Case {
        const char *what;
        void (*plant)(const char *name);
        int32_t rc;
        bool removed;
    };
    const Case cases[] = {
        {"the service's own file", [](const char *n) { write_text(n, "output"); }, VELIPC_OK, true},
        {"link to a secret", [](const char *n) { symlink("/tmp/secret", n); }, VELIPC_ERR_UNSAFE, false},
        {"second name of a secret", [](const char *n) { link("/tmp/secret", n); }, VELIPC_ERR_UNSAFE, false},
        {"another user's file",
         [](const char *n) {
             write_text(n, "not yours");
             chown(n, kForeign, kForeign);
         },
         VELIPC_ERR_UNSAFE, false},
        {"a FIFO that would hold the reader", [](const char *n) { mkfifo(n, 0666); }, VELIPC_ERR_UNSAFE, false},
        {"a directory", [](const char *n) { mkdir(n, 0755); }, VELIPC_ERR_UNSAFE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IpcService svc;
        ASSERT_EQ(svc.start("/tmp/ipc/exec.ipc",
                            [&](const velipc_msg &req, velipc_msg &reply) {
                                if (req.file_path[0]) c.plant(req.file_path);
                                reply.flags = VELIPC_FLAG_DONE;
                                return true;
                            }),
                  VELIPC_OK);
        char *out = reinterpret_cast<char *>(1);
        int32_t out_len = -1;
        EXPECT_EQ(velipc_execute_command(7, "/tmp/ipc/exec.ipc", nullptr, 0, &out, &out_len, nullptr, nullptr),
                  c.rc);
        svc.stop();
        ASSERT_EQ(svc.requests().size(), 1u);
        const std::string name = svc.requests()[0].file_path;
        EXPECT_EQ(exists(name), !c.removed);
        if (c.rc == VELIPC_OK) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, "output");
            EXPECT_EQ(out_len, 6);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(out_len, 0);
        }
        std::free(out);
        rmdir(name.c_str());
        unlink(name.c_str());
        EXPECT_EQ(read_text("/tmp/secret"), "root only");
    }
}

// A proxy run by another user names files for a root caller to remove:
// only that user's own plain files go; a root-only file, or a link, stays
// and the call fails.
TEST_F(Hostile, ShellProxyOfAnotherUserRemovesOnlyItsOwnFiles) {
    write_text("/tmp/rootonly", "keep me");
    chmod("/tmp/rootonly", 0600);
    mkdir("/tmp/theirs", 0755);
    chown("/tmp/theirs", kForeign, kForeign);
    struct Case {
        const char *what;
        const char *named;
        int32_t rc;
        bool removed;
    };
    const Case cases[] = {
        {"root-only file", "/tmp/rootonly", -1, false},
        {"link to it", "/tmp/theirs/link", -1, false},
        {"the proxy's own file", "/tmp/theirs/out", 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(VELIPC_EP_CMDPROXY);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t proxy = fork();
        ASSERT_GE(proxy, 0);
        if (proxy == 0) {
            // The neighbour: its own user, its own socket, answering once.
            close(ready[0]);
            if (setgid(kForeign) != 0 || setuid(kForeign) != 0) _exit(2);
            symlink("/tmp/rootonly", "/tmp/theirs/link");
            write_text("/tmp/theirs/out", "x");
            velipc_receiver r;
            if (velipc_receiver_init_domain(&r, "/tmp/theirs/p.ipc") != VELIPC_OK) _exit(3);
            char ok = 'r';
            if (write(ready[1], &ok, 1) != 1) _exit(4);
            velipc_msg *m = new_msg();
            for (int i = 0; i < 100; ++i) {
                if (velipc_receiver_wait(&r, 0, 100000) != VELIPC_READY) continue;
                if (velipc_receiver_get_data(&r, m, 0) != VELIPC_OK) continue;
                std::memset(m->data, 0, sizeof m->data);
                const int32_t word = 5;
                std::memcpy(m->data, &word, sizeof word);
                std::strcpy(reinterpret_cast<char *>(m->data) + sizeof word, c.named);
                m->flags = VELIPC_FLAG_DONE;
                velipc_receiver_reply(&r, m, VELIPC_CURRENT_CHANNEL);
                break;
            }
            _exit(0);
        }
        close(ready[1]);
        char got = 0;
        ASSERT_EQ(read(ready[0], &got, 1), 1);
        close(ready[0]);
        // Its socket appears at the well-known name (as after a squat).
        ASSERT_EQ(rename("/tmp/theirs/p.ipc", VELIPC_EP_CMDPROXY), 0);
        EXPECT_EQ(velipc_proxy_shell_cmd("true", nullptr), c.rc);
        int status = 0;
        EXPECT_EQ(waitpid(proxy, &status, 0), proxy);
        EXPECT_EQ(exists(c.named), !c.removed);
        EXPECT_EQ(read_text("/tmp/rootonly"), "keep me");
    }
}

}  // namespace
