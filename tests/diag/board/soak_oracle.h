// The soak's judge: given the LED writes the board recorded and what the
// soak applied, says whether the daemon showed what the rules demand, when
// they demand it. Pure functions of their arguments, so that each can be
// fed a recorded faulty timeline and shown to catch it.
//
// Every judgement has three outcomes: a check that cannot decide yet (too
// little of the timeline recorded) is not a pass; the runner waits for more
// or, past its limit, counts it as failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"
#include "soak_model.h"

namespace soak {

using Timeline = std::vector<vb::LedEvent>;

enum class Verdict { Pass, Fail, Undecided };

struct Judgement {
    Verdict verdict = Verdict::Pass;
    std::string why;                  // what was wrong or missing, for every LED that failed
};

// The one tolerance every timing is judged with: how far a recorded change
// may lie from where the rules put it. Derived from the board's timer floor
// (see soak_oracle.cpp).
constexpr int64_t kToleranceMs = 150;
constexpr int64_t kToleranceNs = kToleranceMs * 1000 * 1000;

// A quiet period: nothing changed on the board since `changed_ns`; the LEDs
// must show `want` from `deadline_ns` on (two passes after the change), and
// must go on showing it, unrestarted, for `observe_ns` after that. The bar is
// left out when `bar_timed` (a WPS failure code, judged whole by
// judge_timed).
struct Quiet {
    Picture want;
    int64_t changed_ns = 0, deadline_ns = 0, observe_ns = 0;
    bool bar_timed = false;
};

// The picture of a quiet period, over the timeline recorded until `now_ns`.
Judgement judge_quiet(const Timeline &tl, const Quiet &q, int64_t now_ns);

// One LED over [deadline, now]: steady at `want` from the deadline and never
// written again (a steady LED restarted every pass is written every pass).
Judgement judge_steady(const Timeline &tl, int led, int want, int64_t deadline_ns, int64_t now_ns);
// The bar at `level` from the deadline; the daemon rewrites its level every
// pass, so writes of the same level are allowed.
Judgement judge_level(const Timeline &tl, int level, int64_t deadline_ns, int64_t now_ns);
// A blink code running from before the deadline: every complete phase after
// it matches the code's phases in turn, within the tolerance; the whole code
// is seen (one cycle and `observe_ns` at least) before it is passed. On the
// bar a code blinks level 1 and dark, nothing else.
Judgement judge_code(const Timeline &tl, int led, int code, int64_t deadline_ns, int64_t observe_ns,
                     int64_t now_ns);

// A WPS failure code on the bar: started after `from_ns` and by
// `start_by_ns`, it shows exactly the phases of a 30-second code, then the
// bar goes dark and shows `level_after` (for good) within `after_ns` of
// its last flash.
struct Timed {
    int code = 7;
    int64_t from_ns = 0, start_by_ns = 0, after_ns = 0;
    int level_after = 0;
};
Judgement judge_timed(const Timeline &tl, const Timed &t, int64_t now_ns);
// When a judge_timed run is over at the latest, measured from its start.
int64_t timed_span_ns(const Timed &t);

// The Wi-Fi gate after a start no earlier than `spawn_ns`: from `from_ns`
// on (when the writes are the new daemon's), the bar shows nothing of Wi-Fi
// (no level, no WPS code) before five seconds after `spawn_ns`; when
// `expect_wifi` it shows it by `open_by_ns`.
Judgement judge_gate(const Timeline &tl, int64_t from_ns, int64_t spawn_ns, int64_t open_by_ns, bool expect_wifi,
                     int64_t now_ns);

// A steady LED follows a change made at `changed_ns` by `by_ns`.
Judgement judge_follow(const Timeline &tl, int led, int want, int64_t changed_ns, int64_t by_ns, int64_t now_ns);

// Combines judgements: any failure fails, else anything undecided is.
void add(Judgement *into, const Judgement &j);

}  // namespace soak
