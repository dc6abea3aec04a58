// Sysfs GPIO operations against a fake /sys/class/gpio of regular files in a
// private mount namespace. Records are read from a private /dev/log, which
// shows their level too. write() and read() are wrapped at link time so that
// a test can make the kernel refuse, cut short or interrupt a call.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gpio_libs.h"
#include "native_tlog.h"
#include "sandbox.h"
#include "tlog_sink.h"

// ---- link-time seam over write() and read() --------------------------------

namespace {

// One scripted result: a count, or -1 with an error number.
struct Step {
    // A negative value makes the call fail with errno set from err. Zero or more is returned as it
    // stands and err is ignored, so {2, 0} reports two bytes although nothing reached the file.
    ssize_t ret;
    int err;
};

// The seam does not look at the descriptor: a step goes to whichever wrapped call comes next.
// Steps an operation leaves unused would hit later calls, which is why the fixture resets both
// seams before and after a test.
struct CallSeam {
    std::deque<Step> steps;  // consumed first; then the real call runs
    int calls = 0;           // calls seen while counting
    bool counting = false;
};

// Globals, because the wrappers must keep the signatures of write() and read() and have no other
// way to reach a test's script. There is no lock, so wrapped calls must not run on several threads
// at once.
CallSeam g_write_seam;
CallSeam g_read_seam;

// The real call comes in as a callable so that it runs only when no step is queued. Counting
// happens first and so includes scripted results: three queued failures followed by one real call
// count as 4.
template <typename Real>
ssize_t seam_call(CallSeam &s, Real real) {
    if (s.counting) ++s.calls;
    if (!s.steps.empty()) {
        Step st = s.steps.front();
        s.steps.pop_front();
        // errno is left alone on a scripted success, as a successful system call gives its caller
        // no error to read.
        if (st.ret < 0) errno = st.err;
        return st.ret;
    }
    return real();
}

}  // namespace

// With the linker's --wrap option for write and read, references to write go to __wrap_write and
// __real_write resolves to the original function. The names need C linkage to match, and without
// the option the __real_ symbols stay undefined and the link fails.
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" ssize_t __real_read(int fd, void *buf, size_t count);

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    return seam_call(g_write_seam, [&] { return __real_write(fd, buf, count); });
}

// A scripted result leaves buf unfilled, so a positive count here would hand the caller bytes that
// were not read. The tests script only failures for reads.
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
    return seam_call(g_read_seam, [&] { return __real_read(fd, buf, count); });
}

namespace {

// Runs during static initialisation, ahead of the tests. The result is kept rather than acted on
// here, so that SetUp can skip the tests when it is false.
const bool g_sandboxed = sandbox_enter();
SyslogSink g_sink;
// Set by the first SetUp whose whole chain succeeds and then kept for the process, so the tests
// share one sink and one fake tree. While it is false, each SetUp tries again and skips if that
// fails.
bool g_ready = false;

const std::string kRoot = "/sys/class/gpio";

// Syslog values of the two levels this module logs at (user facility).
constexpr int kCrit = 8 | 2;
// A syslog priority is facility times 8 plus severity. User is facility 1, so critical (2) gives
// 10 and error (3) gives 11. The tests expect 11 for refused arguments and 10 for failed or short
// file operations.
constexpr int kError = 8 | 3;

struct Expected {
    int pri;
    std::string message;
};

// Keeps the low 32 bits only, to match the module's message: 0x7ffe12345678 becomes 0x12345678.
// The prefix is written out because the # flag would print a null pointer as 0 instead of 0x0.
std::string ptr_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// The count includes the entries "." and ".." and the descriptor opendir() itself holds, so it is
// three above the true number. That excess is the same each time, which makes two counts
// comparable but a single one not meaningful.
int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Every file of the fake tree and its contents.
std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    // A list of directories still to visit replaces recursion. Since the result is a sorted map,
    // two snapshots compare equal whatever order readdir() returns.
    std::vector<std::string> dirs = {kRoot};
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            // Directories are queued but not recorded, so an empty directory leaves no trace in
            // the result.
            if (S_ISDIR(st.st_mode))
                dirs.push_back(path);
            else
                out[path] = read_text(path);
        }
        closedir(d);
    }
    return out;
}

