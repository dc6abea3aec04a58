#include "soak_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "soak_model.h"
#include "soak_oracle.h"

namespace soak {
namespace {

constexpr int64_t kMs = 1000 * 1000;
// Start-up before the first pass: the bus, the USB and interface probes.
constexpr int64_t kStartupMs = 3000;
// A check that has not decided this long after its deadline and observed
// time is counted as failed: the longest code's cycle (6.4 s) and its
// longest phase, so that one whole cycle of complete phases fits.
constexpr int64_t kDecideMs = 6400 + 2000 + 1000;

int64_t now_ns() { return vb::mono_ns(); }

class Runner {
public:
    Runner(const Options &o, Result *r) : o_(o), r_(r), rng_(o.seed) {}

    bool run() {
        VboardOptions vo;
        vo.daemon = o_.daemon;
        vo.raw_as = o_.raw_as;
        if (!vboard_start(&b_, vo)) {
            r_->error = "board: " + b_.error;
            return false;
        }
        daemon_start_ns_ = now_ns();
        const int64_t t0 = t0_ = now_ns();
        // The daemon logs under its program's name: on the device "diag",
        // here whatever file the run was given.
        const std::string prog = o_.daemon.empty() ? "diag" : o_.daemon;
        record_tag_ = " " + prog.substr(prog.rfind('/') + 1) + ": ";
        const int64_t end = t0 + int64_t(o_.minutes * 60e3) * kMs;
        const int64_t deadline = daemon_start_ns_ + (kStartupMs * kMs + kGateNs) + 2 * pass_ns();
        bool ok = check(deadline, "start-up", gate_judge(t0, deadline));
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
        // A run that stops before its time has not passed, whatever it
        // checked until then.
        if (!ok && r_->error.empty())
            r_->error = "the run stopped after " + std::to_string(r_->checks_passed + r_->checks_failed) +
                        " checks: " + (b_.error.empty() ? "the daemon is gone" : b_.error);
        if (ok) check_as_records();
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
        changed_ns_ = now_ns();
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
            int fds;
            long rss;
            long long cpu = 0, children = 0;
            if (!vboard_cmd(&b_, "daemon stats", &text) ||
                sscanf(text.c_str(), "pid=%*d fds=%d rss_kb=%ld cpu_ms=%lld children_cpu_ms=%lld", &fds, &rss, &cpu,
                       &children) != 4) {
                // A figure the run cannot take is not a figure that matches.
                if (r_->error.empty()) r_->error = "daemon stats: " + (b_.error.empty() ? text : b_.error);
                return;
            }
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

    // A pass whose first transfer waits out a held bus lock.
    int64_t held_pass_ns() const { return pass_ns() + int64_t(o_.lock_limit_ms) * kMs; }

    // ---- checks ------------------------------------------------------------
    // The LED writes recorded since the last call; older ones are dropped
    // once no judgement can look at them (the last write of each LED stays:
    // it is that LED's state).
    bool refresh() {
        b_.error.clear();
        std::vector<vb::LedEvent> more = vboard_timeline_since(&b_, &tl_from_);
        if (!b_.error.empty()) {
            r_->error = "board timeline: " + b_.error;
            return false;
        }
        tl_.insert(tl_.end(), more.begin(), more.end());
        const int64_t keep = now_ns() - 120000 * kMs;
        if (tl_.size() > 20000 && !tl_.empty() && tl_.front().t_ns < keep) {
            Timeline kept;
            bool last[vb::kLedCount] = {};
            for (size_t i = tl_.size(); i-- > 0;) {
                const vb::LedEvent &e = tl_[i];
                if (e.t_ns >= keep || !last[e.led]) kept.push_back(e);
                if (e.t_ns < keep) last[e.led] = true;
            }
            std::reverse(kept.begin(), kept.end());
            tl_.swap(kept);
        }
        return true;
    }

    bool daemon_running(std::string *status) {
        if (!vboard_cmd(&b_, "daemon status", status)) {
            r_->error = "daemon status: " + b_.error;
            return false;
        }
        return status->rfind("running", 0) == 0;
    }

    // Counts a check; the first that fails is kept with the commands that
    // led to it. A check that could not decide fails.
    void verdict(const Judgement &j, const std::string &what) {
        const bool ok = j.verdict == Verdict::Pass;
        trace("check " + what + (ok ? ": ok" : j.verdict == Verdict::Fail ? ": MISMATCH " + j.why : ": UNDECIDED " + j.why));
        if (ok) {
            ++r_->checks_passed;
            return;
        }
        ++r_->checks_failed;
        if (j.verdict == Verdict::Undecided) ++r_->checks_undecided;
        char at[32];
        snprintf(at, sizeof at, "%.1f min", double(now_ns() - t0_) / 60e9);
        r_->failures.push_back(std::string(at) + ", check " + std::to_string(r_->checks_passed + r_->checks_failed) +
                               " after " + what + ": " + (j.verdict == Verdict::Fail ? "" : "could not decide: ") +
                               j.why);
        if (r_->first_mismatch.empty()) {
            std::string s = "seed " + std::to_string(o_.seed) + ", check " +
                            std::to_string(r_->checks_passed + r_->checks_failed) + " after " + what + ":\n  " +
                            (j.verdict == Verdict::Fail ? "" : "could not decide: ") + j.why + "\n  last commands:";
            for (const std::string &c : recent_) s += "\n    " + c;
            r_->first_mismatch = s;
        }
    }

    // Judges until the judgement decides or `limit` passes, then counts it.
    // False when the board failed or the daemon is gone.
    // `meanwhile`, when given, runs between two looks (an episode that ends
    // while the check waits); false from it ends the run.
    bool judge(const std::function<Judgement(int64_t)> &f, int64_t limit, const std::string &what,
               const std::function<bool()> &meanwhile = nullptr) {
        Judgement j;
        for (;;) {
            if (!refresh()) return false;
            const int64_t t = now_ns();
            j = f(t);
            if (j.verdict != Verdict::Undecided || t >= limit) break;
            if (meanwhile && !meanwhile()) return false;
            usleep(150 * 1000);
        }
        std::string status;
        if (!daemon_running(&status)) {
            if (!r_->error.empty()) return false;
            add(&j, {Verdict::Fail, "the daemon is not running: " + status});
        }
        verdict(j, what);
        return j.verdict != Verdict::Fail || status.rfind("running", 0) == 0;
    }

    // The time a quiet period is watched after its deadline: a whole pass,
    // so that an LED written again on every pass is written in it.
    int64_t observe_ns() const { return pass_ns() + kToleranceNs; }

    // The LEDs must show the model's picture once two passes have run after
    // the last change (`deadline`), and keep showing it untouched. A WPS
    // failure code the change started is watched through its 30 s, until
    // the bar shows the level again. `extra` judges alongside (the gate).
    bool check(int64_t deadline, const std::string &what,
               const std::function<Judgement(int64_t)> &extra = nullptr) {
        Quiet q;
        q.want = settle(st_, &mem_, true, now_ns());
        q.changed_ns = changed_ns_;
        q.deadline_ns = deadline + kToleranceNs;
        q.observe_ns = observe_ns();
        q.bar_timed = mem_.bar_row > 0 && mem_.bar_timed_start_ns >= step_ns_;
        // Time for one stall of the host to be waited out (see judge_code).
        int64_t limit = q.deadline_ns + q.observe_ns + 2 * kDecideMs * kMs;
        Timed t;
        if (q.bar_timed) {
            t.code = 6 + mem_.bar_row;
            t.from_ns = changed_ns_;
            t.start_by_ns = deadline;
            t.after_ns = 2 * pass_ns();
            t.level_after = st_.tool_silent ? 0 : bar_level(st_.channel, st_.rssi, st_.infrastructure);
            limit = std::max(limit, t.from_ns + timed_span_ns(t) + 2000 * kMs);
        }
        const bool ok = judge(
            [&](int64_t now) {
                Judgement j = judge_quiet(tl_, q, now);
                if (q.bar_timed) add(&j, judge_timed(tl_, t, now));
                if (extra) add(&j, extra(now));
                return j;
            },
            limit, what + ": want " + soak::describe(q.want) + (q.bar_timed ? " (for 30 s)" : ""));
        // Whatever the verdict, the next change comes once the code is over:
        // a check must not straddle its end.
        if (q.bar_timed)
            while (now_ns() < t.from_ns + timed_span_ns(t)) usleep(200 * 1000);
        return ok;
    }

    // While a hung tool or a held lock stalls parts of the daemon, a USB
    // stick must still be shown by `by_ns` after it is plugged. The change
    // comes two passes into the stall, when the main loop is stuck in it if
    // it is ever going to be.
    bool check_usb_during(int64_t by_ns, const std::string &what, const std::function<bool()> &meanwhile = nullptr) {
        usleep(useconds_t(2 * pass_ns() / 1000));
        const int port = int(rand_int(0, 1));
        st_.usb[port] ^= 1;
        const int64_t changed = now_ns();
        if (!cmd(std::string("usb ") + (st_.usb[port] ? "plug " : "unplug ") + std::to_string(port + 1))) return false;
        const int led = port + 1, want = st_.usb[port];
        return judge([&](int64_t now) { return judge_follow(tl_, led, want, changed, changed + by_ns, now); },
                     changed + by_ns + 2 * kToleranceNs, what, meanwhile);
    }

    // A uevent burst past the daemon's buffer makes its USB monitor log the
    // overrun at once, from its own thread: that record, or any other of the
    // daemon's, must come through. The buffer holds some 30 uevents, and a
    // monitor that keeps pace with a short burst loses none, so the bursts
    // are long ones.
    bool check_logging_after_restart() {
        std::string text;
        if (!vboard_cmd(&b_, "log", &text)) return false;
        const size_t seen = size_t(std::count(text.begin(), text.end(), '\n'));
        bool found = false;
        for (int attempt = 0; attempt < 3 && !found; ++attempt) {
            if (!cmd("usb burst 4000")) return false;
            for (int64_t until = now_ns() + 3000 * kMs; !found && now_ns() < until; usleep(100 * 1000)) {
                if (!vboard_cmd(&b_, "log " + std::to_string(seen), &text)) return false;
                found = text.find(record_tag_) != std::string::npos;
            }
        }
        verdict(found ? Judgement{} : Judgement{Verdict::Fail, "no record of the daemon reached the logger after its "
                                                               "restart (three uevent bursts)"},
                "the daemon's records after the logger's restart");
        return true;
    }

    // The board's `as` stand-in logs every query that is not what the
    // daemon must send; a run with one fails.
    void check_as_records() {
        std::string text;
        if (!vboard_cmd(&b_, "log", &text)) {
            r_->error = "log: " + b_.error;
            return;
        }
        const size_t at = text.find("as stand-in:");
        verdict(at == std::string::npos ? Judgement{}
                                        : Judgement{Verdict::Fail, text.substr(at, text.find('\n', at) - at)},
                "the association queries as the as service read them");
    }

    // Held all through a second of the new daemon's start-up, when a
    // transfer holds it for milliseconds. -1 when the board cannot tell.
    int lock_left_held() {
        for (int i = 0; i < 10; ++i) {
            std::string text;
            if (!vboard_cmd(&b_, "i2c lock", &text)) {
                r_->error = "i2c lock: " + b_.error;
                return -1;
            }
            if (text != "value=0\n") return 0;
            usleep(100 * 1000);
        }
        return 1;
    }

    // The Wi-Fi evaluations begin five seconds after a start: nothing of
    // Wi-Fi on the bar before, its level or a code by `deadline`. The
    // daemon was started no earlier than a reply's latency before the
    // command that started it returned.
    std::function<Judgement(int64_t)> gate_judge(int64_t from, int64_t deadline) {
        const bool expect = mem_.wlan_present && wifi_visible();
        const int64_t spawn = daemon_start_ns_ - kToleranceNs;
        return [this, from, spawn, deadline, expect](int64_t now) {
            return judge_gate(tl_, from, spawn, deadline, expect, now);
        };
    }

    bool wifi_visible() const {
        DaemonMemory m = mem_;
        const Picture p = settle(st_, &m, true, now_ns());
        return p.bar_level > 0 || p.bar_pattern;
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
        Kind k = draw();
        static constexpr Kind kOpening[] = {Restart, Hold, ToolHang};
        while (opening_ < 3 && !(o_.open_with & (1u << opening_))) ++opening_;
        if (opening_ < 3) k = kOpening[opening_++];
        ++steps_;
        if (k == Restart && !o_.restart) k = Usb;
        step_ns_ = now_ns();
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
        if (k != Restart) return check(deadline, what);
        deadline = daemon_start_ns_ + (kStartupMs * kMs + kGateNs) + 2 * pass_ns();
        // A daemon killed while one of its threads held the bus lock leaves
        // it held for every program of the device until the lock's limit:
        // a fault of the daemon's termination, counted and failed. The new
        // daemon's start-up then waits that limit out.
        const int held = lock_left_held();
        if (held < 0) return false;
        if (held) {
            ++r_->restarts_lock_left_held;
            verdict({Verdict::Fail, "the killed daemon left the bus lock /i2c_sem held"}, what);
            deadline += int64_t(o_.lock_limit_ms) * kMs;
        }
        return check(deadline, what, gate_judge(daemon_start_ns_, deadline));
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
            // Long enough for a run to reach its limit and be ended (SIGTERM,
            // then SIGKILL a second later); while it lasts every run hangs,
            // so the main loop gets through a pass only once it is over.
            const int64_t ms = o_.during_hang ? 2 * pass_ns() / kMs + o_.tool_limit_ms + 1000 + 2000 : rand_int(2000, 6000);
            *what = "tool hang " + std::to_string(ms) + " ms";
            const int64_t t = now_ns(), over = t + ms * kMs;
            if (!cmd("tool hang")) return false;
            bool released = false;
            auto release = [&] {
                if (released || now_ns() < over) return true;
                released = true;
                return cmd(st_.tool_silent ? "tool silent" : "tool on");
            };
            // Once it is over, the run it left waiting ends at once and is
            // tried again after its one-second pause; then two passes.
            if (o_.during_hang &&
                !check_usb_during(ms * kMs - 2 * pass_ns() + 1000 * kMs + 2 * pass_ns(), "a USB change while the tool hangs",
                                  release))
                return false;
            while (now_ns() < over) usleep(100 * 1000);
            *extra_ms = 6000;   // a run cut off by the hang retries with its one-second pauses
            return release();
        }
        case 15: {  // Hold
            const int seconds = o_.during_hold ? int((held_pass_ns() + 3 * pass_ns()) / kMs / 1000 + 3) : int(rand_int(2, 5));
            *what = "i2c hold " + std::to_string(seconds);
            const int64_t t = now_ns();
            if (!cmd(*what)) return false;
            // The main loop never waits on the bus for the GPIO LEDs.
            if (o_.during_hold && !check_usb_during(2 * pass_ns(), "a USB change while the bus lock is held"))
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
            // The gate is judged on the bar: give it something to show.
            if (st_.wlan_up && !wifi_visible()) {
                st_.rssi = -55, st_.infrastructure = 1;
                if (!cmd("rssi -55") || !cmd("topology Infrastructure")) return false;
                *what = "rssi -55; topology Infrastructure; daemon restart";
            }
            std::string before;
            vboard_cmd(&b_, "daemon stats", &before);
            long long cpu = 0, children = 0;
            if (sscanf(before.c_str(), "pid=%*d fds=%*d rss_kb=%*d cpu_ms=%lld children_cpu_ms=%lld", &cpu, &children) == 2)
                cpu_before_restarts_ += cpu + children;
            if (!cmd("daemon restart")) return false;
            daemon_start_ns_ = changed_ns_ = now_ns();   // the writes since are the new daemon's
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
    int64_t changed_ns_ = 0;          // when the last command went out
    int64_t step_ns_ = 0;             // when the current step began
    Timeline tl_;
    size_t tl_from_ = 0;
    long long cpu_before_restarts_ = 0;
    uint64_t steps_ = 0;
    int opening_ = 0;
    std::deque<std::string> recent_;
    int64_t t0_ = 0;
    std::string record_tag_ = " diag: ";   // how the daemon's records begin in the board's log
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
             "checks passed: %llu, failed: %llu (of them undecided: %llu)\n"
             "descriptors: %d at start, %d after a minute, %d at end (most at a minute's sample: %d)\n"
             "VmRSS: %ld kB at start, %ld kB after a minute, %ld kB at end (most at a minute's sample: %ld kB)\n"
             "CPU: %.1f ms per second of run (the daemon and its commands); a healthy pass took %.0f ms: "
             "%.1f ms per pass\n",
             (unsigned long long)o.seed, r.seconds / 60, o.restart ? std::to_string(r.restarts).c_str() : "off",
             (unsigned long long)r.restarts_lock_left_held,
             (unsigned long long)r.events, (unsigned long long)r.checks_passed, (unsigned long long)r.checks_failed,
             (unsigned long long)r.checks_undecided,
             r.start.fds, r.after_minute.fds, r.end.fds, r.fds_max, r.start.rss_kb, r.after_minute.rss_kb,
             r.end.rss_kb, r.rss_max_kb,
             cpu_per_s, r.pass_ms, cpu_per_s * r.pass_ms / 1000);
    std::string out = s;
    if (!r.first_mismatch.empty()) out += "first mismatch: " + r.first_mismatch + "\n";
    if (!r.failures.empty()) {
        out += "failed checks:\n";
        for (const std::string &f : r.failures) out += "  " + f + "\n";
    }
    if (!r.error.empty()) out += "error: " + r.error + "\n";
    return out;
}

}  // namespace soak
