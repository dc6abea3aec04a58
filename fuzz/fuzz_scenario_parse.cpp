// Arbitrary text as a scenario file: the parser either refuses it with a
// place in the file or gives a scenario whose every step the runner can
// take (a known command, a known LED, durations in range).
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    sc::Scenario s;
    std::string err;
    if (!sc::scenario_parse(text, "f.yaml", &s, &err)) {
        // "f.yaml:LINE:COLUMN: what"
        if (err.rfind("f.yaml:", 0) != 0 || err.find(": ", 7) == std::string::npos) __builtin_trap();
        return 0;
    }
    if (s.name.empty() || s.steps.empty()) __builtin_trap();
    for (const sc::Step &st : s.steps) {
        if (st.mark.line < 1 || st.mark.column < 1) __builtin_trap();
        if (st.kind == sc::StepKind::Do && !sc::board_command_check(sc::split_words(st.command)).empty())
            __builtin_trap();
        if (st.wait_ns < 0 || st.within_ns < 0 || st.hold_ns < 0) __builtin_trap();
        for (const sc::Condition &c : st.conds) {
            if (c.led >= vb::kLedCount) __builtin_trap();
            if (c.kind == sc::CondKind::Blinks && sc::blink_code_ms(c.pattern).empty()) __builtin_trap();
            (void)sc::describe(c);
            // And the checker on whatever was parsed: a timeline made of the
            // input's bytes, with a verdict that must be one of three.
            sc::Observation o;
            for (size_t i = 0; i + 1 < size && i < 64; i += 2)
                o.leds.push_back({int64_t(i) * 50000000, data[i] % vb::kLedCount, data[i + 1] & 1, data[i + 1]});
            o.log.push_back({0, 11, text.substr(0, 64)});
            o.samples.push_back({0, size ? data[0] : 0, 0});
            o.now_ns = int64_t(size) * 100000000;
            sc::Judgement j = sc::judge(c, o, sc::Window{0, st.within_ns, st.hold_ns, s.tolerance_ns, 0});
            if (j.verdict == sc::Verdict::Failed && j.why.empty()) __builtin_trap();
        }
    }
    return 0;
}
