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

// Monitors: records `changes` and wakes the waiter if nothing was pending.
// Never blocks for longer than a short in-process lock.
void diag_events_post(uint32_t changes);
// Blocks until a change is pending (it stays pending).
void diag_events_wait();
// Takes every pending change at once; 0 when none.
uint32_t diag_events_take();
// Nanoseconds to wait, at `now_ns`, before the next early step may start,
// given the start of the last one (`last_ns`, or < 0 for none yet).
int64_t diag_early_step_delay(int64_t now_ns, int64_t last_ns);
// One round of the early-step server: waits for a change, keeps the gap
// after the step that started at `*last_ns`, takes every change pending by
// then and hands them to `step` in one call. Updates `*last_ns`.
void diag_events_serve_once(void (*step)(uint32_t changes), int64_t *last_ns);
