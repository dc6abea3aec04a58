// bench_event_latency: on the virtual board, the time from an event (a stick
// plugged or removed, the Ethernet cable pulled or plugged) to the daemon's
// write of the LED line that shows it, taken from the board's recorded
// timeline. Run with the Wi-Fi checks off (wlan0 not listed at start-up, so
// the Wi-Fi steps do nothing) and on (wlan0 up, the gate open, the `as`
// service answering).
//
//   bench_event_latency [--events N] [--wifi off|on|both]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct Kind {
    const char *name;
    const char *command;
    int led, on;        // the line write that shows it
    int alt_led, alt_on; // another write the same pass makes, or -1
};

// In this order the board returns to where it started after each round.
constexpr Kind kKinds[] = {
    {"stick plugged", "usb plug 1", 1, 1, -1, 0},
    {"stick removed", "usb unplug 1", 1, 0, -1, 0},
    {"cable pulled", "eth cable pull", 0, 0, 3, 1},
    {"cable plugged", "eth cable plug", 0, 1, -1, 0},
};
constexpr int kKindCount = int(sizeof kKinds / sizeof kKinds[0]);

// Milliseconds from `t0_ns` to the first write showing `k`, -1 on time-out.
// Returns only once every write that shows it has come (a pulled cable
// darkens the Ethernet LED and starts the status pattern, possibly in two
// passes when the link notification lands between the two steps), so that
// the next event finds the board settled.
double wait_write(Vboard *b, size_t *from, const Kind &k, int64_t t0_ns) {
    double first = -1;
    bool main_seen = false, alt_seen = k.alt_led < 0;
    for (int64_t end = t0_ns + 15000000000; vb::mono_ns() < end;) {
        for (const vb::LedEvent &e : vboard_timeline_since(b, from)) {
            if (e.t_ns < t0_ns) continue;
            bool is_main = e.led == k.led && e.on == k.on, is_alt = e.led == k.alt_led && e.on == k.alt_on;
            if ((is_main || is_alt) && first < 0) first = double(e.t_ns - t0_ns) / 1e6;
            main_seen = main_seen || is_main;
            alt_seen = alt_seen || is_alt;
        }
        if (main_seen && alt_seen) return first;
        usleep(20 * 1000);
    }
    return -1;
}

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

bool run(bool wifi, int events) {
    Vboard board;
    VboardOptions o;
    if (!wifi) o.setup = {"wlan down"};
    if (!vboard_start(&board, o)) {
        fprintf(stderr, "board: %s\n", board.error.c_str());
        return false;
    }
    // The gate opens five seconds after start-up; with Wi-Fi on, the bar
    // shows the signal from then on.
    bool ready = wifi ? vboard_wait_bar(&board, 5, 15000) : vboard_wait_on(&board, 0, 1, 10000);
    if (ready && !wifi) sleep(5);
    if (!ready) {
        fprintf(stderr, "board not ready: %s\n", board.error.c_str());
        vboard_stop(&board);
        return false;
    }
    size_t from = 0;
    vboard_timeline_since(&board, &from);
    std::vector<double> ms[kKindCount];
    bool ok = true;
    for (int i = 0; i < events && ok; ++i) {
        for (int k = 0; k < kKindCount && ok; ++k) {
            usleep(useconds_t(next_delay_ms()) * 1000);
            int64_t t0 = vb::mono_ns();
            if (!vboard_cmd(&board, kKinds[k].command)) {
                fprintf(stderr, "%s: %s\n", kKinds[k].command, board.error.c_str());
                ok = false;
                break;
            }
            double d = wait_write(&board, &from, kKinds[k], t0);
            if (d < 0) {
                std::string state, log;
                vboard_cmd(&board, "state", &state);
                vboard_cmd(&board, "log", &log);
                if (log.size() > 3000) log.erase(0, log.size() - 3000);
                fprintf(stderr, "%s (event %d): no LED write within 15 s\n%s%s", kKinds[k].name, i, state.c_str(),
                        log.c_str());
                ok = false;
                break;
            }
            ms[k].push_back(d);
        }
    }
    vboard_stop(&board);
    if (!ok) return false;
    printf("Wi-Fi checks %s, %d events of each kind\n", wifi ? "on (wlan0 up, gate open)" : "off (wlan0 not listed)",
           events);
    printf("  %-14s %8s %8s %8s\n", "event", "p50 ms", "p99 ms", "max ms");
    std::vector<double> named;
    for (int k = 0; k < kKindCount; ++k) {
        printf("  %-14s %8.0f %8.0f %8.0f\n", kKinds[k].name, percentile(ms[k], 50), percentile(ms[k], 99),
               percentile(ms[k], 100));
        if (k == 0 || k == 2) named.insert(named.end(), ms[k].begin(), ms[k].end());
    }
    printf("  %-14s %8.0f %8.0f %8.0f   (stick plugged and cable pulled; goal p99 <= 1150 ms)\n", "both",
           percentile(named, 50), percentile(named, 99), percentile(named, 100));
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
        else {
            fprintf(stderr, "usage: bench_event_latency [--events N] [--wifi off|on|both]\n");
            return 2;
        }
    }
    if (events < 1 || (wifi != "off" && wifi != "on" && wifi != "both")) return 2;
    bool ok = true;
    if (wifi != "on") ok = run(false, events) && ok;
    if (wifi != "off") ok = run(true, events) && ok;
    return ok ? 0 : 1;
}
