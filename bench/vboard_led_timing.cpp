// LED timing on the virtual board: the daemon shows pattern 1 on the status
// LED (eth0 without link) and pattern 6 on the bar (WPS in progress); every
// phase recorded on the board is compared with its nominal length.
// Beside them, the cost of one trip through the board's FUSE server, which
// every LED change pays: an SMBus transfer on /dev/i2c-0 (the bar: address
// selection and the transfer, two trips per toggle) and a write of a GPIO
// value file (LEDs 0 to 3, one trip), measured inside the board before the
// daemon starts.
//   bench_led_timing [SECONDS [--daemon PATH]]   (default 35 s; another
//   build of the daemon, an earlier one say, on the same bench)
//   bench_led_timing --fuse-cost N   (run inside the board by the above)
//   bench_led_timing --floor gpio|bar SECONDS   (likewise)
// The floor runs on the same board before the daemon: a program that times
// the same phases with a POSIX timer and writes the same line or port with
// nothing in between; the engine's phase errors are reported beside it.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <string>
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
            if (idx >= 0) out.push_back(p.ms - seq[n - 1].ms);
            idx = 0;
            continue;
        }
        if (idx < 0) continue;
        if (seq[idx].on != p.on) {   // lost step: wait for the next pause
            idx = -1;
            continue;
        }
        out.push_back(p.ms - seq[idx].ms);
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
        if (++seen > 1) out.push_back(p.ms - 200);
    }
    return out;
}

// Inside the board: N SMBus read-byte transfers at the bar's address and N
// writes of a GPIO value file; prints the median and the mean microseconds
// of each.
void cost_line(std::vector<double> us) {
    double sum = 0;
    for (double u : us) sum += u;
    std::sort(us.begin(), us.end());
    printf(" %.1f %.1f", us[us.size() / 2], sum / double(us.size()));
}

int fuse_cost(int n) {
    int bus = open("/dev/i2c-0", O_RDWR);
    if (bus < 0 || ioctl(bus, I2C_SLAVE_FORCE, 0x58) != 0) return 1;
    i2c_smbus_data d{};
    i2c_smbus_ioctl_data a{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d};
    std::vector<double> smbus, gpio;
    for (int i = 0; i < n; ++i) {
        int64_t t = vb::mono_ns();
        if (ioctl(bus, I2C_SMBUS, &a) != 0) return 1;
        smbus.push_back(double(vb::mono_ns() - t) / 1e3);
    }
    int ex = open("/sys/class/gpio/export", O_WRONLY);
    if (ex < 0 || write(ex, "152", 3) != 3) return 1;
    int dir = open("/sys/class/gpio/gpio152/direction", O_WRONLY);
    if (dir < 0 || write(dir, "out", 3) != 3) return 1;
    int val = open("/sys/class/gpio/gpio152/value", O_WRONLY);
    if (val < 0) return 1;
    for (int i = 0; i < n; ++i) {
        int64_t t = vb::mono_ns();
        if (pwrite(val, i & 1 ? "1" : "0", 2, 0) != 2) return 1;
        gpio.push_back(double(vb::mono_ns() - t) / 1e3);
    }
    // Cold: one transfer 200 ms after the last, as a blinking bar makes them.
    std::vector<double> cold;
    for (int i = 0; i < 25; ++i) {
        timespec gap{0, 200 * 1000000};
        nanosleep(&gap, nullptr);
        int64_t t = vb::mono_ns();
        if (ioctl(bus, I2C_SMBUS, &a) != 0) return 1;
        cold.push_back(double(vb::mono_ns() - t) / 1e3);
    }
    cost_line(smbus);
    cost_line(gpio);
    cost_line(cold);
    printf("\n");
    return 0;
}

