// Walking a scenario's steps on a board, and the reports of the results.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "scenario.h"

namespace sc {

namespace {

// Carries out a scenario's steps in order on a board reached through the BoardOps callbacks, then
// words the outcome as a text report or as JUnit XML. run_steps passes one Observation to every
// observe call and has judge decide each condition of an expectation from it. An expectation is
// polled until all its conditions are met, one fails or a time limit passes. The first step that
// goes wrong ends the run, and its report is built at once from the LED events and log records
// gathered so far.
constexpr int kPollMs = 50;
// An expectation whose verdict cannot come later than its window, its hold
// and a blink check's phases gets this much more before the runner gives up
// on the board itself (a board that stopped reporting).
constexpr int64_t kVerdictSlackNs = 30LL * 1000000000;

// A zero or negative length returns at once; 1500000000 ns becomes 1 s and 500000000 ns.
void sleep_ns(int64_t ns) {
    if (ns <= 0) return;
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    // When a signal cuts the sleep short, nanosleep stores the time left in ts, so the loop sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

std::string where(const Scenario &s, const Step &st) {
    return s.file + ":" + std::to_string(st.mark.line) + ":" + std::to_string(st.mark.column);
}

std::string step_text(const Step &st) {
    switch (st.kind) {
    case StepKind::Do: return "do: " + st.command;
    case StepKind::Wait: return "wait: " + format_duration(st.wait_ns);
    case StepKind::Expect: break;
    }
    std::string t = "expect:";
    for (size_t i = 0; i < st.conds.size(); ++i) t += (i ? ", " : " ") + describe(st.conds[i]);
    t += ", within " + format_duration(st.within_ns);
    if (st.hold_ns) t += ", hold " + format_duration(st.hold_ns);
    return t;
}

bool sampled(const Condition &c) { return c.kind == CondKind::Chip || c.kind == CondKind::Daemon; }

// The longest time the counted phases can take, each stretched by the tolerance; other kinds of
// condition add 0. With a code of 200 and 800 ms, 3 phases and 50 ms tolerance, the phases are
// 200, 800 and 200, so the span is 1350 ms. The modulo repeats the code when more phases are asked
// for than it has, and needs a code that is not empty.
int64_t blink_span_ns(const Condition &c, int64_t tol) {
    if (c.kind != CondKind::Blinks) return 0;
    std::vector<int> code = blink_code_ms(c.pattern);
    size_t phases = c.phases > 0 ? size_t(c.phases) : c.pattern == 6 ? 8 : code.size();
    int64_t ns = 0;
    for (size_t k = 0; k < phases; ++k) ns += int64_t(code[k % code.size()]) * 1000000 + tol;
    return ns;
}

std::string log_text(const Observation &o, int64_t from_ns, int64_t zero_ns) {
    std::string out;
    char head[48];
    size_t n = 0;
    // Records before from_ns are passed over, times are printed relative to zero_ns, and the
    // listing is cut after 40 lines to keep a report readable.
    for (const LogRecord &r : o.log) {
        if (r.t_ns < from_ns) continue;
        snprintf(head, sizeof head, "    %10.3f s  <%d> ", double(r.t_ns - zero_ns) / 1e9, r.priority);
        out += head + r.text + "\n";
        if (++n >= 40) {
            out += "    ...\n";
            break;
        }
    }
    return out.empty() ? "    (none)\n" : out;
}

}  // namespace

Result run_steps(const Scenario &s, const BoardOps &b, int64_t zero_ns) {
    Result res;
    Observation o;
    std::string err = b.observe(b.ctx, &o);
    const int64_t began = o.now_ns;
    // Index of the first log record after the latest do step; each later window carries it. It
    // stays 0 until a command is sent.
    size_t log_from = 0;
    // The duration comes from the last observation, not from a clock read here, so an observe just
    // before finish decides what time is counted.
    auto finish = [&](bool passed) {
        res.passed = passed;
        res.seconds = double(o.now_ns - began) / 1e9;
        return res;
    };
    auto board_failed = [&](size_t i, const std::string &what) {
        // failed_step counts from 0, while the report's step number counts from 1.
        res.failed_step = int(i);
        res.board_error = true;
        res.report = "  step " + std::to_string(i + 1) + " (" + where(s, s.steps[i]) + "): " + step_text(s.steps[i]) +
                     "\n    the board failed: " + what + "\n";
        return finish(false);
    };
    if (!err.empty()) {
        res.board_error = true;
        res.report = "  the board failed: " + err + "\n";
        return finish(false);
    }
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step &st = s.steps[i];
        if (st.kind == StepKind::Do) {
            // Brings the log up to date before the command goes out. Taken afterwards, log_from
            // could already lie past records that the command itself caused.
            if (!(err = b.observe(b.ctx, &o)).empty()) return board_failed(i, err);
            log_from = o.log.size();
            std::string refused = b.command(b.ctx, st.command);
            if (!refused.empty()) {
                // The daemon's fault only if the board itself still answers.
                res.failed_step = int(i);
                res.report = "  step " + std::to_string(i + 1) + " (" + where(s, st) + "): " + step_text(st) +
                             "\n    the board refused it: " + refused + "\n";
                b.observe(b.ctx, &o);
                return finish(false);
            }
            continue;
        }
        if (st.kind == StepKind::Wait) {
            // Nothing is observed during a wait; the next observe collects what happened
            // meanwhile.
            sleep_ns(st.wait_ns);
            continue;
        }
        if (!(err = b.observe(b.ctx, &o)).empty()) return board_failed(i, err);
        // The window opens at the fresh observation above, so time spent in earlier steps does not
        // eat into within.
        Window w{o.now_ns, st.within_ns, st.hold_ns, s.tolerance_ns, log_from};
        // With within 2 s and hold 1 s the limit starts at 33 s after the step began. The loop
        // below adds the spans of all conditions, although they are judged side by side, which can
        // only make the limit later.
        int64_t limit = w.start_ns + st.within_ns + st.hold_ns + kVerdictSlackNs;
        std::vector<std::vector<Sample>> samples(st.conds.size());
        std::vector<Judgement> js(st.conds.size());
        for (const Condition &c : st.conds) {
            limit += blink_span_ns(c, s.tolerance_ns);
            if (c.kind == CondKind::Dark) limit += c.dark_ns;
        }
        for (;;) {
            bool all_met = true, failed = false;
            for (size_t k = 0; k < st.conds.size(); ++k) {
                const Condition &c = st.conds[k];
                // A met verdict sticks: the condition is neither sampled nor judged again, so the
                // conditions of one step may be met at different moments.
                if (js[k].verdict == Verdict::Met) continue;
                if (sampled(c)) {
                    Sample smp{o.now_ns, -1, 0};
                    std::string e = b.sample(b.ctx, c, &smp);
                    if (!e.empty()) return board_failed(i, e);
                    samples[k].push_back(smp);
                    // Each sampled condition has its own history, and judge reads samples from the
                    // observation, so that history is put in place just before the call.
                    o.samples = samples[k];
                }
                js[k] = judge(c, o, w);
                all_met = all_met && js[k].verdict == Verdict::Met;
                failed = failed || js[k].verdict == Verdict::Failed;
            }
            // Tested before the limit, so a last condition met in a late pass still counts.
            if (all_met) break;
            if (failed || o.now_ns > limit) {
                res.failed_step = int(i);
                std::string r = "  step " + std::to_string(i + 1) + " (" + where(s, st) + "): " + step_text(st) + "\n";
                // One bit for each LED the conditions name: LEDs 0 and 3 give 0x09. When no
                // condition names an LED the mask stays 0, and the timeline below falls back to
                // bits 0 to 4.
                unsigned mask = 0;
                for (size_t k = 0; k < st.conds.size(); ++k) {
                    const Condition &c = st.conds[k];
                    if (c.led >= 0) mask |= 1u << c.led;
                    r += "    expected: " + describe(c) + "\n";
                    if (js[k].verdict == Verdict::Met)
                        r += "    seen: true from " + std::to_string(double(js[k].met_ns - w.start_ns) / 1e9) + " s\n";
                    else if (js[k].verdict == Verdict::Failed) r += "    seen: " + js[k].why + "\n";
                    else r += "    seen: no verdict " + format_duration(o.now_ns - w.start_ns) + " after the step began\n";
                }
                char head[128];
                // The report reaches back 5 s before the step to show what led up to it. With the
                // daemon started at 10 s and the step begun at 18 s on the board's clock, it
                // prints 3.000 and 8.000.
                snprintf(head, sizeof head, "    LED changes from %.3f s (the step began at %.3f s; times from the daemon's start):\n",
                         double(w.start_ns - 5000000000LL - zero_ns) / 1e9, double(w.start_ns - zero_ns) / 1e9);
                r += head + timeline_text(o.leds, w.start_ns - 5000000000LL, o.now_ns, zero_ns, mask ? mask : 0x1f);
                r += "    log records meanwhile:\n" + log_text(o, w.start_ns - 5000000000LL, zero_ns);
                res.report = r;
                return finish(false);
            }
            sleep_ns(int64_t(kPollMs) * 1000000);
            if (!(err = b.observe(b.ctx, &o)).empty()) return board_failed(i, err);
        }
    }
    // Moves now_ns past a trailing wait or do step, so the reported seconds include it.
    b.observe(b.ctx, &o);
    return finish(true);
}

namespace {

std::string xml_escape(const std::string &s) {
    std::string out;
    // The unsigned type matters: as signed chars, the bytes of UTF-8 text from 0x80 up would be
    // negative and fall under the control character test below.
    for (unsigned char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML 1.0 has no place for other control characters.
            if (ch < 0x20 && ch != '\n' && ch != '\t') out += '?';
            else out += char(ch);
        }
    }
    return out;
}

}  // namespace

