// The daemon on the board: a stick, its removal and the Ethernet cable show
// on their LEDs as soon as the kernel reports them, not at the next pass;
// storms of events neither multiply the daemon's shell runs nor hold up its
// passes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "scenario.h"

namespace scen {
namespace {

// A pass pauses one second; an event shown by the pass that follows it waits
// half of that on average. An early step takes milliseconds, so half a pause
// tells the two apart with a wide margin for a busy host.
constexpr int64_t kWithinPassNs = 500 * 1000000LL;

struct Stamp {
    int64_t t_ns;
    std::string kind;  // "usb 1 1", "link 0", ...
};

std::vector<Stamp> parse_stamps(const std::string &text) {
    std::vector<Stamp> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
}

// Receipt times of the kernel's events inside the board, for as long as the
// object lives.
class Stamper {
public:
    explicit Stamper(Vboard *b) : board_(b) {
        thread_ = std::thread([this] { vboard_exec(board_, {BOARD_EVENT_FLOOR, "stamp", "300"}, &out_); });
        ready_ = vboard_wait_log(board_, "board_event_floor stamp ready", 10000);
    }
    bool ready() const { return ready_; }
    std::vector<Stamp> finish() {
        vboard_cmd(board_, "usb burst 1");
        thread_.join();
        return parse_stamps(out_);
    }

private:
    Vboard *board_;
    std::thread thread_;
    std::string out_;
    bool ready_ = false;
};

class Events : public BoardScenario {};

TEST_F(Events, StickRemovalAndCableShowWellWithinAPass) {
    start({});  // Wi-Fi up: passes run the status tool and ask `as`
    wait_first_pass();
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 15000)) << board.error;  // the gate is open
    Stamper stamper(&board);
    ASSERT_TRUE(stamper.ready()) << board.error;

    struct Kind {
        const char *cmd, *stamp;
        int led, on;
    } kinds[] = {
        {"usb plug 1", "usb 1 1", kUsb1, 1},
        {"usb unplug 1", "usb 1 0", kUsb1, 0},
        {"eth cable pull", "link 0", kEth, 0},
        {"eth cable pull", "link 0", kStatus, 1},  // the same event: pattern 1 begins
        {"eth cable plug", "link 1", kEth, 1},
    };
    struct Done {
        const Kind *kind;
        int64_t t_cmd;
    };
    std::vector<Done> done;
    for (int round = 0; round < 3; ++round) {
        for (const Kind &k : kinds) {
            if (&k != &kinds[0] && strcmp(k.cmd, (&k)[-1].cmd) == 0) {
                done.push_back({&k, done.back().t_cmd});
                continue;
            }
            usleep(useconds_t(150 + 97 * round) * 1000);  // anywhere in a pass
            done.push_back({&k, now_ns()});
            cmd(k.cmd);
            ASSERT_TRUE(vboard_wait_on(&board, k.led, k.on, 3000)) << k.cmd << ": " << board.error;
        }
    }
    const std::vector<Stamp> stamps = stamper.finish();
    const std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    for (const Done &d : done) {
        SCOPED_TRACE(std::string(d.kind->cmd) + " on LED " + std::to_string(d.kind->led));
        int64_t stamp = -1, shown = -1;
        for (const Stamp &s : stamps)
            if (s.t_ns >= d.t_cmd && s.kind == d.kind->stamp) {
                stamp = s.t_ns;
                break;
            }
        for (const vb::LedEvent &e : writes_of(tl, d.kind->led, d.t_cmd))
            if (e.on == d.kind->on) {
                shown = e.t_ns;
                break;
            }
        ASSERT_GE(stamp, 0) << "the kernel's event was not seen";
        ASSERT_GE(shown, 0);
        printf("  %-15s LED %d  %+.2f ms after the kernel's event\n", d.kind->cmd, d.kind->led,
               double(shown - stamp) / 1e6);
        EXPECT_LT(shown - stamp, kWithinPassNs);
    }
    // A stick's burst of uevents fits the socket: nothing was lost, so no
    // probe through the shell was needed.
    for (const VboardLog &r : vboard_log(&board)) EXPECT_EQ(std::string::npos, r.text.find("events lost")) << r.text;
}

