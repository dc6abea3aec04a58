// The shell runner and the file reader, against the real shell and files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "diag_internal.h"
#include "diag_monitor.h"
#include "diag_utils.h"
#include "diag_utils_internal.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

// The packed output up to the first unused byte: lines and their NULs.
std::string packed(const char *buf, std::size_t used) { return std::string(buf, used); }

std::string temp_path(const char *tag) {
    return std::string("/tmp/core_utils_") + tag + "_" + std::to_string(getpid());
}

struct PackCase {
    const char *name;
    const char *command;
    int capacity;
    std::string expected;  // bytes from the start of the buffer
};

const PackCase kPackCases[] = {
    {"one line", "printf 'eth0\\n'", 128, std::string("eth0\n\0", 6)},
    {"three lines lie back to back", "printf 'a\\nbb\\nccc\\n'", 128,
     std::string("a\n\0bb\n\0ccc\n\0", 12)},
    {"error output is joined", "sh -c 'echo oops >&2'", 128, std::string("oops\n\0", 6)},
    {"last line without line feed", "printf 'x\\ny'", 128, std::string("x\n\0y\0", 5)},
    {"nothing printed", "true", 128, std::string("\0", 1)},
    // 31 characters and a line feed: len 32 >= remaining 32, nothing stored.
    {"first line fills capacity", "printf '%031d\\nz\\n' 0", 32, std::string("\0", 1)},
    // 30 characters and a line feed plus NUL use exactly 32 bytes.
    {"first line fits exactly", "printf '%030d\\nz\\n' 0", 32,
     std::string(30, '0') + std::string("\n\0", 2)},
    // Once a line does not fit, later shorter lines are dropped too.
    {"later lines dropped after a misfit", "printf 'ab\\n%08d\\nc\\n' 0", 8,
     std::string("ab\n\0", 4)},
    // A 300-character line is read as a 255-character piece and the rest.
    {"long line read in pieces", "printf '%0300d\\n' 0", 1024,
     std::string(255, '0') + std::string("\0", 1) + std::string(45, '0') +
         std::string("\n\0", 2)},
};

class ShellRunnerPack : public ::testing::TestWithParam<PackCase> {};

