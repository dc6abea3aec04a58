// Judging an expectation from what the board recorded. Every LED condition
// is read from the writes' own time stamps, not from samples of the LED, so
// a glitch of a few milliseconds or one phase too long is seen wherever it
// falls. Only the chip registers and the daemon's state are sampled.
#include <regex.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "scenario.h"

namespace sc {

namespace {

// The default tolerance of a phase's or a level's length, from the board's
// timer floor measured with bench_led_timing on this 2-core host while other
// builds kept it loaded (load average above 2): a 200 ms sleep ends 0.19 ms
// late in the median, 19.7 ms at the 99th percentile and 72 ms at worst; the
// bar's phases (two I2C trips a toggle) deviate by 52 ms at the 99th
// percentile and 56 ms at worst, the status LED's by 24 ms. Twice the worst
// deviation seen, rounded up: 150 ms. It stays below the 250 ms at which a
// 200 ms flash would pass for a 700 ms one, so no code passes for another.
constexpr int64_t kDefaultToleranceMs = 150;

// The longest phases of any code: a level lasting longer than these (plus
// the tolerance) is steady, not a blink phase.
constexpr int64_t kLongestOnNs = 700000000;
constexpr int64_t kLongestOffNs = 2000000000;
constexpr int64_t kShortestPhaseNs = 200000000;

struct Code {
    int pattern;
    std::vector<int> ms;
};
const Code kCodes[] = {
    {1, {700, 300, 700, 300, 200, 200, 200, 2000}},
    {2, {700, 300, 700, 300, 700, 300, 200, 200, 200, 2000}},
    {3, {700, 300, 700, 300, 700, 300, 200, 200, 200, 200, 200, 2000}},
    {4, {700, 300, 200, 200, 200, 200, 200, 2000}},
    {5, {700, 300, 200, 200, 200, 2000}},
    {6, {200, 200}},
    {7, {700, 300, 700, 300, 700, 300, 200, 200, 200, 2000}},
    {8, {700, 300, 700, 300, 700, 300, 200, 200, 200, 200, 200, 200, 200, 2000}},
};

double ms_of(int64_t ns) { return double(ns) / 1e6; }

std::string at(int64_t t_ns, int64_t zero_ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3fs", double(t_ns - zero_ns) / 1e9);
    return buf;
}

// The writes of `led` up to `now_ns`: a write stamped after the moment the
// observation stands for has not happened yet as far as a verdict goes.
std::vector<vb::LedEvent> writes_of(const std::vector<vb::LedEvent> &all, int led, int64_t now_ns) {
    std::vector<vb::LedEvent> out;
    for (const vb::LedEvent &e : all)
        if (e.led == led && e.t_ns <= now_ns) out.push_back(e);
    return out;
}

bool holds(const Condition &c, const vb::LedEvent &e) {
    switch (c.kind) {
    case CondKind::Steady: return (e.on != 0) == (c.on != 0);
    case CondKind::Dark: return e.on == 0;
    case CondKind::BarLevel: return vb::bar_level(e.raw) == c.level;
    case CondKind::BarByte: return e.raw == c.byte;
    default: return false;
    }
}

std::string value_text(const Condition &c, const vb::LedEvent &e) {
    char buf[48];
    if (c.led == vb::kLedBar) snprintf(buf, sizeof buf, "level %d (0x%02X)", vb::bar_level(e.raw), e.raw);
    else snprintf(buf, sizeof buf, "%s", e.on ? "on" : "off");
    return buf;
}

// A level held by the LED: steady (or dark for long enough) from the write
// that began it. The first time it is true within the window counts, and
// from then on it must hold.
Judgement judge_level(const Condition &c, const Observation &o, const Window &w) {
    Judgement j;
    const std::vector<vb::LedEvent> ws = writes_of(o.leds, c.led, o.now_ns);
    int64_t need;
    const bool always = c.kind == CondKind::Dark && c.dark_ns < 0;
    if (c.kind == CondKind::Dark) need = std::max<int64_t>(c.dark_ns, 0);
    else {
        bool lit = c.kind == CondKind::Steady ? c.on != 0
                   : c.kind == CondKind::BarLevel ? c.level > 0
                                                  : vb::bar_level(c.byte) > 0;
        need = (lit ? kLongestOnNs : kLongestOffNs) + w.tolerance_ns;
    }
    const int64_t deadline = w.start_ns + w.within_ns;
    std::string seen;
    bool first_run_seen = false;
    for (size_t i = 0; i < ws.size(); ++i) {
        if (!holds(c, ws[i]) || (i > 0 && holds(c, ws[i - 1]))) continue;
        // Always dark: only the run the daemon began by putting the LED out
        // counts (exporting an active-low line lights it for a moment before).
        if (always && first_run_seen) break;
        first_run_seen = true;
        // A run of writes that all hold, from ws[i] up to the first that does not.
        size_t k = i + 1;
        while (k < ws.size() && holds(c, ws[k])) ++k;
        const int64_t begin = ws[i].t_ns;
        const bool open = k == ws.size();
        const int64_t end = open ? o.now_ns : ws[k].t_ns;
        if (!open && end <= w.start_ns) continue;          // over before the step began
        // A level is true from the write that began it; dark for D from D
        // after that write, so with no window the LED must have been dark
        // for D when the step began.
        const int64_t since = std::max(c.kind == CondKind::Dark ? begin + need : begin, w.start_ns);
        if (since > deadline) break;
        if (end - begin < need) {
            if (open) return j;                           // may still last long enough
            // Appended piece by piece: gcc 12 at -O3 warns falsely
            // (-Wrestrict) on a literal + temporary string chain here.
            seen += ' ';
            seen += value_text(c, ws[i]);
            seen += " for ";
            seen += std::to_string(int64_t(ms_of(end - begin)));
            seen += "ms at ";
            seen += at(begin, w.start_ns);
            seen += ';';
            continue;
        }
        if (!open && end < since + w.hold_ns) {
            j.verdict = Verdict::Failed;
            j.why = "true from " + at(since, w.start_ns) + ", but " + value_text(c, ws[k]) + " at " +
                    at(end, w.start_ns) + ", within the hold of " + format_duration(w.hold_ns);
            return j;
        }
        if (open && o.now_ns < since + w.hold_ns) return j;
        j.verdict = Verdict::Met;
        j.met_ns = since;
        return j;
    }
    if (o.now_ns <= deadline) return j;
    j.verdict = Verdict::Failed;
    const vb::LedEvent *lit = nullptr;
    bool dark_seen = false;
    for (const vb::LedEvent &e : ws) {
        dark_seen = dark_seen || holds(c, e);
        if (!lit && dark_seen && !holds(c, e)) lit = &e;
    }
    if (ws.empty()) j.why = "the LED was never written";
    else if (always && lit) j.why = "written " + value_text(c, *lit) + " at " + at(lit->t_ns, w.start_ns);
    else {
        const vb::LedEvent &last = ws.back();
        j.why = "not within " + format_duration(w.within_ns) + "; last written " + value_text(c, last) + " at " +
                at(last.t_ns, w.start_ns);
        if (!seen.empty()) j.why += "; too short to be steady:" + seen;
    }
    return j;
}

// A blink code, phase by phase from the start of a cycle: each phase within
// the tolerance of its length, each write a change (a restarted pattern
// writes the LED lit twice or cuts a phase short), a lit bar at level 1.
Judgement judge_blinks(const Condition &c, const Observation &o, const Window &w) {
    Judgement j;
    const std::vector<int> code = blink_code_ms(c.pattern);
    const std::vector<vb::LedEvent> ws = writes_of(o.leds, c.led, o.now_ns);
    const int64_t tol = w.tolerance_ns, deadline = w.start_ns + w.within_ns;
    const size_t phases = c.phases > 0 ? size_t(c.phases) : c.pattern == 6 ? 8 : code.size();
    const int64_t pause_ns = int64_t(code.back()) * 1000000;
    std::string first_why;
    bool candidate_pending = false;
    for (size_t i = 0; i < ws.size(); ++i) {
        const vb::LedEvent &e = ws[i];
        if (!e.on || e.t_ns < w.start_ns) continue;
        if (e.t_ns > deadline) break;
        // The start of a cycle: the LED's first write; lit after a dark
        // spell as long as the code's pause; lit right after a dark write
        // that is no phase of any code (the daemon stopping what the LED
        // showed and starting the code in one pass); or the bar changing
        // its byte from a level to the code's first flash.
        bool start = i == 0;
        if (i > 0) {
            const vb::LedEvent &p = ws[i - 1];
            if (!p.on) {
                size_t d = i - 1;
                while (d > 0 && !ws[d - 1].on) --d;
                const int64_t dark = e.t_ns - ws[d].t_ns;
                start = dark >= pause_ns - tol || dark < kShortestPhaseNs - tol;
            } else {
                start = c.led == vb::kLedBar && p.raw != e.raw;
            }
        }
        if (!start) continue;
        const int64_t hold_end = e.t_ns + w.hold_ns;
        std::string why;
        bool pending = false;
        size_t k = 0;
        for (;; ++k) {
            if (i + k >= ws.size()) {
                pending = true;
                break;
            }
            const vb::LedEvent &p = ws[i + k];
            if (k >= phases && p.t_ns >= hold_end) break;
            const int want_on = k % 2 == 0;
            const int64_t want = int64_t(code[k % code.size()]) * 1000000;
            char buf[160];
            if ((p.on != 0) != (want_on != 0)) {
                snprintf(buf, sizeof buf, "phase %zu at %s: written %s twice (the pattern restarted?)", k,
                         at(p.t_ns, w.start_ns).c_str(), p.on ? "on" : "off");
                why = buf;
                break;
            }
            if (c.led == vb::kLedBar && p.on && vb::bar_level(p.raw) != 1) {
                snprintf(buf, sizeof buf, "phase %zu at %s: the bar lit at level %d (0x%02X), not 1", k,
                         at(p.t_ns, w.start_ns).c_str(), vb::bar_level(p.raw), p.raw);
                why = buf;
                break;
            }
            const bool last = i + k + 1 >= ws.size();
            if (!last && (ws[i + k + 1].on != 0) == (p.on != 0)) {
                snprintf(buf, sizeof buf, "phase %zu at %s: written %s twice (the pattern restarted?)", k + 1,
                         at(ws[i + k + 1].t_ns, w.start_ns).c_str(), p.on ? "on" : "off");
                why = buf;
                break;
            }
            // A phase that reaches past the hold is judged up to its end only:
            // the pattern may stop after that.
            int64_t len = last ? o.now_ns - p.t_ns : ws[i + k + 1].t_ns - p.t_ns;
            const bool past_hold = k >= phases && p.t_ns + len > hold_end;
            if (past_hold) len = std::min(len, hold_end - p.t_ns);
            if (len > want + tol) {
                snprintf(buf, sizeof buf, "phase %zu (%s %dms) at %s lasted %.0fms%s", k, want_on ? "on" : "off",
                         code[k % code.size()], at(p.t_ns, w.start_ns).c_str(), ms_of(len), last ? " so far" : "");
                why = buf;
                break;
            }
            if (past_hold) break;
            if (last) {
                pending = true;
                break;
            }
            if (len < want - tol) {
                snprintf(buf, sizeof buf, "phase %zu (%s %dms) at %s lasted %.0fms", k, want_on ? "on" : "off",
                         code[k % code.size()], at(p.t_ns, w.start_ns).c_str(), ms_of(len));
                why = buf;
                break;
            }
        }
        if (why.empty() && !pending) {
            j.verdict = Verdict::Met;
            j.met_ns = e.t_ns;
            return j;
        }
        if (pending) {
            candidate_pending = true;
            break;
        }
        // A code shown for its phases that breaks during the hold is a fault
        // (a glitch, a restart); a cycle that breaks earlier may be another
        // code still on show, and a later cycle may match.
        if (k >= phases) {
            j.verdict = Verdict::Failed;
            j.why = "pattern " + std::to_string(c.pattern) + " from " + at(e.t_ns, w.start_ns) +
                    ", but during the hold: " + why;
            return j;
        }
        if (first_why.empty()) first_why = why;
    }
    if (candidate_pending || o.now_ns <= deadline) return j;
    j.verdict = Verdict::Failed;
    j.why = first_why.empty() ? "no cycle of pattern " + std::to_string(c.pattern) + " began within " +
                                    format_duration(w.within_ns)
                              : "pattern " + std::to_string(c.pattern) + ": " + first_why;
    return j;
}

Judgement judge_log(const Condition &c, const Observation &o, const Window &w) {
    Judgement j;
    regex_t re;
    if (regcomp(&re, c.regex.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        j.verdict = Verdict::Failed;
        j.why = "not a regular expression";
        return j;
    }
    for (size_t i = w.log_from; i < o.log.size(); ++i) {
        const LogRecord &r = o.log[i];
        if (c.log_level >= 0 && (r.priority < 0 || (r.priority & 7) != c.log_level)) continue;
        if (regexec(&re, r.text.c_str(), 0, nullptr, 0) != 0) continue;
        if (r.t_ns > w.start_ns + w.within_ns) break;
        j.verdict = Verdict::Met;
        j.met_ns = std::max(r.t_ns, w.start_ns);
        break;
    }
    regfree(&re);
    if (j.verdict == Verdict::Pending && o.now_ns > w.start_ns + w.within_ns) {
        j.verdict = Verdict::Failed;
        j.why = "no such record within " + format_duration(w.within_ns) + " (" +
                std::to_string(o.log.size() - std::min(o.log.size(), w.log_from)) + " records logged meanwhile)";
    }
    return j;
}

bool sample_holds(const Condition &c, const Sample &s) {
    if (c.kind == CondKind::Chip) return s.value == c.value;
    if (c.running) return s.value == 1;
    if (s.value != 2) return false;
    if (c.exit_status >= 0) return WIFEXITED(s.status) && WEXITSTATUS(s.status) == c.exit_status;
    if (c.signal >= 0) return WIFSIGNALED(s.status) && WTERMSIG(s.status) == c.signal;
    return true;
}

std::string sample_text(const Condition &c, const Sample &s) {
    char buf[64];
    if (c.kind == CondKind::Chip) {
        if (s.value < 0) return "unreadable";
        snprintf(buf, sizeof buf, c.word ? "0x%04X" : "0x%02X", s.value);
        return buf;
    }
    if (s.value == 0) return "held";
    if (s.value == 1) return "running";
    if (WIFEXITED(s.status)) snprintf(buf, sizeof buf, "exited with status %d", WEXITSTATUS(s.status));
    else snprintf(buf, sizeof buf, "killed by signal %d", WTERMSIG(s.status));
    return buf;
}

Judgement judge_samples(const Condition &c, const Observation &o, const Window &w) {
    Judgement j;
    const int64_t deadline = w.start_ns + w.within_ns;
    for (size_t i = 0; i < o.samples.size(); ++i) {
        const Sample &s = o.samples[i];
        if (s.t_ns < w.start_ns || !sample_holds(c, s)) continue;
        if (s.t_ns > deadline) break;
        for (size_t k = i + 1; k < o.samples.size() && o.samples[k].t_ns <= s.t_ns + w.hold_ns; ++k)
            if (!sample_holds(c, o.samples[k])) {
                j.verdict = Verdict::Failed;
                j.why = "true at " + at(s.t_ns, w.start_ns) + ", but " + sample_text(c, o.samples[k]) + " at " +
                        at(o.samples[k].t_ns, w.start_ns) + ", within the hold";
                return j;
            }
        if (o.samples.back().t_ns < s.t_ns + w.hold_ns) return j;
        j.verdict = Verdict::Met;
        j.met_ns = s.t_ns;
        return j;
    }
    if (o.now_ns <= deadline || o.samples.empty() || o.samples.back().t_ns <= deadline) return j;
    j.verdict = Verdict::Failed;
    j.why = "not within " + format_duration(w.within_ns) + "; last " + sample_text(c, o.samples.back());
    return j;
}

}  // namespace

int64_t default_tolerance_ns() { return kDefaultToleranceMs * 1000000; }

std::vector<int> blink_code_ms(int pattern) {
    for (const Code &c : kCodes)
        if (c.pattern == pattern) return c.ms;
    return {};
}

Judgement judge(const Condition &c, const Observation &o, const Window &w) {
    switch (c.kind) {
    case CondKind::Steady:
    case CondKind::Dark:
    case CondKind::BarLevel:
    case CondKind::BarByte: return judge_level(c, o, w);
    case CondKind::Blinks: return judge_blinks(c, o, w);
    case CondKind::Log: return judge_log(c, o, w);
    case CondKind::Chip:
    case CondKind::Daemon: return judge_samples(c, o, w);
    }
    return {};
}

std::string describe(const Condition &c) {
    char buf[160];
    const char *led = c.led >= 0 && c.led < vb::kLedCount ? vb::kLedNames[c.led] : "?";
    switch (c.kind) {
    case CondKind::Steady: snprintf(buf, sizeof buf, "%s steady %s", led, c.on ? "on" : "off"); break;
    case CondKind::Blinks:
        snprintf(buf, sizeof buf, "%s blinks pattern %d", led, c.pattern);
        if (c.phases) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " for %d phases", c.phases);
        break;
    case CondKind::Dark:
        if (c.dark_ns < 0) snprintf(buf, sizeof buf, "%s dark since the daemon put it out", led);
        else snprintf(buf, sizeof buf, "%s dark for %s", led, format_duration(c.dark_ns).c_str());
        break;
    case CondKind::BarLevel: snprintf(buf, sizeof buf, "BAR steady at level %d", c.level); break;
    case CondKind::BarByte: snprintf(buf, sizeof buf, "BAR port byte 0x%02X", c.byte); break;
    case CondKind::Log:
        return "a log record matching /" + c.regex + "/" +
               (c.log_level >= 0 ? std::string(" at priority ") + std::to_string(c.log_level) : std::string());
    case CondKind::Chip:
        if (c.reg < 0) snprintf(buf, sizeof buf, "chip 0x%02x reads 0x%02X", c.addr, c.value);
        else snprintf(buf, sizeof buf, c.word ? "chip 0x%02x register 0x%02x holds 0x%04X" : "chip 0x%02x register 0x%02x holds 0x%02X", c.addr, c.reg, c.value);
        break;
    case CondKind::Daemon:
        if (c.running) return "the daemon running";
        if (c.exit_status >= 0) snprintf(buf, sizeof buf, "the daemon exited with status %d", c.exit_status);
        else if (c.signal >= 0) snprintf(buf, sizeof buf, "the daemon killed by signal %d", c.signal);
        else snprintf(buf, sizeof buf, "the daemon exited");
        break;
    }
    return buf;
}

std::string timeline_text(const std::vector<vb::LedEvent> &leds, int64_t from_ns, int64_t to_ns, int64_t zero_ns,
                          unsigned led_mask) {
    std::string out;
    int last_raw[vb::kLedCount] = {-1, -1, -1, -1, -1};
    char line[96];
    size_t shown = 0;
    for (const vb::LedEvent &e : leds) {
        if (e.led < 0 || e.led >= vb::kLedCount) continue;
        const bool change = e.raw != last_raw[e.led];
        last_raw[e.led] = e.raw;
        if (!change || e.t_ns < from_ns || e.t_ns > to_ns || !(led_mask & (1u << e.led))) continue;
        if (e.led == vb::kLedBar)
            snprintf(line, sizeof line, "    %10.3f s  BAR    level %d (0x%02X)\n", double(e.t_ns - zero_ns) / 1e9,
                     vb::bar_level(e.raw), e.raw);
        else
            snprintf(line, sizeof line, "    %10.3f s  %-6s %s\n", double(e.t_ns - zero_ns) / 1e9, vb::kLedNames[e.led],
                     e.on ? "on" : "off");
        out += line;
        if (++shown >= 200) {
            out += "    ...\n";
            break;
        }
    }
    return out.empty() ? "    (no change)\n" : out;
}

}  // namespace sc