// Port 2 flapping as fast as the board can send, inside a storm of foreign
// uevents that overruns the socket again and again, while the temperature
// rises: the passes go on (the over-temperature code starts, the `as`
// service is asked on every pass), the port's LED changes at most once per
// early-step gap, and the overruns cost one probe a second.
TEST_F(Events, UeventStormNeitherMultipliesShellRunsNorStarvesThePass) {
    start({});
    wait_first_pass();
    ASSERT_TRUE(vboard_wait_bar(&board, 5, 15000)) << board.error;
    // The pace of the passes on this host without a storm, as a yardstick.
    const long quiet_first = as_count("queries");
    const int64_t quiet_start = now_ns();
    sleep(6);
    const double quiet_s = double(now_ns() - quiet_start) / 1e9;
    const long quiet_queries = as_count("queries") - quiet_first;

    const size_t logs_before = vboard_log(&board).size();
    const long queries_before = as_count("queries");

    const int64_t storm_start = now_ns();
    int64_t hot = 0;
    int64_t flap_start = 0, flap_end = 0;
    for (int i = 0; now_ns() - storm_start < 6000000000LL; ++i) {
        cmd("usb burst 300");
        if (i == 5) {
            hot = now_ns();
            cmd("temp 90");
        }
        if (i == 10) {
            flap_start = now_ns();
            for (int f = 0; f < 200; ++f) cmd(f % 2 ? "usb event remove 2" : "usb event add 2");
            flap_end = now_ns();
        }
    }
    const int64_t storm_end = now_ns();
    const long queries_after = as_count("queries");
    ASSERT_GT(hot, 0);
    ASSERT_GT(flap_end, 0);

    // The passes were not starved: the code of the polled condition began
    // within two passes of the change, and `as` was asked (twice a pass) at
    // no less than half the quiet pace.
    int64_t started = 0;
    EXPECT_TRUE(blinks(&board, kStatus, 4, hot, 1, 12000, &started));
    EXPECT_LT(started - hot, 3500 * 1000000LL);
    const double storm_s = double(storm_end - storm_start) / 1e9;
    const double storm_rate = double(queries_after - queries_before) / storm_s;
    const double quiet_rate = double(quiet_queries) / quiet_s;
    printf("  `as` asked %.2f/s during the storm, %.2f/s before it\n", storm_rate, quiet_rate);
    EXPECT_GE(quiet_queries, 4);
    EXPECT_GE(storm_rate, quiet_rate / 2);

    // The flapping port ends removed and dark; meanwhile its LED changed no
    // more often than early steps may run, plus the passes.
    EXPECT_TRUE(vboard_wait_on(&board, kUsb2, 0, 3000)) << board.error;
    const double flap_ms = double(flap_end - flap_start) / 1e6;
    const auto writes = writes_of(vboard_timeline(&board), kUsb2, flap_start);
    size_t during = 0;
    for (const vb::LedEvent &e : writes) during += e.t_ns <= flap_end + 100 * 1000000LL;
    printf("  %zu writes of LED 2 during %.0f ms of flapping (200 changes)\n", during, flap_ms);
    EXPECT_LE(during, size_t(flap_ms / 20) + 2 + size_t(flap_ms / 1000));

    // Each probe after lost events runs the shell twice: at most one probe a
    // second, and the storm did overrun the socket.
    int probes = 0;
    const std::vector<VboardLog> logs = vboard_log(&board);
    for (size_t i = logs_before; i < logs.size(); ++i) probes += logs[i].text.find("probing the ports again") != std::string::npos;
    printf("  %d probes in %.1f s of storm\n", probes, storm_s);
    EXPECT_GE(probes, 1);
    EXPECT_LE(probes, int(storm_s) + 2);

    std::string state;
    ASSERT_TRUE(vboard_cmd(&board, "daemon status", &state));
    EXPECT_EQ(state, "running\n");
}

}  // namespace
}  // namespace scen
