// Root needs no user namespace: where the kernel refuses one, inside a
// chroot as in a build root, the board runs as root without it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixture.h"
#include "proto.h"

namespace {

// Forks a child that enters a chroot of the host's whole tree (its own mount
// namespace, the host's / bound onto `root`) and runs `fn` there.
template <typename Fn>
pid_t in_chroot(const std::string &root, Fn fn) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/", root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || chroot(root.c_str()) != 0 ||
        chdir("/") != 0)
        _exit(120);
    _exit(fn());
}

int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RootBoard, RunsTheDaemonInsideAChroot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string root = std::string(TEST_WORK_DIR) + "/chroot";
    mkdir(root.c_str(), 0755);

    // The premise: in a chroot the kernel refuses a new user namespace.
    int userns = wait_status(in_chroot(root, [] { return unshare(CLONE_NEWUSER) == 0 ? 0 : errno; }));
    ASSERT_NE(userns, 120) << "cannot set up the chroot";
    EXPECT_EQ(userns, EPERM);

    Vboard b;
    b.sock = "/tmp/vboard-root-" + std::to_string(getpid()) + ".sock";
    std::string sock = b.sock;
    b.pid = in_chroot(root, [&] {
        execl(VBOARD_BINARY, VBOARD_BINARY, "run", "--quiet", "--sock", sock.c_str(), "--daemon", VBOARD_DAEMON,
              (char *)nullptr);
        return 127;
    });
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
        up = vb::proto_request(b.sock, {"daemon", "status"}, nullptr);
        if (!up) usleep(10000);
        int status;
        if (!up && waitpid(b.pid, &status, WNOHANG) == b.pid) {
            b.pid = -1;
            FAIL() << "the board ended in the chroot, status " << WEXITSTATUS(status);
        }
    }
    ASSERT_TRUE(up) << "the board did not answer";
    // Everything else is as without root: the daemon runs and drives the
    // LEDs; a command run inside sees the board's GPIO files and network.
    EXPECT_TRUE(vboard_wait_on(&b, 0, 1, 20000)) << b.error;
    std::string out;
    EXPECT_EQ(vboard_exec(&b, {"/bin/sh", "-c", "cat /sys/class/net/eth0/carrier /sys/class/gpio/gpio144/value"}, &out), 0);
    EXPECT_EQ(out, "1\n1\n");
    vboard_stop(&b);
}

}  // namespace
