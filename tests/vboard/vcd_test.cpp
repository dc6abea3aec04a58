// The board's waveform dumps read back by a waveform tool nobody here wrote
// (sigrok-cli): the transitions it reports, and the I2C transfers its
// decoder finds on the bus lines, are the board's own record.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"
#include "proto.h"

// Starts a board process that writes a dump of its whole run, drives it with commands, and
// compares what sigrok-cli extracts from the dumps with the timeline and I2C log fetched from the
// board. For levels, both sides are reduced to a Changes list per wire, in microseconds from the
// dump's start, so check can use plain equality. The start time written in the dump ties its time
// scale to the board's monotonic stamps. The record has to be fetched while the board still runs,
// and whatever the dump holds beyond that moment is cut off before comparing.
extern char **environ;

namespace {

// Returns the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so a failing tool shows up as missing data in the comparisons.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using Changes = std::vector<std::pair<int64_t, int>>;   // (µs, level), #0 first

// The transitions of every signal as sigrok-cli reads the dump.
std::map<std::string, Changes> sigrok_changes(const std::string &vcd) {
    // sigrok-cli parses the dump and writes its own VCD, whose identifiers need not match the
    // board's. Signals are therefore found by the names in its $var lines.
    std::string text = run("sigrok-cli -I vcd -i " + vcd + " -O vcd 2>&1");
    std::map<std::string, std::string> names;   // sigrok's identifier -> name
    std::map<std::string, Changes> out;
    std::istringstream in(text);
    std::string w;
    int64_t t = 0;
    // Splitting at white space is enough because a one-bit change is a single token: if ! stands
    // for usb1, the tokens #2500 and 1! add (2500, 1) to usb1. The stamps are used unscaled, so
    // they have to be in microseconds.
    while (in >> w) {
        if (w == "$var") {
            std::string kind, width, id, name;
            in >> kind >> width >> id >> name;
            names[id] = name;
        } else if (w[0] == '#') {
            t = std::stoll(w.substr(1));
        } else if ((w[0] == '0' || w[0] == '1') && names.count(w.substr(1))) {
            out[names[w.substr(1)]].push_back({t, w[0] - '0'});
        }
    }
    return out;
}

// What the board recorded for one wire: its level at `from_ns`, then each
// change up to `to_ns`, in µs from `from_ns`.
template <typename Level>
Changes expected(const std::vector<vb::LedEvent> &tl, int led, int64_t from_ns, int64_t to_ns, int initial,
                 Level level) {
    // Events before the start only overwrite the first entry, which ends up as the level in force
    // when the dump begins; this needs the timeline in time order. Later events count only when
    // the level differs, since a bar event may change other bits than the one asked for. With
    // from_ns 5000000, a change at 7500900 lands at 2500 µs.
    Changes c = {{0, initial}};
    for (const vb::LedEvent &e : tl) {
        if (e.led != led || e.t_ns > to_ns) continue;
        int v = level(e);
        if (e.t_ns < from_ns) c[0].second = v;
        else if (v != c.back().second) c.push_back({(e.t_ns - from_ns) / 1000, v});
    }
    return c;
}

Changes upto(const Changes &c, int64_t end_us) {
    Changes out;
    for (auto &p : c)
        if (p.first <= end_us) out.push_back(p);
    return out;
}

// Nanoseconds on the clock of vb::mono_ns, or -1 without the phrase, which check turns into a
// failure. The 15 is the length of the phrase including its last space.
int64_t dump_start(const std::string &vcd) {
    std::string text = read_file(vcd);
    size_t at = text.find("monotonic time ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 15));
}

class VcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::string(TEST_WORK_DIR) + "/vcd-" + std::to_string(getpid());
        ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
        board.sock = "/tmp/vboard-vcd-" + std::to_string(getpid()) + ".sock";
        std::vector<std::string> args = {VBOARD_BINARY, "run", "--quiet", "--sock", board.sock,
                                         "--daemon", VBOARD_DAEMON, "--vcd", dir + "/run.vcd"};
        // argv points into the strings of args, so args must stay unchanged until posix_spawn has
        // returned.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, VBOARD_BINARY, nullptr, nullptr, argv.data(), environ), 0);
        board.pid = pid;
        bool up = false;
        // Up to 3000 tries with 10 ms pauses give the board about 30 s to open its socket and have
        // the daemon running.
        for (int i = 0; i < 3000 && !up; ++i) {
            up = vb::proto_request(board.sock, {"daemon", "status"}, nullptr);
            if (!up) usleep(10000);
        }
        ASSERT_TRUE(up) << "the board did not answer";
    }
    void TearDown() override {
        // The first test has already stopped the board when it gets here; this call covers the
        // other test and early exits from failed assertions.
        vboard_stop(&board);
        if (!HasFailure()) (void)!system(("rm -rf " + dir).c_str());   // kept to look at otherwise
    }