// sysfs refuses mkdir, so on a host without a GPIO class the fake tree needs
// a writable /sys/class under it first (only this process sees it).
bool fake_gpio_tree() {
    struct stat st;
    if (stat(kRoot.c_str(), &st) != 0 && !sandbox_tmpfs("/sys/class")) return false;
    return sandbox_fake_gpio({65, 66, 147});
}

// Fixture that gives each test empty files, unscripted seams and no pending records, then checks
// that the test left the number of open descriptors unchanged.
class Gpio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_ready) {
            g_ready = g_sandboxed && g_sink.start() && fake_gpio_tree();
            // The logger connects on its first record; make that happen now so
            // that the descriptor count below sees only what GPIO code does.
            tlog_write("warm-up", 0, TLOG_FACILITY_USER, TLOG_DEBUG, "");
        }
        // The skip returns from SetUp at once, but TearDown still runs, so it has to check g_ready
        // itself.
        if (!g_ready) GTEST_SKIP() << "no private mount namespace";
        tlog_set_outputs(TLOG_TO_SYSLOG);
        // Empty files, so that what an operation writes is all a file holds.
        for (const auto &[path, text] : snapshot()) write_text(path, "");
        g_write_seam = {};
        g_read_seam = {};
        // Throws away whatever was logged so far, including the warm-up record, so that the first
        // logged() of a test returns only its own records.
        g_sink.take();
        // Taken last, so that descriptors opened by the set-up above are not charged to the test.
        fds_before = open_fd_count();
    }
    void TearDown() override {
        g_write_seam = {};
        g_read_seam = {};
        // After a skip fds_before is still 0 and the comparison would fail for no reason.
        if (g_ready) {
            EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor was leaked or closed";
        }
    }

    // Records since the last call, all of which must come from this module.
    std::vector<Expected> logged() {
        // Taking the records empties the sink, so a second call in a row returns nothing new. A
        // record with another name fails the test but is still returned.
        std::vector<Expected> out;
        for (const SyslogRecord &r : g_sink.take()) {
            EXPECT_EQ(r.rec.name, "gpio_libs") << r.text;
            out.push_back({r.pri, r.rec.message});
        }
        return out;
    }

    int fds_before = 0;
};

// Lets EXPECT_EQ compare single records and whole vectors, which also checks their number and
// order.
bool operator==(const Expected &a, const Expected &b) {
    return a.pri == b.pri && a.message == b.message;
}
// GoogleTest finds this by argument type and prints a mismatch as, for example, "<10> read failed"
// instead of raw bytes.
void PrintTo(const Expected &e, std::ostream *os) { *os << "<" << e.pri << "> " << e.message; }

// The explicit length keeps the terminating NUL: bytes("65", 3) holds '6', '5' and the NUL, while
// a string built from the literal alone would hold two characters. For each literal, n is its
// length plus one.
std::string bytes(const char *s, std::size_t n) { return std::string(s, n); }

