// The log facility's stream output, read back from the file, standard output
// or standard error it was written to.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_tlog.h"
#include "sandbox.h"
#include "tlog_sink.h"

namespace {

// A final newline adds no empty element and empty text gives an empty vector, so the size of the
// result is the number of records written.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

// "Mon dd hh:mm:ss " followed by the facility's text.
TlogText parse_stream_line(const std::string &l) {
    // The day must have two digits, so the stamp with its closing blank is 3+1+2+1+8+1 = 16
    // characters, the offset at which the facility's text is cut out below.
    static const std::regex stamp("^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    // A line without the stamp yields a record with ok false and an empty message, so a test
    // expecting an empty message has to check ok as well.
    if (!std::regex_search(l, stamp)) return {};
    return parse_tlog_text(l.substr(16));
}

// Whether this process holds a descriptor open on `path`.
bool fd_open_on(const std::string &path) {
    char want[PATH_MAX];
    // The links in /proc/self/fd show resolved paths, so the wanted path is resolved the same way
    // before comparing. A path that no longer exists counts as not open.
    if (realpath(path.c_str(), want) == nullptr) return false;
    DIR *d = opendir("/proc/self/fd");
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte is kept back for it. The entries "." and ".."
        // are not links, fail here and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        found = found || std::string(target) == want;
    }
    closedir(d);
    return found;
}

// Each test starts with the stream output on, towards a fresh file.
class TlogStream : public ::testing::Test {
protected:
    // temp_path has already created the file empty, so whatever a test finds in it came through
    // the facility or from the test itself.
    void SetUp() override {
        path = temp_path("stream");
        tlog_set_stream(path.c_str());
        tlog_set_outputs(TLOG_TO_STREAM);
    }
    // Stream and output choice belong to the process, not to the fixture, so they are put back
    // here or the next test would inherit them.
    void TearDown() override {
        tlog_close_stream();
        tlog_set_outputs(TLOG_TO_SYSLOG);
        unlink(path.c_str());
    }
    // Reads the file anew on each call, mostly while the facility still has it open, so a record
    // must have reached the file by the time the logging call returns.
    std::vector<std::string> lines() const { return lines_of(read_text(path)); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no line
    // at all it returns a record whose ok is false.
    TlogText only_record() const {
        auto ls = lines();
        EXPECT_EQ(ls.size(), 1u) << read_text(path);
        return ls.empty() ? TlogText{} : parse_stream_line(ls[0]);
    }
    std::string path;
};

TEST_F(TlogStream, LineHasStampIdsNameFieldLineFieldAndMessage) {
    tlog_print("diag/diag_led.cpp", 7, TLOG_FACILITY_USER, TLOG_ERROR, "led_start() %s %d", "bad", 9);
    std::string raw = read_text(path);
    ASSERT_FALSE(raw.empty());
    // Checked on the raw text, since splitting into lines would hide a missing final newline.
    EXPECT_EQ(raw.back(), '\n');
    TlogText r = only_record();
    ASSERT_TRUE(r.ok) << raw;
    EXPECT_EQ(r.pid, getpid());
    EXPECT_EQ(r.tid, static_cast<int>(syscall(SYS_gettid)));
    // "diag_led.cpp" has 12 characters, so three blanks go in front, while the line number is
    // padded behind. With the blank after the ids, the raw text below has four blanks before the
    // name.
    EXPECT_EQ(r.field, "   diag_led.cpp");
    EXPECT_EQ(r.line_field, "7   ");
    EXPECT_EQ(r.message, "led_start() bad 9");
    // The exact tail, blanks included.
    EXPECT_NE(raw.find(" " + std::to_string(getpid()) + "." + std::to_string(r.tid) +
                       "    diag_led.cpp:7    led_start() bad 9\n"),
              std::string::npos)
        << raw;
}

TEST_F(TlogStream, ShownNameIsBaseNameCutToItsLast15Characters) {
    struct Case {
        const char *file;
        const char *field;
    };
    // The field is right-aligned in 15 columns. A trailing slash is ignored, so "/abs/dir/" shows
    // "dir", and a null file name shows a question mark.
    static constexpr Case cases[] = {
        {"arch/linux/gpio_libs.cpp", "  gpio_libs.cpp"},
        {"tenchars.c", "     tenchars.c"},
        {"a/b/nineteen_chars_xy.c", "teen_chars_xy.c"},   // base name of 19 loses 4
        {"exactly_15chars", "exactly_15chars"},
        {"/abs/dir/", "            dir"},
        {"no_slash_but_very_long_name.cpp", "y_long_name.cpp"},
        {nullptr, "              ?"},
    };
    for (const Case &c : cases) {
        tlog_write(c.file, 1, TLOG_FACILITY_USER, TLOG_INFO, "x");
    }
    auto ls = lines();
    ASSERT_EQ(ls.size(), std::size(cases));
    for (std::size_t i = 0; i < ls.size(); ++i) {
        TlogText r = parse_stream_line(ls[i]);
        std::string want = cases[i].field;
        // Fills an expected field up to 15 columns and adds nothing to one already that wide. An
        // entry must not be longer: the unsigned subtraction would wrap to a huge count.
        want.insert(0, 15 - want.size(), ' ');
        EXPECT_EQ(r.field, want) << (cases[i].file ? cases[i].file : "(null)");
    }
}

TEST_F(TlogStream, MessageIsCutAndLosesTrailingNewlines) {
    std::string long300(300, 'm');
    // The distinct first letter shows which end survives: the expected text is the first 199
    // characters, unlike the file name, which keeps its last ones.
    long300[0] = 'A';
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {long300, long300.substr(0, 199)},
        {"two newlines\n\n", "two newlines"},
        {"\n", ""},
        {std::string(198, 'n') + "\n\n\n", std::string(198, 'n')},  // cut first, then trimmed
    };
    for (const Case &c : cases) tlog_print("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "%s", c.in.c_str());
    auto ls = lines();
    // Also proves the trimming: a newline left at the end of a message would add a line and break
    // the match between lines and cases.
    ASSERT_EQ(ls.size(), std::size(cases));
    for (std::size_t i = 0; i < ls.size(); ++i) {
        TlogText r = parse_stream_line(ls[i]);
        // The case holding just a newline expects an empty message, which a failed parse would
        // give too, so ok is checked separately.
        EXPECT_TRUE(r.ok) << ls[i];
        EXPECT_EQ(r.message, cases[i].out) << "case " << i;
    }
}

TEST_F(TlogStream, WriteTakesTextLiterallyAndAbsentTextHasADescription) {
    // tlog_write has no format arguments, so even the doubled percent sign must come out
    // unchanged.
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "100%s %d%%");
    tlog_write("t.c", 2, TLOG_FACILITY_USER, TLOG_INFO, nullptr);
    tlog_write("t.c", 3, TLOG_FACILITY_USER, TLOG_INFO, std::string(400, 'w').c_str());
    const char *no_format = nullptr;
    tlog_print("t.c", 4, TLOG_FACILITY_USER, TLOG_INFO, no_format);
    auto ls = lines();
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(parse_stream_line(ls[3]).message, "(no description)");
    EXPECT_EQ(parse_stream_line(ls[0]).message, "100%s %d%%");
    EXPECT_EQ(parse_stream_line(ls[1]).message, "(no description)");
    EXPECT_EQ(parse_stream_line(ls[2]).message, std::string(199, 'w'));
}

TEST_F(TlogStream, LineNumbersWiderThanFourColumnsAreNotCut) {
    tlog_write("t.c", 123456, TLOG_FACILITY_USER, TLOG_INFO, "wide");
    tlog_write("t.c", -3, TLOG_FACILITY_USER, TLOG_INFO, "negative");
    auto ls = lines();
    ASSERT_EQ(ls.size(), 2u);
    // "t.c" takes 12 blanks of padding. Six digits overflow the four columns and are followed by
    // one blank; "-3" gets two blanks of padding plus that separator, hence three.
    EXPECT_NE(ls[0].find("            t.c:123456 wide"), std::string::npos) << ls[0];
    EXPECT_NE(ls[1].find("            t.c:-3   negative"), std::string::npos) << ls[1];
}

TEST_F(TlogStream, EachThreadShowsItsOwnKernelThreadId) {
    int worker_tid = 0;
    std::thread t([&] {
        worker_tid = static_cast<int>(syscall(SYS_gettid));
        tlog_print("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "from worker");
    });
    // Joining first makes worker_tid readable here without a race and fixes the order of the
    // lines: the worker's record, then the main thread's.
    t.join();
    tlog_print("t.c", 2, TLOG_FACILITY_USER, TLOG_INFO, "from main");
    auto ls = lines();
    ASSERT_EQ(ls.size(), 2u);
    TlogText w = parse_stream_line(ls[0]);
    TlogText m = parse_stream_line(ls[1]);
    EXPECT_EQ(w.tid, worker_tid);
    EXPECT_EQ(m.tid, static_cast<int>(syscall(SYS_gettid)));
    EXPECT_NE(w.tid, m.tid);
    EXPECT_EQ(w.pid, m.pid);
}

TEST_F(TlogStream, OutputBitsBeyondTheTwoKnownAreDropped) {
    // Sets every bit except the two known ones, so no output is left on and the record must not
    // reach the file.
    tlog_set_outputs(~static_cast<uint32_t>(TLOG_TO_SYSLOG | TLOG_TO_STREAM));
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "nowhere");
    tlog_set_outputs(0xFFFFFFFEu);  // stream only
    tlog_write("t.c", 2, TLOG_FACILITY_USER, TLOG_INFO, "stream");
    auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(parse_stream_line(ls[0]).message, "stream");
}

TEST_F(TlogStream, FileIsAppendedToNotTruncated) {
    // The fixture already opened the file, so it is closed, given a line and opened again. A
    // truncating open would lose that line.
    tlog_close_stream();
    write_text(path, "earlier line\n");
    tlog_set_stream(path.c_str());
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "later");
    auto ls = lines();
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0], "earlier line");
    EXPECT_EQ(parse_stream_line(ls[1]).message, "later");
    // The open log file is not handed on to programs the process starts.
    int found = 0;
    // Unused descriptor numbers make readlink fail and are passed over. The length it returns
    // bounds the string, as the buffer is not terminated.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Zero would mean the close-on-exec check above never ran; two would mean the fixture's first
    // descriptor was left open.
    EXPECT_EQ(found, 1);
}

