// The log facility's system-logger output, as a syslog socket at /dev/log
// receives it. The logger is never opened here (tlog_open has its own
// program), so these records use glibc's defaults for identity and mask.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "native_tlog.h"
#include "sandbox.h"
#include "tlog_sink.h"

namespace {

// Mount namespaces can only be entered while the process has one thread.
const bool g_sandboxed = sandbox_enter();

// Shared by all tests here, since the logger connection lasts as long as the process. start()
// returns at once when the socket exists, so each SetUp may call it.
SyslogSink g_sink;

class TlogSyslog : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test logs without the
        // private socket.
        if (!g_sandboxed || !g_sink.start()) GTEST_SKIP() << "no private mount namespace";
        // Empties both the socket queue and the collected records, so leftovers of a failed test
        // are not counted in the next one.
        g_sink.take();
        tlog_set_outputs(TLOG_TO_SYSLOG);
    }
    // Reads just what is queued on the socket; records already moved aside by collect() are not
    // seen. With none queued it returns a record whose pri is -1.
    SyslogRecord only_record() {
        auto rs = g_sink.drain();
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? SyslogRecord{} : rs[0];
    }
};

TEST_F(TlogSyslog, DefaultSettingsSendAnErrorToTheLoggerOnly) {
    FdRedirect out(1);
    FdRedirect err(2);
    tlog_print("arch/linux/some_module.cpp", 42, TLOG_FACILITY_USER, TLOG_ERROR, "open %s failed %s",
               "/dev/x", "No such file");
    SyslogRecord r = only_record();
    // The facility sits above the three priority bits: 1 * 8 + 3 = 11.
    EXPECT_EQ(r.pri, 11);  // user facility, priority 3
    // With no identity set, glibc tags records with the program's short name.
    EXPECT_EQ(r.ident, program_invocation_short_name);
    ASSERT_TRUE(r.rec.ok) << r.text;
    EXPECT_EQ(r.rec.pid, getpid());
    EXPECT_EQ(r.rec.tid, static_cast<int>(syscall(SYS_gettid)));
    EXPECT_EQ(r.rec.field, "some_module.cpp");
    EXPECT_EQ(r.rec.line_field, "42  ");
    EXPECT_EQ(r.rec.message, "open /dev/x failed No such file");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(TlogSyslog, RecordTextIsCutAndTrimmedAsOnTheStream) {
    tlog_print("dir/nineteen_chars_xy.c", 7, TLOG_FACILITY_USER, TLOG_DEBUG, "%s",
               std::string(300, 'z').c_str());
    tlog_write("tenchars.c", 8, TLOG_FACILITY_USER, TLOG_DEBUG, "bye\n\n");
    // Two records fit the socket's queue, so they can be read together without collecting after
    // each call.
    auto rs = g_sink.drain();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].rec.field, "teen_chars_xy.c");
    EXPECT_EQ(rs[0].rec.message, std::string(199, 'z'));
    EXPECT_EQ(rs[0].rec.line_field, "7   ");
    EXPECT_EQ(rs[1].rec.field, "     tenchars.c");
    EXPECT_EQ(rs[1].rec.message, "bye");
}

TEST_F(TlogSyslog, LevelBecomesPriority) {
    struct Case {
        int32_t level;
        int priority;
    };
    // Levels 1 to 8 map to the level minus one, so 6 gives 5. Values outside that range, such as
    // 0, 9 or -1, become 7, the least urgent priority.
    static constexpr Case cases[] = {
        {1, 0}, {2, 1}, {TLOG_CRIT, 2}, {TLOG_ERROR, 3}, {TLOG_WARNING, 4}, {6, 5},
        {TLOG_INFO, 6}, {TLOG_DEBUG, 7}, {0, 7}, {9, 7}, {-1, 7}, {1000, 7},
    };
    for (const Case &c : cases) {
        tlog_write("t.c", c.level, TLOG_FACILITY_USER, c.level, "lvl");
        // Twelve cases exceed the default queue of ten datagrams. This thread is also the reader,
        // so a blocked send would never be released.
        g_sink.collect();
    }
    auto rs = g_sink.take();
    ASSERT_EQ(rs.size(), std::size(cases));
    for (std::size_t i = 0; i < rs.size(); ++i)
        EXPECT_EQ(rs[i].pri, (1 << 3) | cases[i].priority) << "level " << cases[i].level;
}

TEST_F(TlogSyslog, FacilityAbove22OrNegativeBecomes8) {
    struct Case {
        int32_t facility;
        int bits;
    };
    // The expected bits are the facility times 8: 22 is still accepted and gives 176, while 23 and
    // negative values are replaced by 8, giving 64.
    static constexpr Case cases[] = {
        {1, 8}, {16, 128}, {22, 176}, {23, 64}, {-1, 64}, {0x7fffffff, 64},
    };
    for (const Case &c : cases) {
        tlog_write("t.c", 1, c.facility, TLOG_ERROR, "fac");
        g_sink.collect();
    }
    auto rs = g_sink.take();
    ASSERT_EQ(rs.size(), std::size(cases));
    for (std::size_t i = 0; i < rs.size(); ++i)
        EXPECT_EQ(rs[i].pri, cases[i].bits | 3) << "facility " << cases[i].facility;
}

TEST_F(TlogSyslog, PrintLinePrefixChoosesTheLevel) {
    struct Case {
        const char *text;
        int priority;
        const char *message;
    };
    // The blank after the colon is part of the prefix: with it the prefix is removed and sets the
    // level, without it the text stays whole at priority 6. Percent signs are not interpreted.
    static constexpr Case cases[] = {
        {"ERROR: disk gone", 3, "disk gone"},
        {"WARNING: too warm", 4, "too warm"},
        {"ERROR:no blank", 6, "ERROR:no blank"},
        {"WARNING:", 6, "WARNING:"},
        {"error: lower case", 6, "error: lower case"},
        {"100% done %s %n", 6, "100% done %s %n"},
        {"ERROR: ", 3, ""},
    };
    for (const Case &c : cases) {
        tlog_print_line(c.text);
        g_sink.collect();
    }
    auto rs = g_sink.take();
    ASSERT_EQ(rs.size(), std::size(cases));
    for (std::size_t i = 0; i < rs.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(rs[i].pri, 8 | cases[i].priority);
        EXPECT_EQ(rs[i].rec.message, cases[i].message);
        // The caller passes no file or line, so the record names the facility's own source. The
        // line is only checked to be positive, as its value moves with edits there.
        EXPECT_EQ(rs[i].rec.name, "native_tlog");
        EXPECT_GT(rs[i].rec.line, 0);
    }
}

TEST_F(TlogSyslog, BothOutputsCarryTheSameRecord) {
    std::string path = temp_path("both");
    tlog_set_stream(path.c_str());
    tlog_set_outputs(TLOG_TO_SYSLOG | TLOG_TO_STREAM);
    // One call feeds both outputs, so ids, name, line and message must match to the last
    // character.
    tlog_write("x/both.c", 5, TLOG_FACILITY_USER, TLOG_WARNING, "twice");
    tlog_close_stream();
    tlog_set_outputs(TLOG_TO_SYSLOG);

    SyslogRecord r = only_record();
    EXPECT_EQ(r.pri, 8 | 4);
    std::string line = read_text(path);
    // Guards the substr below, which throws if the line is shorter than the 16-character stamp.
    ASSERT_GT(line.size(), 16u);
    // The stream line is the logger's text behind a time stamp.
    EXPECT_EQ(line.substr(16), r.text + "\n");
    unlink(path.c_str());
}

}  // namespace