TEST_P(ShellRunnerPack, PacksLinesWithNulsWithinCapacity) {
    const PackCase &c = GetParam();
    char buf[1100];
    std::memset(buf, 'X', sizeof buf);
    ASSERT_EQ(0, exec_system_cmd_print(c.command, buf, c.capacity));
    EXPECT_EQ(c.expected, packed(buf, c.expected.size()));
    // Nothing is written past the capacity.
    for (std::size_t i = static_cast<std::size_t>(c.capacity); i < sizeof buf; ++i)
        ASSERT_EQ('X', buf[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellRunnerPack, ::testing::ValuesIn(kPackCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(ShellRunner, NonzeroExitCodeIsNotAFailure) {
    LogCapture log;
    char buf[64];
    EXPECT_EQ(0, exec_system_cmd_print("exit 1", buf, sizeof buf));
    EXPECT_EQ(0, exec_system_cmd_print("printf 'left\\n'; ls /nonexistent-dir 2>/dev/null; grep -q nothing /dev/null", buf, sizeof buf));
    EXPECT_STREQ("left\n", buf);
    EXPECT_TRUE(log.records().empty());
}

TEST(ShellRunner, ChildKilledBySignalLogsTwoCriticalLinesAndFails) {
    LogCapture log;
    char buf[64];
    EXPECT_EQ(-1, exec_system_cmd_print("printf 'before\\n'; kill -9 $$", buf, sizeof buf));
    // Lines read before the child died stay in the buffer.
    EXPECT_STREQ("before\n", buf);
    const auto recs = log.records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ("diag_utils", recs[0].name);
    EXPECT_EQ("child kill by signal (9) (Killed)", recs[0].message);
    EXPECT_EQ("what happen to this child status= 0x9", recs[1].message);
}

TEST(ShellRunner, CommandsStartWithAFreshSignalState) {
    // The daemon blocks SIGALRM on every thread and ignores SIGPIPE; the
    // commands it runs must not inherit either.
    sigset_t alrm, saved;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &alrm, &saved));
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);

    char out[256] = {};
    const int rc = exec_system_cmd_print("grep -E '^Sig(Blk|Ign):' /proc/self/status", out, sizeof out);

    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_EQ(0, rc);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    for (const char *line = out; *line != '\0'; line += std::strlen(line) + 1) {
        std::sscanf(line, "SigBlk: %llx", &blocked);
        std::sscanf(line, "SigIgn: %llx", &ignored);
    }
    EXPECT_EQ(0ull, blocked & (1ull << (SIGALRM - 1)));
    EXPECT_EQ(0ull, ignored & (1ull << (SIGPIPE - 1)));
}

TEST(ShellRunner, RefusesMissingArguments) {
    LogCapture log;
    char buf[8] = "keep";
    EXPECT_EQ(-1, exec_system_cmd_print(nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, exec_system_cmd_print("true", nullptr, 8));
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ(2, log.count("exec_system_cmd_print() error"));
}

// A command that does not fit the command line is refused whole rather than
// cut, since a cut command is a different command.
TEST(ShellRunner, CommandLongerThan250CharactersIsRefusedNotCut) {
    const std::string marker = temp_path("cut");
    unlink(marker.c_str());
    // "touch <marker> #aaaa...": cut anywhere after the path, it would
    // still touch the marker.
    std::string longest = "touch " + marker + " #";
    longest.append(250 - longest.size(), 'a');
    ASSERT_EQ(250u, longest.size());
    std::string too_long = longest + "a";

    LogCapture log;
    char buf[64];
    EXPECT_EQ(-1, exec_system_cmd_print(too_long.c_str(), buf, sizeof buf));
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the cut command ran";
    EXPECT_EQ(1, log.count("command too long"));

    EXPECT_EQ(0, exec_system_cmd_print(longest.c_str(), buf, sizeof buf));
    EXPECT_EQ(0, access(marker.c_str(), F_OK));
    unlink(marker.c_str());
}

// ---- read_file_content ---------------------------------------------------

TEST(ReadFileContent, MissingFileOrArgumentLeavesOutputsUntouched) {
    char sentinel = 's';
    char *buffer = &sentinel;
    int length = 1234;
    EXPECT_EQ(-1, read_file_content("/tmp/core_utils_surely_missing_file", &buffer, &length));
    EXPECT_EQ(-1, read_file_content("/tmp", &buffer, &length));  // cannot be opened read-write
    EXPECT_EQ(-1, read_file_content(nullptr, &buffer, &length));
    EXPECT_EQ(&sentinel, buffer);
    EXPECT_EQ(1234, length);
}

TEST(ReadFileContent, ReadsWholeFileWithTrailingNul) {
    struct Case {
        const char *name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"failure code", "5\n"},
        {"embedded nul", std::string("ab\0cd", 5)},
        {"larger than one page", std::string(10000, 'q')},
    };
    const std::string path = temp_path("read");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_text(path, c.content));
        char *buffer = nullptr;
        int length = -1;
        ASSERT_EQ(0, read_file_content(path.c_str(), &buffer, &length));
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(static_cast<int>(c.content.size()), length);
        EXPECT_EQ(c.content, std::string(buffer, static_cast<std::size_t>(length)));
        EXPECT_EQ('\0', buffer[length]);
        std::free(buffer);
    }
    unlink(path.c_str());
}

// ---- Interrupted reads ---------------------------------------------------

volatile sig_atomic_t g_interrupts = 0;
void count_interrupt(int) { g_interrupts = g_interrupts + 1; }