std::string junit_xml(const std::vector<Scenario> &ss, const std::vector<Result> &rs, const std::string &suite) {
    int failures = 0, errors = 0;
    double total = 0;
    for (const Result &r : rs) {
        // A run that broke on the board counts as an error, one that a step failed as a failure;
        // the tag chosen for each test case below follows the same rule.
        if (!r.passed) (r.board_error ? errors : failures)++;
        total += r.seconds;
    }
    char head[256];
    snprintf(head, sizeof head, "<testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
             xml_escape(suite).c_str(), rs.size(), failures, errors, total);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    out += head;
    // Results and scenarios are paired by index, so both lists must be in the same order; the
    // shorter one ends the loop.
    for (size_t i = 0; i < rs.size() && i < ss.size(); ++i) {
        char t[32];
        snprintf(t, sizeof t, "%.3f", rs[i].seconds);
        out += "  <testcase classname=\"" + xml_escape(ss[i].file) + "\" name=\"" + xml_escape(ss[i].name) +
               "\" time=\"" + t + "\"";
        if (rs[i].passed) {
            out += "/>\n";
            continue;
        }
        const char *tag = rs[i].board_error ? "error" : "failure";
        // The report's first line becomes the short message. Without a newline find gives npos,
        // and substr then takes the whole text.
        std::string first = rs[i].report.substr(0, rs[i].report.find('\n'));
        out += ">\n    <" + std::string(tag) + " message=\"" + xml_escape(first) + "\">" + xml_escape(rs[i].report) +
               "</" + tag + ">\n  </testcase>\n";
    }
    out += "</testsuite>\n</testsuites>\n";
    return out;
}

}  // namespace sc