TEST_F(Gpio, OneShotOperationsWriteTheTextWithItsNul) {
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string file;
        std::string content;
    };
    // Any non-zero direction means "out" and any non-zero value, negative ones included, is
    // written as "1"; hence the 7, 5 and -1.
    const Case cases[] = {
        {"export 65", [] { return gpio_export(65); }, "/export", bytes("65", 3)},
        {"unexport 147", [] { return gpio_unexport(147); }, "/unexport", bytes("147", 4)},
        {"direction in", [] { return gpio_set_direction(66, 0); }, "/gpio66/direction", bytes("in", 3)},
        {"direction out", [] { return gpio_set_direction(66, 7); }, "/gpio66/direction", bytes("out", 4)},
        {"edge none", [] { return gpio_set_edge(65, "none"); }, "/gpio65/edge", bytes("none", 5)},
        {"edge rising", [] { return gpio_set_edge(65, "rising"); }, "/gpio65/edge", bytes("rising", 7)},
        {"edge falling", [] { return gpio_set_edge(65, "falling"); }, "/gpio65/edge", bytes("falling", 8)},
        {"edge both", [] { return gpio_set_edge(65, "both"); }, "/gpio65/edge", bytes("both", 5)},
        {"value 5", [] { return gpio_set_value(147, 5); }, "/gpio147/value", bytes("1", 2)},
        {"value -1", [] { return gpio_set_value(147, -1); }, "/gpio147/value", bytes("1", 2)},
        {"value 0", [] { return gpio_set_value(147, 0); }, "/gpio147/value", bytes("0", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before each case because several share a file. If an operation did not truncate,
        // "both" written over "falling" would leave the tail "ng" and a NUL behind.
        write_text(kRoot + c.file, "");
        EXPECT_EQ(c.op(), 0);
        EXPECT_EQ(read_text(kRoot + c.file), c.content);
        EXPECT_TRUE(logged().empty());
    }
}

TEST_F(Gpio, GetValueReadsOneCharacter) {
    struct Case {
        const char *content;
        int32_t value;
    };
    // Only a first character of '0' reads as 0. Anything else, even a lone newline, reads as 1.
    static constexpr Case cases[] = {{"1\n", 1}, {"0", 0}, {"0\n", 0}, {"x", 1}, {"\n", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_text(kRoot + "/gpio66/value", c.content);
        // A value no successful read produces, so an output that was not stored shows up.
        int32_t v = -7;
        EXPECT_EQ(gpio_get_value(66, &v), 0);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_TRUE(logged().empty());

    // An empty value file gives no level at all: a failure, not a guess.
    write_text(kRoot + "/gpio66/value", "");
    int32_t v = -7;
    EXPECT_EQ(gpio_get_value(66, &v), -1);
    EXPECT_EQ(v, -7);
    auto recs = logged();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].pri, kCrit);
    // Compares the start only: a read that returns 0 bytes sets no errno, so the error text at the
    // end is not predictable.
    EXPECT_EQ(recs[0].message.rfind("read /sys/class/gpio/gpio66/value failed ", 0), 0u) << recs[0].message;
}

TEST_F(Gpio, HandleOpensValueFileNonBlockingWithTheDirectionsAccess) {
    int32_t out = gpio_open(65, 3);
    int32_t in = gpio_open(66, 0);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    int out_flags = fcntl(out, F_GETFL);
    int in_flags = fcntl(in, F_GETFL);
    // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out and compared.
    EXPECT_EQ(out_flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(in_flags & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(out_flags & O_NONBLOCK);
    EXPECT_TRUE(in_flags & O_NONBLOCK);
    // Not inherited by the programs the daemon starts (read-write LED lines).
    EXPECT_TRUE(fcntl(out, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(in, F_GETFD) & FD_CLOEXEC);
    gpio_close(out);
    gpio_close(in);
    // F_GETFD fails on a closed descriptor, which shows that gpio_close() really released it.
    EXPECT_EQ(fcntl(out, F_GETFD), -1);
    EXPECT_EQ(fcntl(in, F_GETFD), -1);
    EXPECT_TRUE(logged().empty());
}

TEST_F(Gpio, HandleWriteAndReadStartAtOffsetZeroEachTime) {
    int32_t h = gpio_open(147, 1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(gpio_write(h, 5), 0);
    EXPECT_EQ(read_text(kRoot + "/gpio147/value"), bytes("1", 2));
    // Without a rewind the second write would land after the first and the file would hold four
    // bytes, "1" and "0" each with its NUL.
    EXPECT_EQ(gpio_write(h, 0), 0);
    EXPECT_EQ(read_text(kRoot + "/gpio147/value"), bytes("0", 2));

    // Successive reads through one handle, each from the first character.
    struct Case {
        const char *content;
        int32_t value;
    };
    // The one-character "0" matters: a read that went on from offset 1 would find the end of the
    // file and fail.
    static constexpr Case cases[] = {{"1\n", 1}, {"0\n", 0}, {"x", 1}, {"0", 0}, {"2\n", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        // Rewrites the file by path while h stays open, which works only as long as write_text()
        // changes the same file and does not put a new one in its place.
        write_text(kRoot + "/gpio147/value", c.content);
        int32_t v = -7;
        EXPECT_EQ(gpio_read(h, &v), 0);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_TRUE(logged().empty());
    gpio_close(h);
}

TEST_F(Gpio, RefusedArgumentsAreLoggedAndTouchNothing) {
    int32_t h = gpio_open(65, 1);
    ASSERT_GE(h, 0);
    // Moves the handle off zero so that a rewind by a refused call would be noticed. At offset 0
    // it would look the same as no change.
    ASSERT_EQ(lseek(h, 1, SEEK_SET), 1);
    int32_t place = 0;
    const std::string hs = std::to_string(h);

    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string message;
    };
    // gpio_close() gives no result to check, so its entry returns -1 itself to fit the common
    // loop. For that case the evidence is the log record and the unchanged descriptor count.
    const Case cases[] = {
        {"read -1", [&] { return gpio_read(-1, &place); },
         "Error gpio_read fd: -1 value: " + ptr_text(&place)},
        {"read no place", [&] { return gpio_read(h, nullptr); }, "Error gpio_read fd: " + hs + " value: 0x0"},
        {"get no place", [] { return gpio_get_value(65, nullptr); }, "gpio_get_value() invalid pointer 0x0"},
        {"close -1", [] { gpio_close(-1); return int32_t{-1}; }, "Error gpio_close fd: -1"},
        {"edge null", [] { return gpio_set_edge(65, nullptr); }, "invalid edge pointer 0x0"},
        {"edge case", [] { return gpio_set_edge(65, "Rising"); }, "invalid edge string Rising"},
        {"edge upper", [] { return gpio_set_edge(65, "BOTH"); }, "invalid edge string BOTH"},
        {"edge empty", [] { return gpio_set_edge(65, ""); }, "invalid edge string "},
        {"edge prefix", [] { return gpio_set_edge(65, "risin"); }, "invalid edge string risin"},
        {"edge newline", [] { return gpio_set_edge(65, "both\n"); }, "invalid edge string both\n"},
    };
    // The files get contents because opening an empty file with truncation would leave the
    // snapshot unchanged.
    write_text(kRoot + "/gpio65/value", "1\n");
    write_text(kRoot + "/gpio65/edge", "none\n");
    const auto before = snapshot();
    const int fds = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), -1);
        auto recs = logged();
        ASSERT_EQ(recs.size(), 1u);
        // The facility trims trailing newlines from every message.
        std::string want = c.message;
        while (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(recs[0], (Expected{kError, want}));
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(lseek(h, 0, SEEK_CUR), 1) << "the handle was moved";
    }
    EXPECT_EQ(place, 0);
    gpio_close(h);
}

TEST_F(Gpio, OpenFailuresNameTheFile) {
    const std::string enoent = strerror(ENOENT);
    int32_t v = -7;
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string message;
    };
    const Case cases[] = {
        {"export", [] { return gpio_export(65); }, "open /sys/class/gpio/export failed " + enoent},
        {"unexport", [] { return gpio_unexport(65); }, "open /sys/class/gpio/unexport failed " + enoent},
        {"direction", [] { return gpio_set_direction(99, 1); },
         "open /sys/class/gpio/gpio99/direction failed " + enoent},
        {"edge", [] { return gpio_set_edge(99, "both"); }, "open /sys/class/gpio/gpio99/edge failed " + enoent},
        {"set value", [] { return gpio_set_value(99, 1); }, "open /sys/class/gpio/gpio99/value failed " + enoent},
        {"get value", [&] { return gpio_get_value(99, &v); }, "open /sys/class/gpio/gpio99/value failed " + enoent},
        {"open", [] { return gpio_open(99, 1); }, "open /sys/class/gpio/gpio99/value failed " + enoent},
    };
    // These two files exist in the fake tree, unlike gpio99, so they must be removed to make the
    // open fail.
    ASSERT_EQ(unlink((kRoot + "/export").c_str()), 0);
    ASSERT_EQ(unlink((kRoot + "/unexport").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), -1);
        EXPECT_EQ(logged(), (std::vector<Expected>{{kCrit, c.message}}));
    }
    EXPECT_EQ(v, -7);
    // Put back for the tests that follow in this process: SetUp empties the files it finds but
    // does not create missing ones.
    write_text(kRoot + "/export", "");
    write_text(kRoot + "/unexport", "");
}

// The kernel refuses a write with EBUSY, e.g. when the line is already
// exported. One-shot operations log the error and then the byte count -1;
// the handle write logs the error alone. The file is closed either way.
TEST_F(Gpio, RefusedWritesLogTheErrorAndFail) {
    const std::string busy = strerror(EBUSY);
    int32_t h = gpio_open(66, 1);
    ASSERT_GE(h, 0);
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::vector<Expected> records;
    };
    const Case cases[] = {
        {"export", [] { return gpio_export(65); },
         {{kCrit, "write (65) failed " + busy + " (16)"}, {kCrit, "write (65) failed only (-1) bytes written"}}},
        {"unexport", [] { return gpio_unexport(147); },
         {{kCrit, "write (147) failed " + busy + " (16)"}, {kCrit, "write (147) failed only (-1) bytes written"}}},
        {"direction", [] { return gpio_set_direction(65, 1); },
         {{kCrit, "write (out) failed " + busy + " (16)"}, {kCrit, "write (out) failed only (-1) bytes written"}}},
        {"edge", [] { return gpio_set_edge(65, "falling"); },
         {{kCrit, "write falling failed " + busy}, {kCrit, "write (falling) failed only (-1) bytes written"}}},
        {"value", [] { return gpio_set_value(65, 0); },
         {{kCrit, "write 0 failed " + busy}, {kCrit, "write (0) failed only (-1) bytes written"}}},
        {"handle", [&] { return gpio_write(h, 1); }, {{kCrit, "write (1) failed " + busy + " (16)"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One failure only. If an operation tried again after EBUSY, the second write would reach
        // the real file and succeed, and the -1 expected below would not come.
        g_write_seam.steps = {{-1, EBUSY}};
        EXPECT_EQ(c.op(), -1);
        EXPECT_EQ(logged(), c.records);
    }
    gpio_close(h);
}

TEST_F(Gpio, ShortWritesReportTheCount) {
    int32_t h = gpio_open(66, 1);
    ASSERT_GE(h, 0);
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        // Fewer bytes than text plus NUL. "65" needs 3, so 2 falls short by one; "1" needs 2, so 1
        // does. The 0 shows that writing nothing is a failure too.
        ssize_t count;
        std::string message;
    };
    const Case cases[] = {
        {"export", [] { return gpio_export(65); }, 2, "write (65) failed only (2) bytes written"},
        {"direction", [] { return gpio_set_direction(65, 0); }, 0, "write (in) failed only (0) bytes written"},
        {"value", [] { return gpio_set_value(65, 1); }, 1, "write (1) failed only (1) bytes written"},
        {"handle", [&] { return gpio_write(h, 0); }, 1, "write (0) failed only (1) bytes written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // As only one result is queued, an operation that went on to write the rest would reach
        // the real call and not return -1.
        g_write_seam.steps = {{c.count, 0}};
        EXPECT_EQ(c.op(), -1);
        EXPECT_EQ(logged(), (std::vector<Expected>{{kCrit, c.message}}));
    }
    gpio_close(h);
}

// Here the errors come from the kernel, not the seams. A pipe cannot seek, so both pipe cases stop
// at lseek(), before a read of the empty pipe could block. The file cases pass the seek and fail
// on the access mode.
TEST_F(Gpio, RealKernelErrorsOnAHandle) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int32_t ro = gpio_open(66, 0);
    // Opened directly, because the handles gpio_open() returns are readable in either direction.
    int wo = open((kRoot + "/gpio66/value").c_str(), O_WRONLY);
    ASSERT_GE(ro, 0);
    ASSERT_GE(wo, 0);
    int32_t v = -7;
    const std::string spipe = strerror(ESPIPE);
    const std::string badf = strerror(EBADF);
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string message;
    };
    const Case cases[] = {
        {"write pipe", [&] { return gpio_write(fds[1], 1); }, "lseek failed " + spipe},
        {"read pipe", [&] { return gpio_read(fds[0], &v); }, "lseek failed " + spipe},
        {"write read-only", [&] { return gpio_write(ro, 1); }, "write (1) failed " + badf + " (9)"},
        {"read write-only", [&] { return gpio_read(wo, &v); }, "read failed " + badf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(), -1);
        EXPECT_EQ(logged(), (std::vector<Expected>{{kCrit, c.message}}));
    }
    EXPECT_EQ(v, -7);
    gpio_close(ro);
    close(wo);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Gpio, InterruptedWritesAreRepeatedSilently) {
    int32_t h = gpio_open(147, 1);
    ASSERT_GE(h, 0);
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string file;
        std::string content;
    };
    const Case cases[] = {
        {"export", [] { return gpio_export(65); }, "/export", bytes("65", 3)},
        {"edge", [] { return gpio_set_edge(65, "rising"); }, "/gpio65/edge", bytes("rising", 7)},
        {"handle", [&] { return gpio_write(h, 1); }, "/gpio147/value", bytes("1", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The three interruptions use up the script and the fourth call is the real one, so the
        // file ends up with the full text.
        g_write_seam.steps = {{-1, EINTR}, {-1, EINTR}, {-1, EINTR}};
        // Counting is on only around the operation, so wrapped calls made by the checks that
        // follow are not included.
        g_write_seam.counting = true;
        g_write_seam.calls = 0;
        EXPECT_EQ(c.op(), 0);
        g_write_seam.counting = false;
        EXPECT_EQ(g_write_seam.calls, 4);
        EXPECT_EQ(read_text(kRoot + c.file), c.content);
        EXPECT_TRUE(logged().empty());
    }
    gpio_close(h);
}

TEST_F(Gpio, InterruptedReadsAreNotRepeated) {
    const std::string eintr = strerror(EINTR);
    int32_t h = gpio_open(65, 0);
    ASSERT_GE(h, 0);
    // With a valid level in the file a repeated read would succeed and store 1, so the -1 results
    // and the untouched -7 both show that no second read took place.
    write_text(kRoot + "/gpio65/value", "1\n");
    int32_t v = -7;
    struct Case {
        const char *what;
        std::function<int32_t()> op;
        std::string message;
    };
    const Case cases[] = {
        {"handle", [&] { return gpio_read(h, &v); }, "read failed " + eintr},
        {"one-shot", [&] { return gpio_get_value(65, &v); }, "read /sys/class/gpio/gpio65/value failed " + eintr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_read_seam.steps = {{-1, EINTR}};
        g_read_seam.counting = true;
        g_read_seam.calls = 0;
        EXPECT_EQ(c.op(), -1);
        g_read_seam.counting = false;
        EXPECT_EQ(g_read_seam.calls, 1);
        EXPECT_EQ(logged(), (std::vector<Expected>{{kCrit, c.message}}));
    }
    EXPECT_EQ(v, -7);
    gpio_close(h);
}

}  // namespace