// A timer signal whose handler does not ask for restarted calls, as the
// daemon's start-up gate and LED timers are: every wait it lands in fails
// with EINTR. The output must still be read to its end.
TEST(ShellRunner, SignalDuringTheReadIsNotTheEndOfTheOutput) {
    struct Case {
        const char *name;
        long first_ns;
        long every_ns;  // 0: once
    };
    const Case cases[] = {
        {"one signal while the command sleeps", 100000000, 0},
        {"a signal every 3 ms", 3000000, 3000000},
    };
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction saved;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));
    struct sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    timer_t timer{};
    ASSERT_EQ(0, timer_create(CLOCK_MONOTONIC, &event, &timer));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_interrupts = 0;
        itimerspec arm = {{0, c.every_ns}, {0, c.first_ns}};
        ASSERT_EQ(0, timer_settime(timer, 0, &arm, nullptr));
        char buf[64];
        const int rc = exec_system_cmd_print("sleep 0.2; echo x", buf, sizeof buf);
        itimerspec off = {};
        timer_settime(timer, 0, &off, nullptr);
        EXPECT_GT(g_interrupts, 0);
        EXPECT_EQ(0, rc);
        EXPECT_STREQ("x\n", buf);
    }
    timer_delete(timer);
    sigaction(SIGUSR1, &saved, nullptr);
}

// ---- Time limit ----------------------------------------------------------

// True once `pid` has ended (gone, or a zombie waiting for its reaper);
// gives an orphan's reaper up to two seconds.
bool ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close_paren = stat.rfind(')');
        if (stat.empty() || close_paren == std::string::npos) return true;
        if (stat.size() > close_paren + 2 && stat[close_paren + 2] == 'Z') return true;
        usleep(10000);
    }
    return false;
}