// Inside the board, the floor: what the shortest program that times the
// same phases with a POSIX timer and writes the same output achieves. One
// timer, armed once per phase relative to now (as the engine arms its
// timers), its SIGALRM taken synchronously; at each expiry the next level
// is written and the next phase armed, nothing in between. "gpio" writes
// the status LED's value file (pattern 1), "bar" the bar port through the
// bus (pattern 6: level 1 and dark, address selection and transfer as the
// driver makes them).
int floor_run(const std::string &what, int seconds) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    timer_t timer;
    if (timer_create(CLOCK_REALTIME, &sev, &timer) != 0) return 1;
    std::vector<int> phases_ms;
    int fd = -1;
    std::function<void(bool)> put;
    if (what == "gpio") {
        for (const Nominal &n : kPattern1) phases_ms.push_back(int(n.ms));
        int ex = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
        if (ex >= 0) {
            (void)!write(ex, "74", 2);
            close(ex);
        }
        int dir = open("/sys/class/gpio/gpio74/direction", O_WRONLY | O_CLOEXEC);
        if (dir < 0 || write(dir, "out", 3) != 3) return 1;
        close(dir);
        fd = open("/sys/class/gpio/gpio74/value", O_RDWR | O_CLOEXEC);
        if (fd < 0) return 1;
        put = [fd](bool on) { (void)!pwrite(fd, on ? "1\n" : "0\n", 2, 0); };
    } else {
        phases_ms = {200, 200};
        fd = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
        if (fd < 0) return 1;
        put = [fd](bool on) {
            if (ioctl(fd, I2C_SLAVE_FORCE, 0x58) != 0) return;
            i2c_smbus_ioctl_data a{I2C_SMBUS_WRITE, uint8_t(on ? 0xFE : 0xFF), I2C_SMBUS_BYTE, nullptr};
            (void)ioctl(fd, I2C_SMBUS, &a);
        };
    }
    const int64_t end = vb::mono_ns() + int64_t(seconds) * 1000000000;
    bool on = true;
    size_t phase = 0;
    put(on);
    while (vb::mono_ns() < end) {
        itimerspec its{};
        its.it_value.tv_sec = phases_ms[phase] / 1000;
        its.it_value.tv_nsec = long(phases_ms[phase] % 1000) * 1000000L;
        timer_settime(timer, 0, &its, nullptr);
        siginfo_t info;
        while (sigwaitinfo(&alarm, &info) < 0) {
        }
        on = !on;
        phase = (phase + 1) % phases_ms.size();
        put(on);
    }
    // No last write: it would cut the phase under way short. The daemon's
    // start writes the lines next.
    if (what == "gpio") {
        close(fd);
        int un = open("/sys/class/gpio/unexport", O_WRONLY | O_CLOEXEC);
        if (un >= 0) {
            (void)!write(un, "74", 2);
            close(un);
        }
    }
    return 0;
}

void report_signed(const char *name, std::vector<double> d) {
    if (d.empty()) return;
    std::sort(d.begin(), d.end());
    printf("%-28s actual-nominal (signed)  p1 %+.3f ms   p50 %+.3f ms   p99 %+.3f ms\n", name,
           d[d.size() / 100], d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)]);
}

void report(const char *name, std::vector<double> e, bool goal = true) {
    report_signed(name, e);
    for (double &x : e) x = std::fabs(x);
    if (e.empty()) {
        printf("%-28s no phases recorded\n", name);
        return;
    }
    std::sort(e.begin(), e.end());
    auto at = [&](double q) { return e[std::min(e.size() - 1, size_t(q * double(e.size())))]; };
    printf("%-28s phases %5zu   |actual-nominal| p50 %.3f ms   p99 %.3f ms   max %.3f ms   %s\n", name, e.size(),
           at(0.5), at(0.99), e.back(),
           !goal ? "" : at(0.99) <= 1.0 ? "(goal p99 <= 1 ms met)" : "(goal p99 <= 1 ms MISSED)");
}

