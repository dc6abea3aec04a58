// Opening the system logger and its priority mask. Both are once-per-process
// changes, so they live in a program of their own and in one test.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "native_tlog.h"
#include "sandbox.h"
#include "tlog_sink.h"

namespace {

const bool g_sandboxed = sandbox_enter();

std::vector<int> priorities_of(const std::vector<SyslogRecord> &rs) {
    std::vector<int> out;
    for (const auto &r : rs) out.push_back(r.pri & 7);
    return out;
}

// Logs one record at each level 1..8 and returns what the logger got.
std::vector<SyslogRecord> log_every_level(SyslogSink &sink) {
    for (int32_t level = 1; level <= 8; ++level) {
        tlog_write("open.c", level, TLOG_FACILITY_USER, level, "lvl");
        sink.collect();
    }
    return sink.take();
}

TEST(TlogOpen, MaskWaitsForOpenAndOpenHappensOnce) {
    SyslogSink sink;
    if (!g_sandboxed || !sink.start()) GTEST_SKIP() << "no private mount namespace";
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};

    // The default open, in a child so that this process stays unopened: no
    // identity is handed over, so the tag is empty.
    EXPECT_EXIT(
        {
            tlog_open_default();
            tlog_write("open.c", 1, TLOG_FACILITY_USER, TLOG_ERROR, "child");
            auto rs = sink.drain();
            std::_Exit(rs.size() == 1 && rs[0].ident.empty() && rs[0].pri == 11 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    std::string path = temp_path("open");
    tlog_set_stream(path.c_str());
    tlog_set_outputs(TLOG_TO_SYSLOG | TLOG_TO_STREAM);

    // Before tlog_open the mask is only remembered.
    tlog_set_max_priority(3);
    EXPECT_EQ(priorities_of(log_every_level(sink)), all);

    const std::string ident40(40, 'i');
    tlog_open(ident40.c_str());
    auto rs = log_every_level(sink);
    EXPECT_EQ(priorities_of(rs), (std::vector<int>{0, 1, 2, 3}));
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].ident, ident40.substr(0, 31));

    // A second open changes neither the identity nor the mask.
    tlog_open("second");
    tlog_set_outputs(TLOG_TO_SYSLOG);
    tlog_write("open.c", 1, TLOG_FACILITY_USER, 1, "again");
    tlog_write("open.c", 5, TLOG_FACILITY_USER, 5, "dropped");
    rs = sink.drain();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].ident, ident40.substr(0, 31));

    // Once open, a new mask applies at once; out-of-range priorities are
    // ignored rather than shifted into a nonsense mask.
    tlog_set_max_priority(7);
    tlog_set_max_priority(8);
    tlog_set_max_priority(-1);
    EXPECT_EQ(priorities_of(log_every_level(sink)), all);
    tlog_set_max_priority(0);
    EXPECT_EQ(priorities_of(log_every_level(sink)), (std::vector<int>{0}));

    // The stream took every record of the two rounds it was on for.
    tlog_close_stream();
    std::string text = read_text(path);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 16u);
    unlink(path.c_str());
}

}  // namespace