    void cmd(const std::string &c, int64_t *at_ns = nullptr) {
        // Stamped before the command is sent, so the time is a lower bound for the command's
        // effect.
        if (at_ns) *at_ns = vb::mono_ns();
        ASSERT_TRUE(vboard_cmd(&board, c)) << board.error;
    }

    // Checks a dump against the board's record up to `record_ns`, when the
    // record was fetched.
    void check(const std::string &vcd, int64_t record_ns, const std::vector<vb::LedEvent> &tl,
               const std::vector<VboardI2c> &i2c) {
        int64_t from = dump_start(vcd);
        ASSERT_GT(from, 0) << "no start time in " << vcd;
        int64_t end_us = (record_ns - from) / 1000;
        std::map<std::string, Changes> seen = sigrok_changes(vcd);
        // The position in this list is the led number of the timeline, so eth is 0 and status is
        // 3.
        static constexpr const char *kLeds[] = {"eth", "usb1", "usb2", "status"};
        for (int led = 0; led < 4; ++led) {
            Changes want = expected(tl, led, from, record_ns, 0, [](const vb::LedEvent &e) { return e.on; });
            // A signal sigrok did not report becomes an empty list here, which cannot equal want,
            // because want has at least its entry at 0.
            EXPECT_EQ(upto(seen[kLeds[led]], end_us), want) << kLeds[led] << " in " << vcd;
        }
        for (int bit = 0; bit < 8; ++bit) {
            // One bar event carries all eight bits in raw, so each bit is pulled out as a wire of
            // its own. These wires start at 1, the LEDs above at 0.
            Changes want = expected(tl, vb::kLedBar, from, record_ns, 1,
                                    [bit](const vb::LedEvent &e) { return (e.raw >> bit) & 1; });
            EXPECT_EQ(upto(seen["bar_p" + std::to_string(bit)], end_us), want) << "bar bit " << bit << " in " << vcd;
        }

        // sigrok's I2C decoder on the bus lines finds the transfers to the
        // bar's port the board served, byte for byte.
        std::string decoded = run("sigrok-cli -I vcd -i " + vcd +
                                  " -P i2c:scl=i2c_scl:sda=i2c_sda -A i2c=address-read:address-write:data-read:data-write");
        std::vector<std::string> got;
        std::istringstream in(decoded);
        for (std::string line; std::getline(in, line);) {
            // Drops the decoder's prefix: "i2c-1: Data write: 3F" becomes "Data write: 3F". Lines
            // of other kinds are left out.
            size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            std::string a = line.substr(colon + 2);
            if (a.rfind("Address ", 0) == 0 || a.rfind("Data ", 0) == 0) got.push_back(a);
        }
        std::vector<std::string> want;
        auto hex = [](int v) {
            char b[8];
            snprintf(b, sizeof b, "%02X", v & 0xff);
            return std::string(b);
        };
        for (const VboardI2c &r : i2c) {
            if (r.addr != 0x58 || r.t_ns < from || r.t_ns > record_ns) continue;
            ASSERT_EQ(r.error, 0);
            // A plain byte transfer has no register number: a written byte travels in command, a
            // read one in data.
            if (r.size == I2C_SMBUS_BYTE) {
                want.push_back(std::string("Address ") + (r.read ? "read" : "write") + ": 58");
                want.push_back(std::string("Data ") + (r.read ? "read: " + hex(r.data) : "write: " + hex(r.command)));
            } else if (r.size == I2C_SMBUS_BYTE_DATA) {
                // The command byte goes out first, and a read then addresses the chip again.
                // Writing 3F to command 01 gives "Address write: 58", "Data write: 01", "Data
                // write: 3F"; a read gives four lines.
                want.push_back("Address write: 58");
                want.push_back("Data write: " + hex(r.command));
                if (r.read) want.push_back("Address read: 58");
                want.push_back(std::string("Data ") + (r.read ? "read: " : "write: ") + hex(r.data));
            }
        }
        ASSERT_GE(got.size(), want.size()) << decoded;
        got.resize(want.size());   // transfers after the record was fetched
        EXPECT_EQ(got, want);
        EXPECT_GT(want.size(), 20u) << "too few transfers to tell anything";
    }

