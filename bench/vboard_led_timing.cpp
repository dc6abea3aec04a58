// LED timing on the virtual board: the daemon shows pattern 1 on the status
// LED (eth0 without link) and pattern 6 on the bar (WPS in progress); every
// phase recorded on the board is compared with its nominal length.
//   bench_led_timing [SECONDS]   (default 35)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fixture.h"

namespace {

struct Nominal {
    int on;
    double ms;
};
// Pattern 1: two long flashes, two short ones, a pause.
constexpr Nominal kPattern1[] = {{1, 700}, {0, 300}, {1, 700}, {0, 300}, {1, 200}, {0, 200}, {1, 200}, {0, 2000}};

// Errors of the phases of a cyclic code; the long pause (the last nominal
// phase) anchors the cycle, phases before the first pause are not counted.
std::vector<double> errors(const std::vector<vb::Phase> &phases, const Nominal *seq, int n) {
    std::vector<double> out;
    int idx = -1;
    for (const vb::Phase &p : phases) {
        if (!p.on && p.ms > 1000 && seq[n - 1].ms > 1000) {
            if (idx >= 0) out.push_back(std::fabs(p.ms - seq[n - 1].ms));
            idx = 0;
            continue;
        }
        if (idx < 0) continue;
        if (seq[idx].on != p.on) {   // lost step: wait for the next pause
            idx = -1;
            continue;
        }
        out.push_back(std::fabs(p.ms - seq[idx].ms));
        idx = (idx + 1) % n;
    }
    return out;
}

std::vector<double> even_errors(const std::vector<vb::Phase> &phases) {
    std::vector<double> out;
    int seen = 0;
    for (const vb::Phase &p : phases) {
        if (p.ms > 1000) {   // the bar's steady level before the pattern
            seen = 0;
            continue;
        }
        if (++seen > 1) out.push_back(std::fabs(p.ms - 200));
    }
    return out;
}

void report(const char *name, std::vector<double> e) {
    if (e.empty()) {
        printf("%-28s no phases recorded\n", name);
        return;
    }
    std::sort(e.begin(), e.end());
    auto at = [&](double q) { return e[std::min(e.size() - 1, size_t(q * double(e.size())))]; };
    printf("%-28s phases %5zu   |actual-nominal| p50 %.3f ms   p99 %.3f ms   max %.3f ms   %s\n", name, e.size(),
           at(0.5), at(0.99), e.back(), at(0.99) <= 1.0 ? "(goal p99 <= 1 ms met)" : "(goal p99 <= 1 ms MISSED)");
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 35;
    Vboard board;
    VboardOptions o;
    o.start_daemon = false;
    o.setup = {"eth cable pull", "wps start"};
    int64_t t0 = vb::mono_ns();
    if (!vboard_start(&board, o)) {
        fprintf(stderr, "bench_led_timing: %s\n", board.error.c_str());
        return 1;
    }
    printf("board start-up (namespaces, FUSE, network, answering): %.1f ms\n", double(vb::mono_ns() - t0) / 1e6);
    if (!vboard_cmd(&board, "daemon start")) {
        fprintf(stderr, "bench_led_timing: %s\n", board.error.c_str());
        return 1;
    }
    printf("running the daemon for %d s ...\n", seconds);
    fflush(stdout);
    sleep(unsigned(seconds));
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    vboard_stop(&board);
    report("pattern 1, status LED", errors(vb::led_phases(tl, 3), kPattern1, 8));
    report("pattern 6, bar (I2C)", even_errors(vb::led_phases(tl, vb::kLedBar)));
    return 0;
}
