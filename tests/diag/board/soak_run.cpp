#include "soak_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "soak_model.h"

namespace soak {
namespace {

constexpr int64_t kMs = 1000 * 1000;
constexpr int64_t kGateMs = 5000;
// Start-up before the first pass: the bus, the USB and interface probes.
constexpr int64_t kStartupMs = 3000;
// A blink code is read once its first pause has lasted a second: at most a
// whole cycle (6.4 s) after the deadline, on a host that may fire late.
constexpr int64_t kReadCodeMs = 8000;
// A stopped pattern reads dark once nothing changed for 2.6 s.
constexpr int64_t kReadDarkMs = 3200;

int64_t now_ns() { return vb::mono_ns(); }

struct Leds {
    int on[5] = {}, blinking[5] = {}, pattern[5] = {};
    int level = 0;
};

bool read_leds(Vboard *b, Leds *l, std::string *daemon) {
    std::string text;
    if (!vboard_cmd(b, "state", &text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("daemon ", 0) == 0) *daemon = line.substr(7);
    VboardLed s[5];
    vboard_parse_leds(text, s);
    for (int i = 0; i < 5; ++i) {
        l->on[i] = s[i].on;
        l->blinking[i] = s[i].blinking;
        l->pattern[i] = s[i].pattern;
    }
    l->level = s[4].level;
    return true;
}

std::string describe(const Leds &l) {
    char s[200];
    snprintf(s, sizeof s, "eth=%d usb1=%d usb2=%d status on=%d blink=%d pattern=%d, bar on=%d blink=%d pattern=%d level=%d",
             l.on[0], l.on[1], l.on[2], l.on[3], l.blinking[3], l.pattern[3], l.on[4], l.blinking[4], l.pattern[4],
             l.level);
    return s;
}

// Which LEDs of `want` the reading does not show yet; "" when all do.
std::string differences(const Picture &want, const Leds &l) {
    std::string d;
    if (l.on[0] != want.eth) d += " eth";
    if (l.on[1] != want.usb1) d += " usb1";
    if (l.on[2] != want.usb2) d += " usb2";
    if (want.status ? !(l.blinking[3] && l.pattern[3] == want.status) : (l.on[3] || l.blinking[3])) d += " status";
    if (want.bar_pattern ? !(l.blinking[4] && l.pattern[4] == want.bar_pattern)
                         : (l.level != want.bar_level || l.blinking[4]))
        d += " bar";
    return d;
}

class Runner {
public:
    Runner(const Options &o, Result *r) : o_(o), r_(r), rng_(o.seed) {}

    bool run() {
        VboardOptions vo;
        vo.daemon = o_.daemon;
        if (!vboard_start(&b_, vo)) {
            r_->error = "board: " + b_.error;
            return false;
        }
        daemon_start_ns_ = now_ns();
        const int64_t t0 = now_ns();
        const int64_t end = t0 + int64_t(o_.minutes * 60e3) * kMs;
        bool ok = check(daemon_start_ns_ + (kStartupMs + kGateMs) * kMs + 2 * pass_ns(), "start-up");
        take_stats(&r_->start);
        int64_t next_sample = t0 + 60000 * kMs;
        while (ok && now_ns() < end) {
            ok = step();
            if (now_ns() >= next_sample) {
                Stats s;
                take_stats(&s);
                if (r_->after_minute.fds < 0) r_->after_minute = s;
                if (s.rss_kb > r_->rss_max_kb) r_->rss_max_kb = s.rss_kb;
                next_sample = now_ns() + 60000 * kMs;
            }
        }
        take_stats(&r_->end);
        r_->seconds = double(now_ns() - t0) / 1e9;
        r_->pass_ms = healthy_pass_ms();
        vboard_stop(&b_);
        return r_->error.empty();
    }

private:
    // ---- the board's commands -------------------------------------------
    bool cmd(const std::string &c) {
        trace("cmd " + c);
        recent_.push_back(c);
        if (recent_.size() > 24) recent_.pop_front();
        ++r_->events;
        if (vboard_cmd(&b_, c)) return true;
        r_->error = "board command failed: " + b_.error;
        return false;
    }

    void trace(const std::string &s) {
        if (o_.trace) fprintf(o_.trace, "%9.3f %s\n", double(now_ns() - trace_t0_) / 1e9, s.c_str()), fflush(o_.trace);
    }

    // The descriptors the daemon keeps: the fewest seen over more than a
    // second, so that the pipe of a command running at one sample (opened
    // and closed within a pass) does not count.
    void take_stats(Stats *s) {
        for (int i = 0; i < 7; ++i) {
            if (i) usleep(200 * 1000);
            std::string text;
            if (!vboard_cmd(&b_, "daemon stats", &text)) return;
            int fds;
            long rss;
            long long cpu = 0, children = 0;
            if (sscanf(text.c_str(), "pid=%*d fds=%d rss_kb=%ld cpu_ms=%lld children_cpu_ms=%lld", &fds, &rss, &cpu,
                       &children) != 4)
                return;
            if (s->fds < 0 || fds < s->fds) s->fds = fds;
            s->rss_kb = rss;
            s->cpu_ms = cpu + children + cpu_before_restarts_;
            s->t_ns = now_ns();
        }
        if (s->fds > r_->fds_max) r_->fds_max = s->fds;
    }

    // A healthy pass reads the temperature once: the mean gap between two
    // good reads that are one pass apart (not a retry, not a stall).
    double healthy_pass_ms() {
        double sum = 0;
        int n = 0;
        int64_t last = 0;
        for (const VboardI2c &t : vboard_i2c_log(&b_)) {
            if (t.addr != 0x18 || !t.read || t.command != 0x05 || t.error) continue;
            const double gap = double(t.t_ns - last) / 1e6;
            if (last && gap >= 900 && gap <= 3000) sum += gap, ++n;
            last = t.t_ns;
        }
        return n ? sum / n : 0;
    }

    int64_t rand_int(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    template <class T, size_t N> const T &pick(const T (&a)[N]) { return a[size_t(rand_int(0, N - 1))]; }

    // ---- timing of the daemon ----------------------------------------------
    // One pass as the state demands: its second of sleep, its work, and the
    // one-second pauses of the retries the state causes.
    int64_t pass_ns() const {
        int64_t ms = 1000 + o_.pass_work_ms;
        const bool wifi_faults = mem_.wlan_present && !(st_.as == AsMode::Answer && st_.as_byte);
        const bool upper = !st_.cable || (wifi_faults && (!st_.wlan_up || !st_.wlan_addr));
        if (!upper && st_.sensor_nak) ms += 3000;
        if (mem_.wlan_present && st_.tool_silent) ms += 6000;
        else if (mem_.wlan_present && !st_.infrastructure) ms += 3000;
        return ms * kMs;
    }

    // A pass while every run of the status tool hangs until its limit: the
    // WPS step's three runs and the signal step's three, each followed by
    // its one-second pause.
    int64_t hung_pass_ns() const {
        if (!mem_.wlan_present) return pass_ns();
        return (1000 + o_.pass_work_ms + 6 * (o_.tool_limit_ms + 1000)) * kMs;
    }
    // A pass whose first transfer waits out a held bus lock.
    int64_t held_pass_ns() const { return pass_ns() + int64_t(o_.lock_limit_ms) * kMs; }

    // ---- checks ------------------------------------------------------------
    // The LEDs must show the model's picture once two passes have run after
    // the last change (`deadline`); blink codes and a stopped pattern need a
    // little longer to be read.
    bool check(int64_t deadline, const std::string &what) {
        Picture want = settle(st_, &mem_, true, now_ns());
        const int64_t read_ms = want.status || want.bar_pattern ? kReadCodeMs : kReadDarkMs;
        int64_t limit = deadline + read_ms * kMs;
        if (want.bar_pattern == 7 || want.bar_pattern == 8)
            limit = std::min(limit, mem_.bar_timed_start_ns + kWpsFailNs - 1000 * kMs);
        Leds l;
        std::string daemon, diff;
        for (;;) {
            l = Leds{};
            if (!read_leds(&b_, &l, &daemon)) {
                r_->error = "board state: " + b_.error;
                return false;
            }
            diff = daemon.rfind("running", 0) == 0 ? differences(want, l) : " daemon " + daemon;
            const int64_t t = now_ns();
            // What counts is the picture once the two passes are over; a
            // match before then may be the old state that has yet to change.
            if ((diff.empty() && t >= deadline) || t >= limit) break;
            // Steady LEDs and the bar's level are written in the pass that
            // sees the change: they must be right by the deadline itself.
            const bool instant_wrong = l.on[0] != want.eth || l.on[1] != want.usb1 || l.on[2] != want.usb2 ||
                                       (!want.bar_pattern && l.level != want.bar_level);
            if (instant_wrong && t >= deadline + 300 * kMs) break;
            usleep(150 * 1000);
        }
        trace("check " + what + ": want " + soak::describe(want) + (diff.empty() ? " ok" : " MISMATCH" + diff));
        if (diff.empty()) {
            ++r_->checks_passed;
            return true;
        }
        ++r_->checks_failed;
        if (r_->first_mismatch.empty()) {
            std::string s = "seed " + std::to_string(o_.seed) + ", check " +
                            std::to_string(r_->checks_passed + r_->checks_failed) + " after " + what + ":\n  want " +
                            soak::describe(want) + "\n  read " + describe(l) + "\n  differs:" + diff +
                            "\n  last commands:";
            for (const std::string &c : recent_) s += "\n    " + c;
            r_->first_mismatch = s;
        }
        // A daemon that is gone cannot be checked further.
        return daemon.rfind("running", 0) == 0;
    }

    // While a hung tool or a held lock stalls parts of the daemon, a USB
    // stick must still be shown within the stall's limit and two passes.
    // The change comes two passes into the stall, when the main loop is
    // stuck in it if it is ever going to be.
    bool check_usb_during(int64_t deadline_after_ns, const std::string &what) {
        usleep(useconds_t(2 * pass_ns() / 1000));
        const int port = int(rand_int(0, 1));
        st_.usb[port] ^= 1;
        if (!cmd(std::string("usb ") + (st_.usb[port] ? "plug " : "unplug ") + std::to_string(port + 1))) return false;
        const int64_t deadline = now_ns() + deadline_after_ns;
        const int led = port + 1;
        Leds l;
        std::string daemon;
        for (;;) {
            l = Leds{};
            if (!read_leds(&b_, &l, &daemon)) return false;
            if (l.on[led] == st_.usb[port] || now_ns() >= deadline) break;
            usleep(150 * 1000);
        }
        const bool ok = l.on[led] == st_.usb[port];
        trace("check " + what + ": usb" + std::to_string(port + 1) + (ok ? " ok" : " MISMATCH"));
        if (ok) {
            ++r_->checks_passed;
            return true;
        }
        ++r_->checks_failed;
        if (r_->first_mismatch.empty())
            r_->first_mismatch = "seed " + std::to_string(o_.seed) + ": " + what + ": USB LED " + std::to_string(led) +
                                 " still " + std::to_string(l.on[led]) + " after the limit and two passes";
        return true;
    }

    // A uevent burst past the daemon's buffer makes its USB monitor log the
    // overrun at once, from its own thread: that record must come through.
    bool check_logging_after_restart() {
        std::string text;
        if (!vboard_cmd(&b_, "log", &text)) return false;
        const size_t seen = size_t(std::count(text.begin(), text.end(), '\n'));
        bool found = false;
        for (int attempt = 0; attempt < 3 && !found; ++attempt) {
            if (!cmd("usb burst 400")) return false;
            for (int64_t until = now_ns() + 3000 * kMs; !found && now_ns() < until; usleep(100 * 1000)) {
                if (!vboard_cmd(&b_, "log " + std::to_string(seen), &text)) return false;
                found = text.find("events lost") != std::string::npos;
            }
        }
        trace(std::string("check the daemon's records after the logger's restart: ") + (found ? "ok" : "MISMATCH"));
        if (found) {
            ++r_->checks_passed;
            return true;
        }
        ++r_->checks_failed;
        if (r_->first_mismatch.empty())
            r_->first_mismatch = "seed " + std::to_string(o_.seed) +
                                 ": no record of the daemon reached the logger after its restart (three uevent bursts)";
        return true;
    }

    // Held all through a second of the new daemon's start-up, when a
    // transfer holds it for milliseconds.
    bool lock_left_held() {
        for (int i = 0; i < 10; ++i) {
            std::string text;
            if (!vboard_cmd(&b_, "i2c lock", &text) || text != "value=0\n") return false;
            usleep(100 * 1000);
        }
        return true;
    }

    // ---- events ------------------------------------------------------------
    // A batch of one to three plain changes, or one change that stands alone
    // (WPS, the tool, the `as` service, the lock, the logger, a restart).
    bool step() {
        enum Kind { Usb, Burst, Cable, Speed, Temp, Nak, Power, Wlan, Addr, Signal, Wps, As, AsSilent, Tool,
                    ToolHang, Hold, Syslog, Restart, kKinds };
        static constexpr int kWeight[kKinds] = {12, 3, 6, 4, 6, 2, 6, 4, 4, 8, 5, 5, 2, 2, 2, 2, 2, 3};
        auto draw = [&] {
            int total = 0;
            for (int w : kWeight) total += w;
            int64_t x = rand_int(0, total - 1);
            for (int k = 0; k < kKinds; ++k)
                if ((x -= kWeight[k]) < 0) return Kind(k);
            return Usb;
        };
        // Every run begins with a restart, a held lock and a hung tool,
        // whatever the seed draws, so that even a short run meets them.
        Kind k = draw();
        if (steps_ == 0 && o_.restart) k = Restart;
        else if (steps_ == 1) k = Hold;
        else if (steps_ == 2) k = ToolHang;
        ++steps_;
        if (k == Restart && !o_.restart) k = Usb;
        std::string what;
        bool ok = true;
        int64_t extra_ms = 0;
        if (k >= Wps) {
            ok = solo(k, &what, &extra_ms);
        } else {
            const int n = int(rand_int(1, 3));
            for (int i = 0; ok && i < n; ++i) {
                const Kind more = i ? draw() : k;
                if (more < Wps) ok = plain(more, &what);
            }
        }
        if (!ok) return false;
        // The quiet period: nothing changes until the check is over.
        const int64_t settled = now_ns();
        int64_t deadline = settled + extra_ms * kMs + 2 * pass_ns();
        if (k == Restart) {
            deadline = daemon_start_ns_ + (kStartupMs + kGateMs) * kMs + 2 * pass_ns();
            // A daemon killed while one of its other threads held the bus
            // lock leaves it held: the new one's start-up waits the lock's
            // limit before it takes it over. Counted, and allowed for.
            if (lock_left_held()) {
                ++r_->restarts_lock_left_held;
                trace("the killed daemon left the bus lock held");
                deadline += int64_t(o_.lock_limit_ms) * kMs;
            }
        }
        if (!check(deadline, what)) return false;
        // A WPS failure pattern runs its 30 s; the next check comes once it
        // has run out, when the bar must show the signal level again.
        if (mem_.bar_row > 0) {
            // It starts up to two passes after the marker, runs out at most
            // one phase late, and the next pass stops it.
            const int64_t out = mem_.bar_timed_start_ns + kWpsFailNs + 3 * pass_ns() + 2500 * kMs;
            while (now_ns() < out) usleep(200 * 1000);
            return check(out, "the WPS failure pattern running out");
        }
        return true;
    }

    bool plain(int k, std::string *what) {
        // Steps of the sensor's resolution (1/8 degree), so that the value
        // read back is the one set: 85.125 is the first above the limit.
        static constexpr int kTemps[] = {40000, 60000, 85000, 85125, 90000, -10000, 84875, 120000};
        static constexpr int kSpeeds[] = {10, 100, 1000};
        static constexpr int kChannels[] = {1, 6, 11, 13, 14, 36, 100, 165, 166};
        char c[96];
        switch (k) {
        case 0: {   // Usb
            const int port = int(rand_int(0, 1));
            st_.usb[port] ^= 1;
            snprintf(c, sizeof c, "usb %s %d", st_.usb[port] ? "plug" : "unplug", port + 1);
            break;
        }
        case 1: {   // Burst: more uevents than the daemon's socket holds, then a stick
            snprintf(c, sizeof c, "usb burst %d", int(rand_int(50, 400)));
            if (!cmd(c)) return false;
            *what += std::string(c) + "; ";
            return plain(0, what);
        }
        case 2:
            st_.cable ^= 1;
            snprintf(c, sizeof c, "eth cable %s", st_.cable ? "plug" : "pull");
            break;
        case 3:
            st_.speed = pick(kSpeeds);
            st_.full = int(rand_int(0, 1));
            snprintf(c, sizeof c, "eth speed %d duplex %s", st_.speed, st_.full ? "full" : "half");
            break;
        case 4:
            st_.temp_mdeg = pick(kTemps);
            snprintf(c, sizeof c, "temp %.3f", st_.temp_mdeg / 1000.0);
            break;
        case 5:
            st_.sensor_nak ^= 1;
            snprintf(c, sizeof c, "i2c fail 0x18 %s", st_.sensor_nak ? "enxio" : "off");
            break;
        case 6:
            if (rand_int(0, 1)) st_.terminal ^= 1, snprintf(c, sizeof c, "power terminal %d", st_.terminal);
            else st_.barrel ^= 1, snprintf(c, sizeof c, "power barrel %d", st_.barrel);
            break;
        case 7:
            st_.wlan_up ^= 1;
            snprintf(c, sizeof c, "wlan %s", st_.wlan_up ? "up" : "down");
            break;
        case 8:
            st_.wlan_addr ^= 1;
            snprintf(c, sizeof c, "wlan addr %s", st_.wlan_addr ? "add" : "del");
            break;
        default: {  // Signal: strength, band or topology
            const int which = int(rand_int(0, 5));
            if (which < 4) st_.rssi = int(rand_int(-90, -50)), snprintf(c, sizeof c, "rssi %d", st_.rssi);
            else if (which == 4) st_.channel = pick(kChannels), snprintf(c, sizeof c, "channel %d", st_.channel);
            else {
                st_.infrastructure = rand_int(0, 3) != 0;
                snprintf(c, sizeof c, "topology %s", st_.infrastructure ? "Infrastructure" : "IBSS");
            }
        }
        }
        *what += std::string(c) + "; ";
        return cmd(c);
    }

    bool solo(int k, std::string *what, int64_t *extra_ms) {
        static constexpr int kCodes[] = {4, 5, 0, 12, 7};
        static constexpr int kBytes[] = {0, 0, 1, 7, 255};
        char c[96];
        switch (k) {
        case 10: {  // Wps
            const int which = int(rand_int(0, 5));
            if (which < 2) st_.wps = 1, snprintf(c, sizeof c, "wps start");
            else if (which == 2) st_.wps = 2, snprintf(c, sizeof c, "wps success");
            else if (which == 3) st_.wps = 0, snprintf(c, sizeof c, "wps clear");
            else st_.wps = 3, st_.wps_code = pick(kCodes), snprintf(c, sizeof c, "wps fail %d", st_.wps_code);
            *what = c;
            return cmd(c);
        }
        case 11: {  // As
            const int which = int(rand_int(0, 4));
            if (which < 3) st_.as = AsMode::Answer, st_.as_byte = pick(kBytes), snprintf(c, sizeof c, "as answer %d", st_.as_byte);
            else if (which == 3) st_.as = AsMode::Error, snprintf(c, sizeof c, "as error");
            else st_.as = AsMode::Off, snprintf(c, sizeof c, "as off");
            *what = c;
            return cmd(c);
        }
        case 12: {  // AsSilent: a few seconds without answers; going away ends the wait
            const int64_t ms = rand_int(1500, 5000);
            *what = "as silent " + std::to_string(ms) + " ms, then off";
            if (!cmd("as silent")) return false;
            usleep(useconds_t(ms) * 1000);
            st_.as = AsMode::Off;
            if (!cmd("as off")) return false;
            if (rand_int(0, 1)) {
                st_.as = AsMode::Answer;
                st_.as_byte = 0;
                *what += ", answer 0";
                return cmd("as answer 0");
            }
            return true;
        }
        case 13:    // Tool: silent for one check (its retries make every pass slow), then back
            st_.tool_silent = 1;
            if (!cmd("tool silent") || !check(now_ns() + 2 * pass_ns(), "tool silent")) return false;
            st_.tool_silent = 0;
            *what = "tool silent, then on";
            return cmd("tool on");
        case 14: {  // ToolHang
            const int64_t ms = o_.during_hang ? (2 * pass_ns() + 2 * hung_pass_ns()) / kMs + 2000 : rand_int(2000, 6000);
            *what = "tool hang " + std::to_string(ms) + " ms";
            const int64_t t = now_ns();
            if (!cmd("tool hang")) return false;
            if (o_.during_hang && !check_usb_during(2 * hung_pass_ns(), "a USB change while the tool hangs")) return false;
            while (now_ns() < t + ms * kMs) usleep(100 * 1000);
            // A run cut off by the hang retries with its one-second pauses.
            *extra_ms = 6000;
            return cmd(st_.tool_silent ? "tool silent" : "tool on");
        }
        case 15: {  // Hold
            const int seconds = o_.during_hold ? int((held_pass_ns() + 3 * pass_ns()) / kMs / 1000 + 3) : int(rand_int(2, 5));
            *what = "i2c hold " + std::to_string(seconds);
            const int64_t t = now_ns();
            if (!cmd(*what)) return false;
            if (o_.during_hold &&
                !check_usb_during(held_pass_ns() + pass_ns(), "a USB change while the bus lock is held"))
                return false;
            while (now_ns() < t + seconds * 1000 * kMs + 200 * kMs) usleep(100 * 1000);
            // Three failed sensor reads, a second apart, may end the pass.
            *extra_ms = 3000;
            return true;
        }
        case 16: {  // Syslog: the daemon's records must reach the new logger
            snprintf(c, sizeof c, "syslog restart %d", int(rand_int(0, 1500)));
            *what = c;
            return cmd(c) && check_logging_after_restart();
        }
        default: {  // Restart: presence is found afresh, the engine starts from nothing
            *what = "daemon restart";
            std::string before;
            vboard_cmd(&b_, "daemon stats", &before);
            long long cpu = 0, children = 0;
            if (sscanf(before.c_str(), "pid=%*d fds=%*d rss_kb=%*d cpu_ms=%lld children_cpu_ms=%lld", &cpu, &children) == 2)
                cpu_before_restarts_ += cpu + children;
            if (!cmd("daemon restart")) return false;
            daemon_start_ns_ = now_ns();
            ++r_->restarts;
            mem_ = DaemonMemory{};
            mem_.wlan_present = st_.wlan_up;
            return true;
        }
        }
    }

    const Options &o_;
    Result *r_;
    std::mt19937_64 rng_;
    Vboard b_;
    BoardState st_;
    DaemonMemory mem_;
    int64_t daemon_start_ns_ = 0;
    long long cpu_before_restarts_ = 0;
    uint64_t steps_ = 0;
    std::deque<std::string> recent_;
    int64_t trace_t0_ = now_ns();
};

}  // namespace

bool run(const Options &o, Result *r) {
    *r = Result{};
    Runner runner(o, r);
    return runner.run();
}

std::string report(const Options &o, const Result &r) {
    char s[1024];
    const double cpu_per_s = r.end.cpu_ms >= 0 && r.start.cpu_ms >= 0 && r.end.t_ns > r.start.t_ns
                                 ? double(r.end.cpu_ms - r.start.cpu_ms) / (double(r.end.t_ns - r.start.t_ns) / 1e9)
                                 : -1.0;
    snprintf(s, sizeof s,
             "seed %llu, %.1f min, restarts %s (the bus lock left held by the killed daemon: %llu)\n"
             "events applied: %llu\n"
             "checks passed: %llu, failed: %llu\n"
             "descriptors: %d at start, %d after a minute, %d at end (most at a minute's sample: %d)\n"
             "VmRSS: %ld kB at start, %ld kB after a minute, %ld kB at end (most at a minute's sample: %ld kB)\n"
             "CPU: %.1f ms per second of run (the daemon and its commands); a healthy pass took %.0f ms: "
             "%.1f ms per pass\n",
             (unsigned long long)o.seed, r.seconds / 60, o.restart ? std::to_string(r.restarts).c_str() : "off",
             (unsigned long long)r.restarts_lock_left_held,
             (unsigned long long)r.events, (unsigned long long)r.checks_passed, (unsigned long long)r.checks_failed,
             r.start.fds, r.after_minute.fds, r.end.fds, r.fds_max, r.start.rss_kb, r.after_minute.rss_kb,
             r.end.rss_kb, r.rss_max_kb,
             cpu_per_s, r.pass_ms, cpu_per_s * r.pass_ms / 1000);
    std::string out = s;
    if (!r.first_mismatch.empty()) out += "first mismatch: " + r.first_mismatch + "\n";
    if (!r.error.empty()) out += "error: " + r.error + "\n";
    return out;
}

}  // namespace soak