    Vboard board;
    std::string dir;
};

TEST_F(VcdTest, AWindowAndAWholeRunReadBackAsTheBoardRecordedThem) {
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 20000)) << board.error;
    cmd("usb plug 2");
    cmd("wps fail 4");    // the bar blinks: many writes to its port
    ASSERT_TRUE(vboard_wait_pattern(&board, vb::kLedBar, 7, 20000)) << board.error;
    int64_t cut_at;
    cmd("power terminal 0", &cut_at);
    cmd("power barrel 0");
    ASSERT_TRUE(vboard_wait_pattern(&board, 3, 5, 20000)) << board.error;   // under-voltage

    std::string window;
    ASSERT_TRUE(vboard_cmd(&board, "vcd 12", &window)) << board.error;
    std::ofstream(dir + "/window.vcd") << window;
    // Taken before the timeline and the I2C log are fetched, so both cover everything up to this
    // moment.
    int64_t record_ns = vb::mono_ns();
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    std::vector<VboardI2c> i2c = vboard_i2c_log(&board);
    vboard_stop(&board);

    for (const char *name : {"/window.vcd", "/run.vcd"}) {
        SCOPED_TRACE(name);
        std::string vcd = dir + name;
        check(vcd, record_ns, tl, i2c);
        // The power inputs fell once each, when they were cut.
        int64_t from = dump_start(vcd);
        std::map<std::string, Changes> seen = sigrok_changes(vcd);
        for (const char *input : {"power_terminal", "power_barrel"}) {
            const Changes &c = seen[input];
            // The starting level and one fall make two entries; a second change or a missed cut
            // would alter the count.
            ASSERT_EQ(c.size(), 2u) << input;
            EXPECT_EQ(c[0], std::make_pair(int64_t(0), 1));
            EXPECT_EQ(c[1].second, 0);
            EXPECT_GE(c[1].first, (cut_at - from) / 1000) << input;
            EXPECT_LE(c[1].first, (record_ns - from) / 1000) << input;
        }
    }
    // The whole run starts before the daemon's first write.
    std::map<std::string, Changes> run_changes = sigrok_changes(dir + "/run.vcd");
    // Three entries are the starting level and at least two changes, one on and one off.
    EXPECT_GE(run_changes["usb1"].size(), 3u) << "the daemon's start-up blink of USB1 is missing";
}

TEST_F(VcdTest, RefusesAWindowThatIsNotASpanOfSeconds) {
    // Missing, zero, negative, non-numeric and surplus arguments. The usage text shows that the
    // argument was refused, not that the request failed for another reason.
    for (const char *c : {"vcd", "vcd 0", "vcd -3", "vcd soon", "vcd 10 20"}) {
        std::string out;
        EXPECT_FALSE(vboard_cmd(&board, c, &out)) << c;
        EXPECT_NE(board.error.find("usage: vcd SECONDS"), std::string::npos) << board.error;
    }
}

}  // namespace