TEST_F(TlogStream, NamesBeginningWithStdoutOrStderrSelectTheStandardStreams) {
    struct Case {
        const char *name;
        int fd;
    };
    static constexpr Case cases[] = {
        {"stdout", 1}, {"stdout.log", 1}, {"stderr", 2}, {"stderrfile", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a file of that name left in the working directory by an earlier run, which would
        // make the stat check below fail wrongly.
        unlink(c.name);
        // Lives for one round of the loop, so the descriptor is restored only after the checks
        // that the facility left it open.
        FdRedirect redirect(c.fd);
        tlog_set_stream(c.name);
        tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, c.name);
        auto ls = lines_of(redirect.text());
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_EQ(parse_stream_line(ls[0]).message, c.name);
        struct stat st;
        EXPECT_NE(stat(c.name, &st), 0) << "a file was created";
        tlog_close_stream();  // must leave the standard stream open
        EXPECT_NE(fcntl(c.fd, F_GETFD), -1);
    }
    // Choosing a standard stream moved the output away from the fixture's file, so nothing may
    // have been written there.
    EXPECT_EQ(read_text(path), "");
}

TEST_F(TlogStream, ChoosingAnotherStreamClosesOnlyFilesTheFacilityOpened) {
    std::string second = temp_path("second");
    // Without this, the later check that the file was closed could pass although it had never been
    // open.
    ASSERT_TRUE(fd_open_on(path));

    tlog_set_stream("stderr");
    EXPECT_FALSE(fd_open_on(path));
    EXPECT_NE(fcntl(2, F_GETFD), -1);

    tlog_set_stream(second.c_str());
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    EXPECT_TRUE(fd_open_on(second));
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "to second");

    tlog_close_stream();
    EXPECT_FALSE(fd_open_on(second));
    // The stream output bit is still set here; with the stream closed the record is dropped, so
    // the second file keeps its single line.
    tlog_write("t.c", 2, TLOG_FACILITY_USER, TLOG_INFO, "after close");

    auto ls = lines_of(read_text(second));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(parse_stream_line(ls[0]).message, "to second");
    EXPECT_EQ(read_text(path), "");
    unlink(second.c_str());
}

TEST_F(TlogStream, UnopenableFileLeavesNoStreamAndAbsentNameChangesNothing) {
    // A null name keeps the current stream, whereas a name that cannot be opened still closes the
    // old one, so the next record goes nowhere.
    tlog_set_stream(nullptr);
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "still here");
    tlog_set_stream("/nonexistent-dir/x/log");
    EXPECT_FALSE(fd_open_on(path));
    tlog_write("t.c", 2, TLOG_FACILITY_USER, TLOG_INFO, "lost");
    auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(parse_stream_line(ls[0]).message, "still here");
}

TEST(TlogStreamUnset, StreamBitWithoutAStreamWritesNothing) {
    // Both standard streams are captured so that a fallback to either of them would show up as
    // text.
    FdRedirect out(1);
    FdRedirect err(2);
    tlog_close_stream();
    tlog_set_outputs(TLOG_TO_STREAM);
    tlog_write("t.c", 1, TLOG_FACILITY_USER, TLOG_INFO, "nowhere");
    tlog_set_outputs(TLOG_TO_SYSLOG);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

}  // namespace
