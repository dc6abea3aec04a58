// `vboard run --lines`: one line per change a person would notice, nothing
// for rewrites of the same value or for counters that move on every pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "pattern.h"
#include "proto.h"

extern char **environ;

namespace {

class LinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sock = "/tmp/vboard-lines-" + std::to_string(getpid()) + ".sock";
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<std::string> args = {VBOARD_BINARY, "run", "--lines", "--sock", sock, "--daemon", VBOARD_DAEMON};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, VBOARD_BINARY, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }

    // Reads the board's lines until one contains `needle` (or, with an empty
    // needle, for the whole time); returns every line read meanwhile.
    std::vector<std::string> read_until(const std::string &needle, int timeout_ms, bool *found = nullptr) {
        std::vector<std::string> got;
        int64_t end = vb::mono_ns() + int64_t(timeout_ms) * 1000000;
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                got.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                if (!needle.empty() && got.back().find(needle) != std::string::npos) {
                    if (found) *found = true;
                    return got;
                }
            }
            int64_t left = (end - vb::mono_ns()) / 1000000;
            if (left <= 0) break;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char b[4096];
            ssize_t n = read(out, b, sizeof b);
            if (n <= 0) break;
            buf.append(b, size_t(n));
        }
        if (found) *found = false;
        return got;
    }
    void cmd(const std::string &c) {
        std::istringstream in(c);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        std::string text;
        ASSERT_TRUE(vb::proto_request(sock, words, &text)) << c << ": " << text;
    }

    std::string sock;
    pid_t pid = -1;
    int out = -1;
    std::string buf;
};

// The text after the time stamp.
std::string body(const std::string &line) {
    size_t sp = line.find_first_not_of(' ');
    sp = line.find(' ', sp);
    return sp == std::string::npos ? line : line.substr(sp + 1);
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &l : v) s += l + "\n";
    return s;
}

TEST_F(LinesTest, PrintsChangesOnlyAndNamesABlinkCodeInsteadOfItsFlashes) {
    // Wi-Fi indications start five seconds in: the bar then shows level 5.
    bool found;
    std::vector<std::string> start = read_until("BAR level 5", 15000, &found);
    ASSERT_TRUE(found) << joined(start);

    // A quiet board: the daemon keeps writing the LEDs and asking the `as`
    // service, and none of that is a change.
    std::vector<std::string> quiet = read_until("", 3000);
    EXPECT_TRUE(quiet.empty()) << joined(quiet);

    // An input: one inputs line, then the LED.
    cmd("usb plug 1");
    std::vector<std::string> usb = read_until("USB1 on", 5000, &found);
    ASSERT_TRUE(found) << joined(usb);
    int inputs_lines = 0;
    for (const std::string &l : usb) inputs_lines += body(l).rfind("inputs:", 0) == 0;
    EXPECT_EQ(inputs_lines, 1) << joined(usb);

    // A fault: the status LED's flashes show until the code is named, then
    // the code stands for them until it ends.
    cmd("eth cable pull");
    std::vector<std::string> fault = read_until("STATUS pattern 1", 15000, &found);
    ASSERT_TRUE(found) << joined(fault);
    std::vector<std::string> during = read_until("", 7000);
    for (const std::string &l : during) EXPECT_EQ(body(l).rfind("STATUS", 0), std::string::npos) << l;
    cmd("eth cable plug");
    std::vector<std::string> end = read_until("STATUS pattern 1 ended, off", 15000, &found);
    ASSERT_TRUE(found) << joined(end);

    // No LED line repeats the state the LED already showed.
    std::map<std::string, std::string> last;
    std::vector<std::string> all = start;
    for (auto *part : {&quiet, &usb, &fault, &during, &end}) all.insert(all.end(), part->begin(), part->end());
    for (const std::string &l : all) {
        std::string b = body(l);
        std::string led = b.substr(0, b.find(' '));
        bool led_line = false;
        for (const char *name : vb::kLedNames) led_line |= led == name;
        if (!led_line || b.find("pattern") != std::string::npos) continue;
        EXPECT_NE(last[led], b) << "repeated: " << l;
        last[led] = b;
    }

    // The counters the line mode leaves out are still kept for `ctl state`.
    std::string state;
    ASSERT_TRUE(vb::proto_request(sock, {"state"}, &state));
    EXPECT_NE(state.find("queries="), std::string::npos);
    EXPECT_EQ(state.find("queries=0 "), std::string::npos) << state;
}

}  // namespace
