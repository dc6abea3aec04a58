// Board state: GPIO lines, the LED timeline, log records, inputs. One mutex
// guards it all; every call is short and never blocks on anything else.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board.h"

namespace vb {
namespace {

// Keeps the simulated board in globals that the public functions read and change under one lock,
// handing out copies. Changes are announced through bump, which raises a counter and wakes threads
// sleeping in change_wait. Driving a line that belongs to an LED also appends to the timeline, and
// changes to input lines go to the input log. These logs only grow, up to a cap, so a position in
// them keeps its meaning and a reader can ask for what came after it.
std::mutex mu;
std::condition_variable cv;
uint64_t counter = 0;

// Direction, edge and value can be used through the gpio_ calls only while the line is exported. A
// missing line refuses a new export but keeps its value, which counts again once it is back.
struct Line {
    bool exported = false;
    bool missing = false;
    bool output = false;
    int value = 0;      // output level, or input level set by the board
    std::string edge = "none";
};
Line lines[kGpioCount];

std::vector<LedEvent> timeline;
std::vector<LogRecord> records;
Inputs inputs;
int64_t inputs_changed = 0;  // when a person last changed an input
DaemonInfo daemon;

// Once a list is full, new entries are dropped and the old ones stay, so indexes held by readers
// remain right.
constexpr size_t kTimelineMax = 4u << 20;
constexpr size_t kRecordsMax = 1u << 20;

int led_of_line(int line) {
    for (int led = 0; led < kLedCount; ++led)
        if (kLedLines[led] == line) return led;
    return -1;
}

// The caller must hold mu. Otherwise a waiter could test the old counter and fall asleep just
// after the notification, missing the change.
void bump() {
    ++counter;
    cv.notify_all();
}

bool valid(int line) { return line >= 0 && line < kGpioCount; }

// The waveform dump shows the inputs' levels over time; mu is held.
std::vector<InputRecord> input_log;
void record_input(int64_t t, int line) {
    const Line &l = lines[line];
    int level = l.missing ? -1 : l.value;
    // Searches back for this line's latest entry and stores nothing if the level is the same.
    // Levels 1, 1, missing, missing, 1 are logged as 1, -1, 1; a line with no entry yet is always
    // stored if there is room.
    for (size_t i = input_log.size(); i > 0; --i)
        if (input_log[i - 1].line == line) {
            if (input_log[i - 1].level == level) return;
            break;
        }
    if (input_log.size() < kRecordsMax) input_log.push_back({t, line, level});
}

}  // namespace

int gpio_export(int line) {
    std::lock_guard<std::mutex> g(mu);
    // Errors come back as positive errno values and 0 is success; a second export of the same line
    // gets EBUSY.
    if (!valid(line) || lines[line].missing) return EINVAL;
    if (lines[line].exported) return EBUSY;
    lines[line].exported = true;
    bump();
    return 0;
}

int gpio_unexport(int line) {
    std::lock_guard<std::mutex> g(mu);
    // missing is not tested, so a line that vanished after its export can still be released. The
    // release resets direction and edge but leaves the value.
    if (!valid(line) || !lines[line].exported) return EINVAL;
    lines[line].exported = false;
    lines[line].output = false;
    lines[line].edge = "none";
    bump();
    return 0;
}

bool gpio_exported(int line) {
    std::lock_guard<std::mutex> g(mu);
    return valid(line) && lines[line].exported;
}

std::vector<int> gpio_exported_lines() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> out;
    for (int i = 0; i < kGpioCount; ++i)
        if (lines[i].exported) out.push_back(i);
    return out;
}

int gpio_set_direction(int line, const std::string &dir) {
    std::lock_guard<std::mutex> g(mu);
    if (!valid(line) || !lines[line].exported) return ENOENT;
    Line &l = lines[line];
    // "out" drives the line low at once, "high" and "low" choose the first
    // level, as the kernel does; an LED line shows that on its timeline.
    int level;
    if (dir == "in") {
        // The last driven level stays in value until gpio_set_input changes it.
        l.output = false;
        bump();
        return 0;
    } else if (dir == "out" || dir == "low") {
        level = 0;
    } else if (dir == "high") {
        level = 1;
    } else {
        return EINVAL;
    }
    l.output = true;
    l.value = level;
    int led = led_of_line(line);
    // An event is added even if the level did not change. For an active-low LED, "high" records on
    // 0 with raw level 1, and "low" records on 1 with raw level 0.
    if (led >= 0 && timeline.size() < kTimelineMax)
        timeline.push_back({mono_ns(), led, kLedActiveLow[led] ? !level : level, level});
    bump();
    return 0;
}

std::string gpio_direction(int line) {
    std::lock_guard<std::mutex> g(mu);
    return valid(line) && lines[line].output ? "out" : "in";
}

int gpio_set_edge(int line, const std::string &edge) {
    std::lock_guard<std::mutex> g(mu);
    if (!valid(line) || !lines[line].exported) return ENOENT;
    if (edge != "none" && edge != "rising" && edge != "falling" && edge != "both") return EINVAL;
    // There is no bump here, so a new edge setting alone does not wake change_wait.
    lines[line].edge = edge;
    return 0;
}

std::string gpio_edge(int line) {
    std::lock_guard<std::mutex> g(mu);
    return valid(line) ? lines[line].edge : "none";
}

int gpio_write_value(int line, int value) {
    int64_t t = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    if (!valid(line) || !lines[line].exported) return ENOENT;
    // An exported line that is an input refuses writes, so its level comes only from the board's
    // side.
    if (!lines[line].output) return EPERM;
    lines[line].value = value ? 1 : 0;
    int led = led_of_line(line);
    if (led >= 0 && timeline.size() < kTimelineMax) {
        int on = kLedActiveLow[led] ? !lines[line].value : lines[line].value;
        timeline.push_back({t, led, on, lines[line].value});
    }
    bump();
    return 0;
}

