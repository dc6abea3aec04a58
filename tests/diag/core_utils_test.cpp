// The shell runner and the file reader, against the real shell and files.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag_utils.h"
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

    char out[256];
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

}  // namespace
