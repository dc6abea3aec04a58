// bench_event_latency: on the virtual board, the time from the kernel's
// event (the uevent of a stick's first interface, added or removed; the
// link notification for eth0 after the cable is pulled or plugged) to the
// write of the LED line that shows it, from the board's recorded timeline.
// The kernel's events are time-stamped by a listener inside the board (the
// board_event_floor program in its stamp mode).
//
// Beside the daemon, on the same board and in the same run, the floor: a
// minimal program that receives the same events and writes the same GPIO
// value files, nothing in between (board_event_floor in its floor mode),
// run before the daemon is started. Wi-Fi checks off (wlan0 not listed at
// start-up, so the Wi-Fi steps do nothing) and on (wlan0 up, the gate open,
// the `as` service answering): each on a board of its own.
//
// Also the daemon's CPU per early step: the event thread's run time (and the
// monitors') over the daemon's events, from /proc/PID/task/*/schedstat.
//
//   bench_event_latency [--events N] [--wifi off|on|both] [--daemon PATH]
// (--daemon: another build of the daemon, an earlier one say, on the same
// bench.)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

struct Kind {
    const char *name;
    const char *command;
    const char *stamp;  // the kernel's event, as the stamp listener prints it
    int led, on;        // the line write that shows it
};

// In this order the board returns to where it started after each round.
constexpr Kind kKinds[] = {
    {"stick plugged", "usb plug 1", "usb 1 1", 1, 1},
    {"stick removed", "usb unplug 1", "usb 1 0", 1, 0},
    {"cable pulled", "eth cable pull", "link 0", 0, 0},
    {"cable plugged", "eth cable plug", "link 1", 0, 1},
};
constexpr int kKindCount = int(sizeof kKinds / sizeof kKinds[0]);

struct Stamp {
    int64_t t_ns;
    std::string what;
};

std::vector<Stamp> parse_stamps(const std::string &text) {
    std::vector<Stamp> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) out.push_back({atoll(line.substr(0, sp).c_str()), line.substr(sp + 1)});
    }
    return out;
}