int gpio_read_value(int line) {
    std::lock_guard<std::mutex> g(mu);
    // Negative here, unlike in the setters, because 0 and 1 are valid levels.
    if (!valid(line) || !lines[line].exported) return -ENOENT;
    return lines[line].value;
}

void gpio_set_input(int line, int level) {
    int64_t t = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    if (!valid(line)) return;
    // An output keeps the level it is driven to and the request is ignored. Export is not
    // required, so an input can be set before anyone opens the line.
    if (!lines[line].output) {
        lines[line].value = level ? 1 : 0;
        record_input(t, line);
    }
    bump();
}

void gpio_set_missing(int line, bool missing) {
    int64_t t = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    if (valid(line)) {
        // The export state and value are left alone; only the input log shows the gap, as level
        // -1.
        lines[line].missing = missing;
        record_input(t, line);
    }
    bump();
}

std::vector<InputRecord> input_log_copy() {
    std::lock_guard<std::mutex> g(mu);
    return input_log;
}

void timeline_add(int led, int on, int raw) {
    int64_t t = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    // on and raw are stored as given, without the active-low conversion of the gpio calls. led
    // must be below kLedCount, since timeline_recent uses it as an index.
    if (timeline.size() < kTimelineMax) timeline.push_back({t, led, on, raw});
    bump();
}

std::vector<LedEvent> timeline_copy(size_t from) {
    std::lock_guard<std::mutex> g(mu);
    // A reader that passes the number of events it already has gets just the new ones, or an empty
    // list.
    if (from >= timeline.size()) return {};
    return std::vector<LedEvent>(timeline.begin() + from, timeline.end());
}

// Returns the events since since_ns, preceded by the last earlier event of each LED that has none
// in that span, so its state is still known. With LED 0 at 1, LED 1 at 2 and LED 0 at 5, asking
// from 4 gives LED 1 at 2, then LED 0 at 5.
std::vector<LedEvent> timeline_recent(int64_t since_ns) {
    std::lock_guard<std::mutex> g(mu);
    size_t first = timeline.size();
    while (first > 0 && timeline[first - 1].t_ns >= since_ns) --first;
    std::vector<LedEvent> out;
    bool seen[kLedCount] = {};
    int missing = kLedCount;
    for (size_t i = first; i < timeline.size() && missing; ++i)
        if (!seen[timeline[i].led]) seen[timeline[i].led] = true, --missing;
    // Goes from newest to oldest, so the first hit for an LED is its latest state, and stops once
    // no LED is missing.
    for (size_t i = first; i > 0 && missing; --i) {
        const LedEvent &e = timeline[i - 1];
        if (!seen[e.led]) {
            seen[e.led] = true;
            --missing;
            out.push_back(e);
        }
    }
    // The earlier events were found newest first; reversing puts them in time order ahead of the
    // rest.
    std::reverse(out.begin(), out.end());
    out.insert(out.end(), timeline.begin() + long(first), timeline.end());
    return out;
}

size_t timeline_size() {
    std::lock_guard<std::mutex> g(mu);
    return timeline.size();
}

void log_add(int priority, const std::string &text) {
    int64_t t = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    if (records.size() < kRecordsMax) records.push_back({t, priority, text});
    bump();
}

std::vector<LogRecord> log_copy(size_t from) {
    std::lock_guard<std::mutex> g(mu);
    if (from >= records.size()) return {};
    return std::vector<LogRecord>(records.begin() + from, records.end());
}

std::vector<LogRecord> log_tail(size_t count) {
    std::lock_guard<std::mutex> g(mu);
    // Compared before subtracting because the sizes are unsigned: 5 records and a count of 2 start
    // at 3, while a count of 9 starts at 0 instead of wrapping.
    size_t from = records.size() > count ? records.size() - count : 0;
    return std::vector<LogRecord>(records.begin() + long(from), records.end());
}

uint64_t change_counter() {
    std::lock_guard<std::mutex> g(mu);
    return counter;
}

void change_notify() {
    std::lock_guard<std::mutex> g(mu);
    bump();
}

uint64_t change_wait(uint64_t seen, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu);
    // The caller passes the counter value it saw last. If that has moved on already, the wait ends
    // at once, so a change between two calls is not lost; on a timeout the same value comes back.
    cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return counter != seen; });
    return counter;
}

Inputs inputs_get() {
    std::lock_guard<std::mutex> g(mu);
    return inputs;
}

void inputs_update(void (*fn)(Inputs &, void *), void *ctx) {
    std::lock_guard<std::mutex> g(mu);
    // fn runs with mu held, and the mutex is not recursive, so it must not call the locking
    // functions of this file and should be brief.
    fn(inputs, ctx);
    inputs_changed = mono_ns();
    bump();
}

void inputs_touched() {
    std::lock_guard<std::mutex> g(mu);
    // Marks the time of a change without altering the inputs themselves.
    inputs_changed = mono_ns();
    bump();
}

int64_t inputs_changed_ns() {
    std::lock_guard<std::mutex> g(mu);
    return inputs_changed;
}

DaemonInfo daemon_info() {
    std::lock_guard<std::mutex> g(mu);
    return daemon;
}

void daemon_set(const DaemonInfo &d) {
    std::lock_guard<std::mutex> g(mu);
    // The record is replaced as a whole under the lock, so daemon_info never returns a mix of old
    // and new fields.
    daemon = d;
    bump();
}

}  // namespace vb
