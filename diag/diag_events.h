// Changes the event monitors hand to the main loop between its passes: which
// event-fed condition changed, how a burst of them is folded into one early
// step, and how often such steps may run.
#pragma once

#include <cstdint>

// What changed; the loop re-evaluates only the rows these feed.
inline constexpr uint32_t DIAG_EVENT_USB1 = 0x1;      // usbStatus[0]
inline constexpr uint32_t DIAG_EVENT_USB2 = 0x2;      // usbStatus[1]
inline constexpr uint32_t DIAG_EVENT_ETH_LINK = 0x4;  // LINK_ETH0_UP

// Least time from the start of one early step to the start of the next.
// Changes that come sooner wait and are folded into one step, so a storm of
// real changes costs at most 50 steps a second (each a few line writes and
// at most one Ethernet query: well under 1% of an ARM9), while a change
// still shows within this gap plus one step after the previous one. No
// phase of any blink code is shorter than 200 ms, and the eye does not tell
// two changes 20 ms apart, so nothing visible is lost.
inline constexpr int64_t DIAG_EARLY_STEP_GAP_NS = 20 * 1000 * 1000;

// The step the monitors make themselves, in the posting thread, when no
// step has started within the gap; none (the default) leaves every step to
// the server.
void diag_events_set_step(void (*step)(uint32_t changes));
// Monitors: records `changes`; then either makes the step at once (see
// above) or wakes the server if nothing was pending. Never waits for more
// than short in-process locks (and the step's own).
void diag_events_post(uint32_t changes);
// Takes every pending change at once; 0 when none.
uint32_t diag_events_take();
// Nanoseconds to wait, at `now_ns`, before the next early step may start,
// given the start of the last one (`last_ns`, or < 0 for none yet).
int64_t diag_early_step_delay(int64_t now_ns, int64_t last_ns);
// One round of the server: waits for a change, keeps the gap after the last
// step (a monitor's or its own), takes every change pending by then and
// hands them to `step` in one call.
void diag_events_serve_once(void (*step)(uint32_t changes));
// Back to the start: nothing pending, no step yet, no monitor step.
void diag_events_reset();
