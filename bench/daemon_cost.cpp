// bench_daemon_cost: on the virtual board with Wi-Fi active (wlan0 up with
// its address, the gate open, the `as` service answering 0), the daemon's
// CPU time per pass of its main loop (its own and its children's, from
// /proc/PID/stat: utime + stime + cutime + cstime) next to a baseline run in
// the same board at the same time: a shell loop of ours that runs the four
// status-tool pipelines a pass runs, through the shell as the daemon's
// runner does, then pauses a second. Also the daemon's resident memory
// (VmRSS) once a minute.
//
//   bench_daemon_cost [--minutes N]     (default 10; --minutes 1 for a quick run)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// The daemon's pipelines of every pass with the gate open.
const char *const kWpsCommand = "/usr/sbin/kvo_wpa_stat -n | grep 'WPS Mode:' | cut -d ':' -f2 | tr -d ' '";
const char *const kSignalCommand = "/usr/sbin/kvo_wpa_stat -n |grep -E 'Topology|Channel|RSSI'";

std::string state_of(Vboard *b) {
    std::string s;
    vboard_cmd(b, "state", &s);
    return s;
}

long field(const std::string &text, const std::string &prefix, const std::string &key) {
    size_t line = text.find(prefix);
    if (line == std::string::npos) return -1;
    size_t at = text.find(key + "=", line);
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

long daemon_pid(Vboard *b) {
    std::string s = state_of(b);
    size_t at = s.find("daemon running ");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 15, nullptr, 10);
}

// utime + stime + cutime + cstime, in clock ticks, from a stat line.
long long cpu_ticks(const std::string &stat) {
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string f;
    long long sum = 0;
    for (int i = 3; i <= 17 && in >> f; ++i)
        if (i >= 14) sum += atoll(f.c_str());
    return sum;
}

std::string read_host(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_board(Vboard *b, const std::string &path) {
    std::string out;
    vboard_exec(b, {"cat", path}, &out);
    return out;
}

long vm_rss_kb(long pid) {
    std::string s = read_host("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

struct Sample {
    double t_s;
    long long daemon_ticks, base_ticks;
    long passes, base_passes, rss_kb;
};

}  // namespace

int main(int argc, char **argv) {
    int minutes = 10;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--minutes") && i + 1 < argc) minutes = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_daemon_cost [--minutes N]\n");
            return 2;
        }
    }
    if (minutes < 1) return 2;

    Vboard board;
    if (!vboard_start(&board) || !vboard_wait_bar(&board, 5, 15000)) {
        fprintf(stderr, "board: %s\n", board.error.c_str());
        vboard_stop(&board);
        return 1;
    }
    const long pid = daemon_pid(&board);

    // The baseline: BusyBox's shell runs the loop (its `read -t` pauses
    // without starting a process); each pipeline goes through /bin/sh -c with
    // its error output joined, as popen does for the daemon.
    std::string script =
        std::string("W=\"") + kWpsCommand + " 2>&1\"; S=\"" + kSignalCommand +
        " 2>&1\"; rm -f /tmp/bl.fifo; mkfifo /tmp/bl.fifo; exec 9<>/tmp/bl.fifo; n=0; "
        "while :; do /bin/sh -c \"$W\" >/dev/null; /bin/sh -c \"$S\" >/dev/null; "
        "/bin/sh -c \"$S\" >/dev/null; /bin/sh -c \"$S\" >/dev/null; n=$((n+1)); echo $n >/tmp/bl.count; "
        "read -t 1 x <&9; done";
    // The script travels as an argument of its own, untouched by quoting.
    std::string out;
    if (vboard_exec(&board, {"/bin/sh", "-c", "busybox sh -c \"$0\" </dev/null >/dev/null 2>&1 & echo $!", script},
                    &out) != 0) {
        fprintf(stderr, "baseline did not start: %s\n", out.c_str());
        vboard_stop(&board);
        return 1;
    }
    const std::string base_stat = "/proc/" + std::to_string(atol(out.c_str())) + "/stat";
    sleep(5);   // both settled

    const long hz = sysconf(_SC_CLK_TCK);
    auto sample = [&](int64_t t0) {
        Sample s{};
        s.t_s = double(vb::mono_ns() - t0) / 1e9;
        s.daemon_ticks = cpu_ticks(read_host("/proc/" + std::to_string(pid) + "/stat"));
        s.base_ticks = cpu_ticks(read_board(&board, base_stat));
        // Two `as` queries a pass: wlan0 up and addressed, both conditions ask.
        s.passes = field(state_of(&board), "as mode=", "queries") / 2;
        s.base_passes = atol(read_board(&board, "/tmp/bl.count").c_str());
        s.rss_kb = vm_rss_kb(pid);
        return s;
    };
    const int64_t t0 = vb::mono_ns();
    std::vector<Sample> samples = {sample(t0)};
    printf("daemon pid %ld (host), baseline %s, %d minute(s), clock ticks of %.0f ms\n", pid, base_stat.c_str(),
           minutes, 1000.0 / double(hz));
    printf("  %6s %12s %12s %10s\n", "minute", "passes", "loop passes", "VmRSS kB");
    printf("  %6d %12ld %12ld %10ld\n", 0, samples[0].passes, samples[0].base_passes, samples[0].rss_kb);
    for (int m = 1; m <= minutes; ++m) {
        while (vb::mono_ns() - t0 < int64_t(m) * 60 * 1000000000) sleep(1);
        samples.push_back(sample(t0));
        const Sample &s = samples.back();
        printf("  %6d %12ld %12ld %10ld\n", m, s.passes - samples[0].passes, s.base_passes - samples[0].base_passes,
               s.rss_kb);
        fflush(stdout);
    }
    vboard_stop(&board);

    const Sample &a = samples.front(), &z = samples.back();
    const double tick_ms = 1000.0 / double(hz);
    const long dp = z.passes - a.passes, bp = z.base_passes - a.base_passes;
    if (dp <= 0 || bp <= 0 || a.daemon_ticks < 0 || a.base_ticks < 0) {
        fprintf(stderr, "no passes counted (daemon %ld, baseline %ld)\n", dp, bp);
        return 1;
    }
    const double d_ms = double(z.daemon_ticks - a.daemon_ticks) * tick_ms / double(dp);
    const double b_ms = double(z.base_ticks - a.base_ticks) * tick_ms / double(bp);
    printf("daemon:   %ld passes in %.0f s, %.2f ms CPU per pass (own + children)\n", dp, z.t_s - a.t_s, d_ms);
    printf("baseline: %ld passes in %.0f s, %.2f ms CPU per pass\n", bp, z.t_s - a.t_s, b_ms);
    printf("ratio daemon/baseline: %.3f (goal <= 1.1)\n", d_ms / b_ms);
    printf("VmRSS: %ld kB after minute 1, %ld kB at the end, growth %ld kB (goal < 2048 kB, no growth)\n",
           samples[1].rss_kb, z.rss_kb, z.rss_kb - samples[1].rss_kb);
    return 0;
}