// The engine's phase error next to the floor's, as a ratio of the p99s.
void compare(const char *name, std::vector<double> eng, std::vector<double> flo, double goal) {
    for (double &x : eng) x = std::fabs(x);
    for (double &x : flo) x = std::fabs(x);
    if (eng.empty() || flo.empty()) {
        printf("%-22s no phases recorded\n", name);
        return;
    }
    std::sort(eng.begin(), eng.end());
    std::sort(flo.begin(), flo.end());
    auto at = [](const std::vector<double> &v, double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    const double ratio = at(flo, 0.99) > 0 ? at(eng, 0.99) / at(flo, 0.99) : 0;
    printf("%-22s %9.3f %9.3f   %9.3f %9.3f   %6.2f x  (goal <= %.1f x: %s)\n", name, at(eng, 0.5), at(eng, 0.99),
           at(flo, 0.5), at(flo, 0.99), ratio, goal, ratio <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--fuse-cost") return fuse_cost(atoi(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "--floor") return floor_run(argv[2], atoi(argv[3]));
    int seconds = argc > 1 ? atoi(argv[1]) : 35;
    Vboard board;
    VboardOptions o;
    if (argc > 3 && std::string(argv[2]) == "--daemon") o.daemon = argv[3];
    o.start_daemon = false;
    o.setup = {"eth cable pull", "wps start"};
    int64_t t0 = vb::mono_ns();
    if (!vboard_start(&board, o)) {
        fprintf(stderr, "bench_led_timing: %s\n", board.error.c_str());
        return 1;
    }
    printf("board start-up (namespaces, FUSE, network, answering): %.1f ms\n", double(vb::mono_ns() - t0) / 1e6);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string cost;
    if (len > 0 && vboard_exec(&board, {std::string(self, size_t(len)), "--fuse-cost", "2000"}, &cost) == 0) {
        double c[6] = {};
        sscanf(cost.c_str(), "%lf %lf %lf %lf %lf %lf", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]);
        printf("one FUSE trip, of 2000 back to back: SMBus transfer p50 %.1f us, mean %.1f us (a bar toggle makes "
               "two, with its address selection); GPIO value write p50 %.1f us, mean %.1f us\n"
               "one FUSE trip after 200 ms idle, of 25: SMBus transfer p50 %.1f us, mean %.1f us\n",
               c[0], c[1], c[2], c[3], c[4], c[5]);
    } else {
        printf("FUSE trip cost not measured: %s\n", cost.c_str());
    }
    // The floor on the same board, before the daemon: the status LED's line
    // and the bar's port, each timed by its own program.
    // The floor runs for half the time before the daemon and half after it,
    // so that the host's load, which drifts, weighs on both alike.
    const std::string me(self, size_t(std::max<ssize_t>(len, 0)));
    auto run_floor = [&](int secs) {
        printf("running the floor programs for %d s ...\n", secs);
        fflush(stdout);
        int rc[2] = {-1, -1};
        std::string out[2];
        std::thread gpio([&] { rc[0] = vboard_exec(&board, {me, "--floor", "gpio", std::to_string(secs)}, &out[0]); });
        std::thread bar([&] { rc[1] = vboard_exec(&board, {me, "--floor", "bar", std::to_string(secs)}, &out[1]); });
        gpio.join();
        bar.join();
        if (rc[0] != 0 || rc[1] != 0)
            fprintf(stderr, "bench_led_timing: floor programs failed: %s %s\n", out[0].c_str(), out[1].c_str());
        return rc[0] == 0 && rc[1] == 0;
    };
    const int half = std::max(1, seconds / 2);
    if (!run_floor(half)) return 1;
    const int64_t daemon_from = vb::mono_ns();
    if (!vboard_cmd(&board, "daemon start")) {
        fprintf(stderr, "bench_led_timing: %s\n", board.error.c_str());
        return 1;
    }
    printf("running the daemon for %d s ...\n", seconds);
    fflush(stdout);
    // The host's own floor, measured meanwhile: how late a plain 200 ms
    // relative sleep of this process wakes up.
    std::vector<double> sleep_ms;
    for (int64_t end = vb::mono_ns() + int64_t(seconds) * 1000000000; vb::mono_ns() < end;) {
        int64_t t = vb::mono_ns();
        timespec ts{0, 200 * 1000000};
        nanosleep(&ts, nullptr);
        sleep_ms.push_back(double(vb::mono_ns() - t) / 1e6 - 200);
    }
    // The daemon ends as init would end it, then the floor's second half.
    vboard_exec(&board, {"/bin/sh", "-c", "kill $(pidof diag); while pidof diag >/dev/null; do sleep 0.1; done"});
    const int64_t daemon_to = vb::mono_ns();
    const bool second = run_floor(seconds - half);
    std::vector<vb::LedEvent> tl = vboard_timeline(&board);
    vboard_stop(&board);
    if (!second) return 1;
    std::vector<vb::LedEvent> floor_tl, floor2_tl, daemon_tl;
    for (const vb::LedEvent &e : tl)
        (e.t_ns < daemon_from ? floor_tl : e.t_ns < daemon_to ? daemon_tl : floor2_tl).push_back(e);
    auto floor_errors = [&](auto fn) {
        std::vector<double> a = fn(floor_tl), b = fn(floor2_tl);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<double> floor_gpio =
        floor_errors([](const std::vector<vb::LedEvent> &t) { return errors(vb::led_phases(t, 3), kPattern1, 8); });
    const std::vector<double> floor_bar =
        floor_errors([](const std::vector<vb::LedEvent> &t) { return even_errors(vb::led_phases(t, vb::kLedBar)); });
    const std::vector<double> eng_gpio = errors(vb::led_phases(daemon_tl, 3), kPattern1, 8);
    const std::vector<double> eng_bar = even_errors(vb::led_phases(daemon_tl, vb::kLedBar));
    report("pattern 1, status LED", eng_gpio, false);
    report("floor: timer + value file", floor_gpio, false);
    report("pattern 6, bar (I2C)", eng_bar, false);
    report("floor: timer + bar port", floor_bar, false);
    report("host: 200 ms sleep", sleep_ms, false);
    printf("\n%-22s %21s   %21s   %13s\n", "|actual-nominal| ms", "engine p50    p99", "floor p50    p99",
           "p99 ratio");
    compare("status LED (GPIO)", eng_gpio, floor_gpio, 1.2);
    compare("bar (I2C port)", eng_bar, floor_bar, 1.5);
    return 0;
}