// board_event_floor in the board, for as long as the object lives.
class Helper {
public:
    Helper(Vboard *b, const char *mode) : board_(b) {
        thread_ = std::thread([this, mode] { vboard_exec(board_, {EVENT_FLOOR, mode, "900"}, &out_); });
        ready_ = vboard_wait_log(board_, std::string("board_event_floor ") + mode + " ready", 15000);
    }
    ~Helper() {
        if (thread_.joinable()) finish();
    }
    bool ready() const { return ready_; }
    // Ends every helper on the board (they all stop at the noise uevent).
    std::string finish() {
        vboard_cmd(board_, "usb burst 1");
        thread_.join();
        return out_;
    }

private:
    Vboard *board_;
    std::thread thread_;
    std::string out_;
    bool ready_ = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Deterministic spread of the event times over the loop's one-second pause.
unsigned lcg = 12345;
int next_delay_ms() {
    lcg = lcg * 1103515245u + 12345u;
    return int((lcg >> 8) % 1000);
}

struct Sent {
    int kind;
    int64_t t_cmd;
};

// Drives `events` rounds of the four kinds; each waits for its LED write.
bool drive(Vboard *b, int events, std::vector<Sent> *sent) {
    size_t from = vboard_timeline(b).size();
    for (int i = 0; i < events; ++i) {
        for (int k = 0; k < kKindCount; ++k) {
            usleep(useconds_t(next_delay_ms()) * 1000);
            const int64_t t0 = vb::mono_ns();
            if (!vboard_cmd(b, kKinds[k].command)) {
                fprintf(stderr, "%s: %s\n", kKinds[k].command, b->error.c_str());
                return false;
            }
            sent->push_back({k, t0});
            bool seen = false;
            for (int64_t end = t0 + 15000000000; !seen && vb::mono_ns() < end;) {
                for (const vb::LedEvent &e : vboard_timeline_since(b, &from))
                    seen = seen || (e.t_ns >= t0 && e.led == kKinds[k].led && e.on == kKinds[k].on);
                if (!seen) usleep(5 * 1000);
            }
            if (!seen) {
                fprintf(stderr, "%s (event %d): no LED write within 15 s\n", kKinds[k].name, i);
                return false;
            }
        }
    }
    return true;
}

struct Figures {
    std::vector<double> ms[kKindCount];       // kernel's event to LED write
    std::vector<double> notify_ms[kKindCount]; // board command to the kernel's event
};

bool measure(const std::vector<Sent> &sent, const std::vector<Stamp> &stamps, const std::vector<vb::LedEvent> &tl,
             Figures *f) {
    for (const Sent &s : sent) {
        const Kind &k = kKinds[s.kind];
        int64_t stamp = -1, shown = -1;
        for (const Stamp &st : stamps)
            if (st.t_ns >= s.t_cmd && st.what == k.stamp) {
                stamp = st.t_ns;
                break;
            }
        for (const vb::LedEvent &e : tl)
            if (e.t_ns >= s.t_cmd && e.led == k.led && e.on == k.on) {
                shown = e.t_ns;
                break;
            }
        if (stamp < 0 || shown < 0) {
            fprintf(stderr, "%s at %lld: %s\n", k.name, (long long)s.t_cmd,
                    stamp < 0 ? "the kernel's event was not stamped" : "no LED write");
            return false;
        }
        f->ms[s.kind].push_back(double(shown - stamp) / 1e6);
        f->notify_ms[s.kind].push_back(double(stamp - s.t_cmd) / 1e6);
    }
    return true;
}

// Run time in ns of each of the daemon's threads, by name. The board
// reports the daemon's pid as this process sees it.
std::map<std::string, long long> thread_times(Vboard *b) {
    std::map<std::string, long long> out;
    std::string stats;
    if (!vboard_cmd(b, "daemon stats", &stats)) return out;
    const size_t at = stats.find("pid=");
    if (at == std::string::npos) return out;
    const std::string task = "/proc/" + std::to_string(atoi(stats.c_str() + at + 4)) + "/task";
    DIR *dir = opendir(task.c_str());
    if (dir == nullptr) return out;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(task + "/" + e->d_name + "/comm"), sched(task + "/" + e->d_name + "/schedstat");
        std::string name;
        long long ns = 0;
        if (std::getline(comm, name) && sched >> ns) out[name] += ns;
    }
    closedir(dir);
    return out;
}

void print_row(const char *name, const std::vector<double> &d, const std::vector<double> &f) {
    const double d99 = percentile(d, 99), f99 = percentile(f, 99);
    const double ratio = f99 > 0 ? d99 / f99 : 0;
    const bool met = d99 <= 50 && d99 <= 1.5 * f99;
    printf("  %-14s %7.2f %7.2f %7.2f   %7.2f %7.2f %7.2f   %6.2f   %s\n", name, percentile(d, 50), percentile(d, 95),
           d99, percentile(f, 50), percentile(f, 95), f99, ratio, met ? "met" : "MISSED");
}

std::string g_daemon;  // empty: the build tree's