// Each command prints the ids of the processes it leaves running, one per
// line, then hangs; past its limit the whole group goes, the call fails
// and says so at error level, and the lines read before stay.
TEST(ShellRunner, CommandPastItsLimitIsKilledWithItsWholeGroup) {
    struct Case {
        const char *name;
        const char *command;
    };
    const Case cases[] = {
        {"shell waits on a hung stage", "echo $$; sleep 100 & echo $!; sleep 100"},
        {"nested shell with a hung pipeline",
         "sh -c 'echo $$; sleep 100 | sleep 100 & echo $!; wait'"},
        // The output is closed at once, but the command runs on.
        {"output closed, still running",
         "echo $$; sleep 100 >/dev/null 2>&1 & echo $!; exec sleep 100 >/dev/null 2>&1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        char buf[256] = {};  // the packed lines end where the zeros begin
        EXPECT_EQ(-1, exec_system_cmd_print_within(c.command, buf, sizeof buf, 300));
        std::vector<pid_t> pids;
        std::string lines;
        for (const char *line = buf; *line != '\0'; line += std::strlen(line) + 1) {
            pids.push_back(static_cast<pid_t>(std::atol(line)));
            lines += line;
        }
        ASSERT_EQ(2u, pids.size()) << "lines read before the limit are kept:\n" << lines;
        for (pid_t pid : pids) {
            ASSERT_GT(pid, 1);
            EXPECT_TRUE(ended(pid)) << "process " << pid << " still runs";
        }
        const auto recs = log.records();
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ("diag_utils", recs[0].name);
        EXPECT_NE(std::string::npos, recs[0].message.find("still running after 300 ms"))
            << recs[0].message;
    }
}

// Past its limit a command is asked to end first (SIGTERM to the group):
// one that ends on it goes through its own handler; one that ignores it is
// killed after the grace, which is logged as well.
TEST(ShellRunner, CommandPastItsLimitGetsSigtermThenSigkillAfterTheGrace) {
    struct Case {
        const char *name;
        const char *trap;  // the command's SIGTERM handler
        bool tidied;       // the handler ran and left its file
        bool killed;
    };
    const Case cases[] = {
        {"ends on SIGTERM, its handler runs", "echo tidied > $F; exit 3", true, false},
        {"ignores SIGTERM: killed after the grace", "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = temp_path("tidied");
        unlink(file.c_str());
        const std::string command =
            "F=" + file + "; trap '" + c.trap + "' TERM; echo $$; sleep 100 & wait; wait";
        LogCapture log;
        char buf[256] = {};
        EXPECT_EQ(-1, exec_system_cmd_print_ending(command.c_str(), buf, sizeof buf, 300, 400, 1000));
        EXPECT_TRUE(exec_system_cmd_timed_out());
        EXPECT_TRUE(ended(static_cast<pid_t>(std::atol(buf)))) << buf;
        EXPECT_EQ(c.tidied, access(file.c_str(), F_OK) == 0);
        unlink(file.c_str());
        EXPECT_EQ(1, log.count("still running after 300 ms, process group")) << log.raw();
        EXPECT_EQ(c.killed ? 1 : 0, log.count("still running 400 ms after SIGTERM")) << log.raw();
        EXPECT_EQ(0, runner_left_behind());
    }
}

// A shell not reaped within the wait after SIGKILL is left behind and
// reaped by the next call: never a zombie for the life of the daemon.
TEST(ShellRunner, ShellNotReapedAfterSigkillIsReapedByALaterCall) {
    LogCapture log;
    char buf[64] = {};
    // No grace and no wait: the killed shell cannot have been reaped yet
    // unless the kernel was quicker than one waitpid.
    pid_t shell = 0;
    for (int tries = 0; tries < 20 && runner_left_behind() == 0; ++tries) {
        std::memset(buf, 0, sizeof buf);
        exec_system_cmd_print_ending("trap '' TERM; echo $$; sleep 100 & wait; wait", buf, sizeof buf, 100, 0, 0);
        shell = static_cast<pid_t>(std::atol(buf));
    }
    // On one CPU the kernel may finish every killed shell before the
    // runner's single waitpid, as a uniprocessor guest was seen to do in
    // 20 of 20 tries: then there is nothing left to reap later here.
    if (runner_left_behind() == 0) GTEST_SKIP() << "every killed shell was reaped at once";
    ASSERT_EQ(1, runner_left_behind());
    EXPECT_EQ(1, log.count("not ended after SIGKILL, reaped later")) << log.raw();
    ASSERT_GT(shell, 1);
    EXPECT_TRUE(ended(shell));  // dead, but a zombie until reaped
    char out[32];
    EXPECT_EQ(0, exec_system_cmd_print("true", out, sizeof out));
    EXPECT_EQ(0, runner_left_behind());
    errno = 0;
    EXPECT_EQ(-1, waitpid(shell, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno) << "the shell was not reaped";
}

TEST(ShellRunner, CommandWithinItsLimitIsUntouched) {
    LogCapture log;
    char buf[64];
    EXPECT_EQ(0, exec_system_cmd_print_within("sleep 0.1; echo done", buf, sizeof buf, 3000));
    EXPECT_FALSE(exec_system_cmd_timed_out());
    EXPECT_STREQ("done\n", buf);
    EXPECT_TRUE(log.records().empty());
}

// ---- Descriptors ---------------------------------------------------------

std::string fd_target(int fd) {
    char buf[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The shell the runner starts lists what it holds: none of the daemon's
// sockets, and of the runner's pipe only the write end on its output.
TEST(ShellRunner, CommandHoldsNoneOfTheDaemonsDescriptors) {
    const int sockets[] = {init_hotplug_sock(), init_netif_sock(), open_ethtool_socket()};
    std::vector<std::string> daemon_targets;
    for (int fd : sockets) {
        if (fd < 0) {
            GTEST_SKIP() << "the kernel refuses the daemon's sockets here";
        }
        daemon_targets.push_back(fd_target(fd));
        ASSERT_EQ(0u, daemon_targets.back().rfind("socket:[", 0));
    }

    char out[4096] = {};
    const int rc = exec_system_cmd_print(
        "cd /proc/$$/fd && for f in *; do echo \"$f $(readlink $f)\"; done", out, sizeof out);
    for (int fd : sockets) close(fd);
    ASSERT_EQ(0, rc);

    std::vector<std::pair<int, std::string>> held;
    for (const char *line = out; *line != '\0'; line += std::strlen(line) + 1) {
        std::istringstream in(line);
        int fd = -1;
        std::string target;
        in >> fd >> target;
        held.emplace_back(fd, target);
    }
    std::string output_pipe;
    for (const auto &[fd, target] : held)
        if (fd == 1) output_pipe = target;
    ASSERT_EQ(0u, output_pipe.rfind("pipe:[", 0)) << "the command's output is the runner's pipe";
    for (const auto &[fd, target] : held) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " -> " + target);
        for (const std::string &daemon : daemon_targets) EXPECT_NE(daemon, target);
        // Both ends of a pipe show the same name: the read end would be a
        // third descriptor naming it.
        if (fd != 1 && fd != 2) {
            EXPECT_NE(output_pipe, target);
        }
    }
}

// ---- Marker files --------------------------------------------------------

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/core_utils_XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
    std::string path;
};

// What may lie at a marker's name, and whether it is read.
TEST(ReadFileContent, OnlyARegularFileReachedWithoutALinkIsRead) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string target = dir.path + "/target";
    ASSERT_TRUE(write_text(target, "5\n"));
    struct Case {
        const char *name;
        bool (*make)(const std::string &at, const std::string &target);
        bool read;
    };
    const Case cases[] = {
        {"regular file", [](const std::string &at, const std::string &) { return write_text(at, "5\n"); },
         true},
        {"link to a regular file",
         [](const std::string &at, const std::string &t) { return symlink(t.c_str(), at.c_str()) == 0; },
         false},
        {"link to a device",
         [](const std::string &at, const std::string &) { return symlink("/dev/zero", at.c_str()) == 0; },
         false},
        {"dangling link",
         [](const std::string &at, const std::string &t) {
             return symlink((t + ".none").c_str(), at.c_str()) == 0;
         },
         false},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"fifo", [](const std::string &at, const std::string &) { return mkfifo(at.c_str(), 0600) == 0; },
         false},
        {"directory", [](const std::string &at, const std::string &) { return mkdir(at.c_str(), 0700) == 0; },
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = dir.path + "/marker" + std::to_string(n++);
        ASSERT_TRUE(c.make(at, target));
        char sentinel = 's';
        char *buffer = &sentinel;
        int length = 77;
        const int rc = read_file_content(at.c_str(), &buffer, &length);
        if (c.read) {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(2, length);
            EXPECT_STREQ("5\n", buffer);
            std::free(buffer);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(&sentinel, buffer);
            EXPECT_EQ(77, length);
        }
    }
}

// Another process holds the marker's lock (either kind a writer may use):
// the reader waits for it a bounded time, then takes the marker as absent
// and says so; a lock released within the limit is waited for.
TEST(ReadFileContent, LockHeldElsewhereIsWaitedForABoundedTime) {
    struct Case {
        const char *name;
        bool posix_lock;  // fcntl write lock, else an exclusive flock
        int hold_ms;      // the holder lets go after this long
        int limit_ms;
        bool read;
    };
    const Case cases[] = {
        {"flock held past the limit", false, 3000, 100, false},
        {"fcntl lock held past the limit", true, 3000, 100, false},
        {"flock let go within the limit", false, 50, 3000, true},
        {"fcntl lock let go within the limit", true, 50, 3000, true},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/wps.failed";
    ASSERT_TRUE(write_text(path, "4\n"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = open(path.c_str(), O_RDWR);
            struct flock record;
            std::memset(&record, 0, sizeof record);
            record.l_type = F_WRLCK;
            record.l_whence = SEEK_SET;
            const bool locked = c.posix_lock ? fcntl(fd, F_SETLK, &record) == 0 : flock(fd, LOCK_EX) == 0;
            const char byte = locked ? 'L' : 'E';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            usleep(static_cast<useconds_t>(c.hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        close(ready[0]);
        ASSERT_EQ('L', byte);

        LogCapture log;
        char *buffer = nullptr;
        int length = 0;
        const int rc = read_file_content_within(path.c_str(), &buffer, &length, c.limit_ms);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        if (c.read) {
            ASSERT_EQ(0, rc);
            EXPECT_STREQ("4\n", buffer);
            std::free(buffer);
            EXPECT_TRUE(log.records().empty());
        } else {
            EXPECT_EQ(READ_FILE_LOCKED, rc);
            EXPECT_EQ(1, log.count("lock not granted within " + std::to_string(c.limit_ms) + " ms"));
        }
    }
}

}  // namespace
