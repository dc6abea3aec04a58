#include "soak_oracle.h"

#include <algorithm>
#include <cstdio>

// The tolerance. The board records a change when the daemon's write reaches
// it, so a recorded phase differs from its nominal length by the lateness of
// the timer expiry that ended it and of the write that showed it (the bar's
// writes go through the bus lock and two trips through the board's file
// server). bench_led_timing measures those phases on the board with the
// daemon running as in the soak; the figure and how the tolerance follows
// from it are in the README's soak section.

namespace soak {
namespace {

constexpr int64_t kMs = 1000 * 1000;

int value_of(const vb::LedEvent &e) { return e.led == vb::kLedBar ? vb::bar_level(e.raw) : (e.on ? 1 : 0); }

// The writes of one LED, in time order.
std::vector<vb::LedEvent> writes_of(const Timeline &tl, int led) {
    std::vector<vb::LedEvent> out;
    for (const vb::LedEvent &e : tl)
        if (e.led == led) out.push_back(e);
    std::stable_sort(out.begin(), out.end(), [](const vb::LedEvent &a, const vb::LedEvent &b) { return a.t_ns < b.t_ns; });
    return out;
}

struct Change {
    int64_t t_ns;
    int value;
};

// Where the LED's value changed (the first write counts as one).
std::vector<Change> changes_of(const std::vector<vb::LedEvent> &w) {
    std::vector<Change> out;
    for (const vb::LedEvent &e : w)
        if (out.empty() || out.back().value != value_of(e)) out.push_back({e.t_ns, value_of(e)});
    return out;
}

// The value at `t`; LEDs start dark.
int value_at(const std::vector<vb::LedEvent> &w, int64_t t) {
    int v = 0;
    for (const vb::LedEvent &e : w) {
        if (e.t_ns > t) break;
        v = value_of(e);
    }
    return v;
}

std::string fmt(const char *f, long long a = 0, long long b = 0, long long c = 0, long long d = 0) {
    char s[256];
    snprintf(s, sizeof s, f, a, b, c, d);
    return s;
}

Judgement fail(const std::string &why) { return {Verdict::Fail, why}; }
Judgement undecided(const std::string &why) { return {Verdict::Undecided, why}; }

long long ms_of(int64_t ns) { return (long long)(ns / kMs); }

// The longest the host may hold up the board's LED writes, once in a check,
// before a late phase counts against the daemon (see judge_code).
constexpr int64_t kStallMs = 1000;
// A flash of the even blink (WPS in progress).
constexpr int64_t kEvenFlashMs = 200;

int longest_phase_ms(int code) {
    int m = 0;
    for (int i = 0; i < kCodes[code].pairs; ++i) m = std::max({m, kCodes[code].pair[i].on_ms, kCodes[code].pair[i].off_ms});
    return m;
}

// Phase `i` of a code counted from its first flash: on, then off, ...
Shown nominal(int code, int i) {
    const Code &c = kCodes[code];
    const Pair &p = c.pair[(i / 2) % c.pairs];
    return i % 2 == 0 ? Shown{1, p.on_ms} : Shown{0, p.off_ms};
}

bool fits(const Shown &want, int on, int64_t ns) {
    return want.on == on && ns >= (want.ms - kToleranceMs) * kMs && ns <= (want.ms + kToleranceMs) * kMs;
}

}  // namespace

void add(Judgement *into, const Judgement &j) {
    if (j.verdict == Verdict::Pass) return;
    if (j.verdict == Verdict::Fail) {
        if (into->verdict != Verdict::Fail) into->why.clear();
        into->verdict = Verdict::Fail;
    } else if (into->verdict == Verdict::Fail) {
        return;
    } else {
        into->verdict = Verdict::Undecided;
    }
    into->why += (into->why.empty() ? "" : "; ") + j.why;
}

Judgement judge_steady(const Timeline &tl, int led, int want, int64_t deadline_ns, int64_t now_ns) {
    const std::vector<vb::LedEvent> w = writes_of(tl, led);
    const std::string name = vb::kLedNames[led];
    if (now_ns < deadline_ns) return undecided(name + ": its deadline is still to come");
    const int at = value_at(w, deadline_ns);
    if ((at != 0) != (want != 0)) return fail(name + fmt(" shows %lld at the deadline, the rules %lld", at, want));
    for (const vb::LedEvent &e : w)
        if (e.t_ns > deadline_ns && e.t_ns <= now_ns)
            return fail(name + fmt(" written again (%lld) %lld ms after the deadline, with nothing changed", value_of(e),
                                   ms_of(e.t_ns - deadline_ns)));
    return {};
}

Judgement judge_level(const Timeline &tl, int level, int64_t deadline_ns, int64_t now_ns) {
    const std::vector<vb::LedEvent> w = writes_of(tl, vb::kLedBar);
    if (now_ns < deadline_ns) return undecided("BAR: its deadline is still to come");
    const int at = value_at(w, deadline_ns);
    if (at != level) return fail(fmt("BAR shows level %lld at the deadline, the rules %lld", at, level));
    for (const vb::LedEvent &e : w)
        if (e.t_ns > deadline_ns && e.t_ns <= now_ns && value_of(e) != level)
            return fail(fmt("BAR written with level %lld %lld ms after the deadline, the rules %lld", value_of(e),
                            ms_of(e.t_ns - deadline_ns), level));
    return {};
}

Judgement judge_code(const Timeline &tl, int led, int code, int64_t deadline_ns, int64_t observe_ns,
                     int64_t now_ns) {
    const std::vector<vb::LedEvent> w = writes_of(tl, led);
    const std::string name = std::string(vb::kLedNames[led]) + fmt(" (code %lld)", code);
    if (led == vb::kLedBar)
        for (const vb::LedEvent &e : w)
            if (e.t_ns > deadline_ns && e.t_ns <= now_ns && value_of(e) > 1)
                return fail(name + fmt(": bar level %lld written %lld ms after the deadline while the code blinks",
                                       value_of(e), ms_of(e.t_ns - deadline_ns)));
    std::vector<Change> ch;
    for (const Change &c : changes_of(w))
        if (c.t_ns <= now_ns) ch.push_back({c.t_ns, c.value ? 1 : 0});
    // changes_of merged equal values; merging levels into on/off may leave repeats
    ch.erase(std::unique(ch.begin(), ch.end(), [](const Change &a, const Change &b) { return a.value == b.value; }),
             ch.end());
    const int64_t longest = (longest_phase_ms(code) + kToleranceMs) * kMs;
    size_t first = 0;   // first change after the deadline
    while (first < ch.size() && ch[first].t_ns <= deadline_ns) ++first;
    if (now_ns < deadline_ns) return undecided(name + ": its deadline is still to come");
    if (first == ch.size()) {
        if (now_ns - deadline_ns > longest)
            return fail(name + fmt(": no change for %lld ms after the deadline", ms_of(now_ns - deadline_ns)));
        return undecided(name + ": no change yet after the deadline");
    }
    // Already blinking at the deadline: the phase it was in is no longer
    // than the code's longest.
    if (first == 0 || ch[first].t_ns - ch[first - 1].t_ns > longest)
        return fail(name + fmt(": not blinking at the deadline (first change %lld ms after it)",
                               ms_of(ch[first].t_ns - deadline_ns)));
    // Every complete phase since, and the one still running, in the code's
    // order from some phase of it on. A phase in its place but late by more
    // than the tolerance (and less than a stall's budget) is a stall of the
    // host, not a fault of the code: the code is judged afresh from its end,
    // once per check, so a stall never passes a check, it only delays it.
    const int phases = 2 * kCodes[code].pairs;
    for (bool stalled = false;;) {
        const size_t n = ch.size() - first - 1;   // complete phases
        std::string best;
        size_t best_len = 0;
        bool best_stall = false;
        for (int off = 0; off < phases; ++off) {
            size_t i = 0;
            for (; i < n; ++i)
                if (!fits(nominal(code, off + int(i)), ch[first + i].value, ch[first + i + 1].t_ns - ch[first + i].t_ns))
                    break;
            if (i == n) {
                const Shown next = nominal(code, off + int(n));
                const int64_t open = now_ns - ch.back().t_ns;
                if (next.on != ch.back().value) continue;
                if (open > (next.ms + kToleranceMs) * kMs) {
                    best = fmt(": stopped, unchanged for %lld ms where the code has %lld ms", ms_of(open), next.ms);
                    best_len = n + 1;
                    best_stall = open <= (next.ms + kToleranceMs + kStallMs) * kMs;
                    continue;
                }
                const int64_t seen = ch.back().t_ns - ch[first].t_ns;
                if (int(n) >= phases && seen >= std::max<int64_t>(observe_ns, int64_t(cycle_ms(code)) * kMs)) return {};
                return undecided(name + fmt(": %lld of its phases seen, matching so far", (long long)n));
            }
            if (i >= best_len) {
                const Shown want = nominal(code, off + int(i));
                const int64_t len = ch[first + i + 1].t_ns - ch[first + i].t_ns;
                best = fmt(": phase %lld after the deadline is ", (long long)i + 1) +
                       (ch[first + i].value ? "on " : "off ") + std::to_string(ms_of(len)) + " ms, the code has " +
                       (want.on ? "on " : "off ") + std::to_string(want.ms) + " ms";
                best_len = i;
                best_stall = want.on == ch[first + i].value && len <= (want.ms + kToleranceMs + kStallMs) * kMs &&
                             len > (want.ms + kToleranceMs) * kMs;
            }
        }
        if (best_stall && best_len == n + 1) return undecided(name + best + " (a stall, or stopped)");
        if (!best_stall || stalled) return fail(name + best + (stalled ? " (after a stall)" : ""));
        // A write held up and the next on time make a long phase and a
        // short one: both are the stall's.
        stalled = true;
        first += best_len + 2;
        if (first >= ch.size()) return undecided(name + best + " (a stall: judged again after it)");
    }
}

int64_t timed_span_ns(const Timed &t) {
    int64_t ms = 0;
    const std::vector<Shown> p = timed_phases(t.code, kWpsFailMs);
    for (const Shown &s : p) ms += s.ms;
    return (t.start_by_ns - t.from_ns) + (ms + int64_t(p.size() + 2) * kToleranceMs) * kMs + t.after_ns;
}

Judgement judge_timed(const Timeline &tl, const Timed &t, int64_t now_ns) {
    const std::vector<vb::LedEvent> w = writes_of(tl, vb::kLedBar);
    const std::string name = fmt("BAR (WPS failure code %lld)", t.code);
    std::vector<Change> ch;
    for (const Change &c : changes_of(w))
        if (c.t_ns > t.from_ns && c.t_ns <= now_ns) ch.push_back(c);
    const std::vector<Shown> want = timed_phases(t.code, kWpsFailMs);
    // The code begins with a long flash, found by its end: the bar shows the
    // latest level asked for, so the flash may run on from a flash of the
    // even blink (WPS in progress until then) or from a level of 1 shown
    // before; the short flashes of the even blink are not it.
    const int before = value_at(w, t.from_ns);
    size_t e = 0;
    for (; e < ch.size(); ++e) {
        if (ch[e].value != 0 || (e ? ch[e - 1].value : before) != 1) continue;
        const int64_t begun = e ? ch[e - 1].t_ns : t.from_ns;
        const int64_t len = ch[e].t_ns - begun;
        if (len < (want[0].ms - kToleranceMs) * kMs) continue;
        if (e && len > (want[0].ms + kToleranceMs + kEvenFlashMs) * kMs)
            return fail(name + fmt(": its first flash lasts %lld ms, the code has %lld ms", ms_of(len), want[0].ms));
        break;
    }
    if (e == ch.size()) {
        if (now_ns > t.start_by_ns + (want[0].ms + 2 * kToleranceMs + kStallMs) * kMs)
            return fail(name + ": not started by its deadline");
        return undecided(name + ": not started yet");
    }
    const int64_t start = ch[e].t_ns - want[0].ms * kMs;
    if (start > t.start_by_ns + kToleranceNs)
        return fail(name + fmt(": started %lld ms after its deadline", ms_of(start - t.start_by_ns)));
    ch.erase(ch.begin(), ch.begin() + long(e));
    ch.insert(ch.begin(), Change{start, 1});
    const size_t s = 0;
    // The phases run while the code has time left, each within the
    // tolerance.
    size_t used = 0;
    while (used < want.size() && !want[used].after_limit) ++used;
    int64_t over = 0;
    bool stalled = false;
    for (size_t i = 0; i < used; ++i) {
        const size_t k = s + i;
        const int64_t begun = ch[k].t_ns;
        if (ch[k].value > 1)
            return fail(name + fmt(": bar level %lld in phase %lld of the code", ch[k].value, (long long)i + 1));
        // The dark that ends the code's time runs into the dark after it
        // when no flash follows: no change ends it.
        const bool open_end = i + 1 == used && !want[i].on;
        if (k + 1 == ch.size() || open_end) {
            const int64_t len = (k + 1 == ch.size() ? now_ns : ch[k + 1].t_ns) - begun;
            if (open_end && len >= (want[i].ms - kToleranceMs) * kMs) {
                over = begun + want[i].ms * kMs;
                break;
            }
            if (k + 1 < ch.size() && open_end)
                return fail(name + fmt(": its last dark lasts %lld ms, the code has %lld ms", ms_of(len), want[i].ms));
            if (now_ns - begun > (want[i].ms + kToleranceMs + (stalled ? 0 : kStallMs)) * kMs)
                return fail(name + fmt(": phase %lld of %lld lasts %lld ms, the code has %lld ms", (long long)i + 1,
                                       (long long)want.size(), ms_of(now_ns - begun), want[i].ms));
            return undecided(name + fmt(": %lld of %lld phases seen", (long long)i, (long long)want.size()));
        }
        const int64_t len = ch[k + 1].t_ns - begun;
        // One phase in its place held up by a stall of the host (see
        // judge_code) is let through: it changes no count of phases.
        if (!stalled && !fits(want[i], ch[k].value, len) && want[i].on == ch[k].value &&
            len > (want[i].ms + kToleranceMs) * kMs && len <= (want[i].ms + kToleranceMs + kStallMs) * kMs) {
            stalled = true;
        } else if (!fits(want[i], ch[k].value, len))
            return fail(name + fmt(": phase %lld of %lld is ", (long long)i + 1, (long long)want.size()) +
                        (ch[k].value ? "on " : "off ") + std::to_string(ms_of(len)) + " ms, the code has " +
                        (want[i].on ? "on " : "off ") + std::to_string(want[i].ms) + " ms (" +
                        std::to_string(ms_of(ch[k].t_ns - ch[s].t_ns)) + " ms into it)");
        over = ch[k + 1].t_ns;
    }
    // The time is used up: at most the flash then running (cut short by the
    // pass that stops the code, or not shown), dark, then the level for good
    // within `after_ns`.
    const int64_t by = over + t.after_ns + kToleranceNs;
    const bool flash = used < want.size() && want[used].on;
    const int64_t flash_ends = over + (flash ? (want[used].ms + 2 * kToleranceMs) * kMs : 0);
    enum { Flash, Dark, Level } at = Dark;
    const int64_t last_begun = ch[s + used - 1].t_ns;
    for (const vb::LedEvent &e : w) {
        if (e.t_ns <= last_begun || e.t_ns > now_ns) continue;
        const int v = value_of(e);
        const int64_t after = ms_of(e.t_ns - over);
        if (e.t_ns < over - kToleranceNs) {
            if (v == want[used - 1].on) continue;   // the last phase's own write, seen again
            return fail(name + fmt(": bar written %lld %lld ms before the code's time was up", v, -after));
        }
        if (at == Dark && flash && v == 1 && e.t_ns <= over + kToleranceNs) {
            at = Flash;
            continue;
        }
        if (at == Flash && v == 1 && (e.t_ns <= flash_ends || t.level_after == 1)) continue;
        if (at == Flash && v == 0) {
            if (e.t_ns > flash_ends && t.level_after != 1)
                return fail(name + fmt(": its last flash lasts %lld ms", ms_of(e.t_ns - over)));
            at = Dark;
            continue;
        }
        if (at != Level && v == 0) continue;
        if (at != Level && v == t.level_after) {
            if (e.t_ns > by) return fail(name + fmt(": level %lld shown %lld ms after the code's time was up", v, after));
            at = Level;
            continue;
        }
        if (at == Level && v == t.level_after) continue;
        return fail(name + fmt(": bar written %lld %lld ms after the code's time was up, the rules dark then level %lld",
                               v, after, t.level_after));
    }
    if (at == Flash && t.level_after != 1 && now_ns > flash_ends)
        return fail(name + fmt(": its last flash lasts over %lld ms", want[used].ms + kToleranceMs));
    if (now_ns < by) return undecided(name + ": the time after the code is still running");
    if (at == Dark && t.level_after != 0) return fail(name + fmt(": level %lld not shown after the code", t.level_after));
    if (at == Flash && t.level_after != 1) return fail(name + ": the code never ended");
    return {};
}

Judgement judge_gate(const Timeline &tl, int64_t from_ns, int64_t spawn_ns, int64_t open_by_ns, bool expect_wifi,
                     int64_t now_ns) {
    for (const vb::LedEvent &e : writes_of(tl, vb::kLedBar)) {
        if (e.t_ns < from_ns || e.t_ns > now_ns || value_of(e) == 0) continue;
        if (e.t_ns < spawn_ns + kGateNs)
            return fail(fmt("BAR: level %lld %lld ms after the start, before the Wi-Fi checks begin", value_of(e),
                            ms_of(e.t_ns - spawn_ns)));
        if (!expect_wifi) return fail(fmt("BAR: level %lld with no Wi-Fi to show", value_of(e)));
        if (e.t_ns > open_by_ns + kToleranceNs)
            return fail(fmt("BAR: Wi-Fi first shown %lld ms after the start, %lld ms late", ms_of(e.t_ns - spawn_ns),
                            ms_of(e.t_ns - open_by_ns)));
        return {};
    }
    if (expect_wifi && now_ns > open_by_ns + kToleranceNs)
        return fail(fmt("BAR: no Wi-Fi shown %lld ms after the start", ms_of(now_ns - spawn_ns)));
    if (now_ns < (expect_wifi ? open_by_ns + kToleranceNs : spawn_ns + kGateNs))
        return undecided("BAR: the Wi-Fi gate is still to come");
    return {};
}

Judgement judge_follow(const Timeline &tl, int led, int want, int64_t changed_ns, int64_t by_ns, int64_t now_ns) {
    const std::string name = vb::kLedNames[led];
    for (const vb::LedEvent &e : writes_of(tl, led)) {
        if (e.t_ns <= changed_ns || e.t_ns > now_ns || (value_of(e) != 0) != (want != 0)) continue;
        if (e.t_ns > by_ns + kToleranceNs)
            return fail(name + fmt(" followed %lld ms after the change, %lld ms late", ms_of(e.t_ns - changed_ns),
                                   ms_of(e.t_ns - by_ns)));
        return {};
    }
    if (now_ns > by_ns + kToleranceNs)
        return fail(name + fmt(" still not %lld %lld ms after the change", want, ms_of(now_ns - changed_ns)));
    return undecided(name + ": still waiting for the change");
}

Judgement judge_quiet(const Timeline &tl, const Quiet &q, int64_t now_ns) {
    Judgement j;
    const int64_t end = q.deadline_ns + q.observe_ns;
    add(&j, judge_steady(tl, 0, q.want.eth, q.deadline_ns, now_ns));
    add(&j, judge_steady(tl, 1, q.want.usb1, q.deadline_ns, now_ns));
    add(&j, judge_steady(tl, 2, q.want.usb2, q.deadline_ns, now_ns));
    if (q.want.status) add(&j, judge_code(tl, 3, q.want.status, q.deadline_ns, q.observe_ns, now_ns));
    else add(&j, judge_steady(tl, 3, 0, q.deadline_ns, now_ns));
    if (!q.bar_timed) {
        if (q.want.bar_pattern) add(&j, judge_code(tl, vb::kLedBar, q.want.bar_pattern, q.deadline_ns, q.observe_ns, now_ns));
        else add(&j, judge_level(tl, q.want.bar_level, q.deadline_ns, now_ns));
    }
    if (j.verdict == Verdict::Pass && now_ns < end) j = undecided("the observed time is still running");
    return j;
}

}  // namespace soak