bool run(bool wifi, int events) {
    Vboard board;
    VboardOptions o;
    o.daemon = g_daemon;
    o.start_daemon = false;
    if (!wifi) o.setup = {"wlan down"};
    if (!vboard_start(&board, o)) {
        fprintf(stderr, "board: %s\n", board.error.c_str());
        return false;
    }
    Figures floor, daemon;
    std::vector<Sent> sent;
    {
        // The floor first: it exports the LED lines and gives them back.
        Helper stamp(&board, "stamp");
        Helper fl(&board, "floor");
        if (!stamp.ready() || !fl.ready()) {
            fprintf(stderr, "floor helpers not ready: %s\n", board.error.c_str());
            vboard_stop(&board);
            return false;
        }
        bool ok = drive(&board, events, &sent);
        fl.finish();
        std::vector<Stamp> stamps = parse_stamps(stamp.finish());
        if (!ok || !measure(sent, stamps, vboard_timeline(&board), &floor)) {
            vboard_stop(&board);
            return false;
        }
    }
    if (!vboard_cmd(&board, "daemon start")) {
        fprintf(stderr, "daemon start: %s\n", board.error.c_str());
        vboard_stop(&board);
        return false;
    }
    // The gate opens five seconds after start-up; with Wi-Fi on, the bar
    // shows the signal from then on.
    bool ready = wifi ? vboard_wait_bar(&board, 5, 20000) : vboard_wait_on(&board, 0, 1, 10000);
    if (ready && !wifi) sleep(5);
    if (!ready) {
        fprintf(stderr, "board not ready: %s\n", board.error.c_str());
        vboard_stop(&board);
        return false;
    }
    std::map<std::string, long long> cpu0, cpu1;
    {
        Helper stamp(&board, "stamp");
        if (!stamp.ready()) {
            fprintf(stderr, "stamp helper not ready: %s\n", board.error.c_str());
            vboard_stop(&board);
            return false;
        }
        sent.clear();
        cpu0 = thread_times(&board);
        bool ok = drive(&board, events, &sent);
        cpu1 = thread_times(&board);
        std::vector<Stamp> stamps = parse_stamps(stamp.finish());
        if (!ok || !measure(sent, stamps, vboard_timeline(&board), &daemon)) {
            vboard_stop(&board);
            return false;
        }
    }
    vboard_stop(&board);

    printf("Wi-Fi checks %s, %d events of each kind; ms from the kernel's event to the LED write\n",
           wifi ? "on (wlan0 up, gate open)" : "off (wlan0 not listed)", events);
    printf("  %-14s %23s   %23s   %6s\n", "", "daemon p50 p95 p99", "floor p50 p95 p99", "p99 x");
    for (int k = 0; k < kKindCount; ++k) print_row(kKinds[k].name, daemon.ms[k], floor.ms[k]);
    printf("  (goal: daemon p99 <= 50 ms and <= 1.5 x the floor's p99)\n");
    for (int k = 2; k < kKindCount; ++k)
        printf("  %-14s board command to the kernel's link notification: p50 %.0f ms, max %.0f ms\n",
               kKinds[k].name, percentile(daemon.notify_ms[k], 50), percentile(daemon.notify_ms[k], 100));
    // Every event changes one watched state: one early step each, made by
    // the monitor that took the event (or, within the gap, the event thread).
    const int usb_steps = 2 * events, link_steps = 2 * events;
    auto us = [&](const char *name) { return double(cpu1[name] - cpu0[name]) / 1e3; };
    long long all = 0;
    for (auto &[n, v] : cpu1) all += v - cpu0[n];
    const double run_s = std::max(1.0, double(sent.back().t_cmd - sent.front().t_cmd) / 1e9);
    printf("  daemon CPU per early step (run time of the thread that made it, receive and parse included):\n"
           "    USB %.0f us, link %.0f us; event thread %.0f us in all; the whole daemon %.0f us per second "
           "of the run (passes included)\n",
           us("diag-usb") / usb_steps, us("diag-netif") / link_steps, us("diag-events"), double(all) / 1e3 / run_s);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int events = 20;
    std::string wifi = "both";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--events") && i + 1 < argc) events = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--wifi") && i + 1 < argc) wifi = argv[++i];
        else if (!strcmp(argv[i], "--daemon") && i + 1 < argc) g_daemon = argv[++i];
        else {
            fprintf(stderr, "usage: bench_event_latency [--events N] [--wifi off|on|both] [--daemon PATH]\n");
            return 2;
        }
    }
    if (events < 1 || (wifi != "off" && wifi != "on" && wifi != "both")) return 2;
    bool ok = true;
    if (wifi != "on") ok = run(false, events) && ok;
    if (wifi != "off") ok = run(true, events) && ok;
    return ok ? 0 : 1;
}
