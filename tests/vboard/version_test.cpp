// The build's version, where a user or a technician reads it: the daemon's
// first record (debug level; the daemon takes no arguments) and each tool's
// --version.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <string>

#include "diag_version.h"
#include "fixture.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

TEST(Version, DaemonRecordsItAtStartUp) {
    Vboard board;
    ASSERT_TRUE(vboard_start(&board)) << board.error;
    const std::string record = std::string("diag ") + DIAG_VERSION + " starting";
    EXPECT_TRUE(vboard_wait_log(&board, record, 20000)) << "no record '" << record << "'";
    const auto log = vboard_log(&board);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().text.find(record), std::string::npos) << "first record: " << log.front().text;
    EXPECT_EQ(LOG_DEBUG, log.front().priority & LOG_PRIMASK);
    vboard_stop(&board);
}

TEST(Version, ToolsPrintIt) {
    for (const char *tool : {TOOL_SELFTEST, TOOL_CLIENT, TOOL_SERVER}) {
        std::string name = tool;
        name = name.substr(name.rfind('/') + 1);
        EXPECT_EQ(name + " " + DIAG_VERSION + "\n", run(std::string(tool) + " --version")) << tool;
    }
}

}  // namespace
