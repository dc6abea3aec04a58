// Reading a scenario file. yaml-cpp (Debian's libyaml-cpp-dev) does the
// YAML: it is maintained, gives every node its line and column, and its C++
// node API keeps this file to the format's own rules. It throws on a
// syntax error; that is caught here and turned into a message, and nothing
// of ours throws. Only host tools link it, never the device's programs.
#include <fcntl.h>
#include <regex.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenario.h"

namespace sc {

namespace {

// A scenario is a page of text: anything far larger is not one, and the
// limits keep the YAML parser's recursion within a thread's stack.
constexpr size_t kMaxBytes = 256 * 1024;
// This bounds block nesting as well as line length: each deeper indented or "- - -" level takes
// columns, so short lines cannot hold thousands of levels.
constexpr size_t kMaxLine = 1000;
constexpr int kMaxNesting = 64;
// 24 hours is 86,400,000,000,000 ns, far past 32 bits, hence the LL; parse_duration refuses
// anything above it.
constexpr int64_t kMaxDurationNs = 24LL * 3600 * 1000000000;
constexpr size_t kMaxSteps = 10000;

// Carried through one parse. `file` prefixes every message, and `err` stays empty until the first
// failure, which is the one reported.
struct Ctx {
    std::string file;
    std::string err;
};

Mark mark_of(const YAML::Node &n) {
    YAML::Mark m = n.Mark();
    return {std::max(m.line, 0) + 1, std::max(m.column, 0) + 1};
}

// Returns false whatever happens, so that a check can end with `return fail(...)`. Only the first
// message is kept: a caller that fails again on the way out cannot replace the precise place with
// a vaguer one.
bool fail(Ctx &x, Mark m, const std::string &what) {
    if (x.err.empty())
        x.err = x.file + ":" + std::to_string(m.line) + ":" + std::to_string(m.column) + ": " + what;
    return false;
}

bool fail(Ctx &x, const YAML::Node &n, const std::string &what) { return fail(x, mark_of(n), what); }

// A key with nothing after it is a null node, not a scalar, and is refused here. A quoted empty
// string is a scalar and passes, so callers that need text must test for empty themselves.
bool scalar(Ctx &x, const YAML::Node &n, const std::string &key, std::string *out) {
    if (!n.IsScalar()) return fail(x, n, key + ": a single value is needed here");
    *out = n.Scalar();
    return true;
}

// Base 0 takes C syntax: 0x18 is 24 and 010 is 8. `*out` is written only on success, so an
// optional field keeps its default until a good value arrives. Callers must give bounds that fit
// an int, since the result is narrowed at the end.
bool integer(Ctx &x, const YAML::Node &n, const std::string &key, long lo, long hi, int *out) {
    std::string s;
    if (!scalar(x, n, key, &s)) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    // Each test catches a different input: strtol turns "" into 0 with nothing left over, errno
    // reports a number too big for a long, and `*end` finds the tail in "5x".
    if (s.empty() || errno || *end || v < lo || v > hi)
        return fail(x, n, key + ": \"" + s + "\" is not a whole number from " + std::to_string(lo) + " to " +
                              std::to_string(hi));
    *out = int(v);
    return true;
}

bool duration(Ctx &x, const YAML::Node &n, const std::string &key, int64_t *ns) {
    std::string s;
    if (!scalar(x, n, key, &s)) return false;
    if (!parse_duration(s, ns))
        return fail(x, n, key + ": \"" + s + "\" is not a duration (a number and a unit: 500ms, 3s, 1.5s, 2min)");
    return true;
}

// The keys of a mapping, each once, each one of `known`.
bool keys(Ctx &x, const YAML::Node &n, const std::vector<std::string> &known, const std::string &what) {
    // An empty mapping passes: this checks only the keys that are there, and the callers look for
    // the ones they require.
    if (!n.IsMap()) return fail(x, n, what + ": a mapping (key: value lines) is needed here");
    std::vector<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
        // The iterator's pair is a temporary: the key is copied out of it.
        const YAML::Node k = it->first;
        if (!k.IsScalar()) return fail(x, k, what + ": a key must be a word");
        std::string key = k.Scalar();
        bool ok = false;
        for (const std::string &kn : known) ok = ok || kn == key;
        if (!ok) {
            std::string list;
            for (const std::string &kn : known) list += (list.empty() ? "" : ", ") + kn;
            return fail(x, k, what + ": unknown key \"" + key + "\" (known: " + list + ")");
        }
        // A second value for the same key would otherwise be ignored in silence. `seen` cannot
        // outgrow `known`, since a key enters it only once and only when known, so the plain
        // search stays short.
        for (const std::string &s : seen)
            if (s == key) return fail(x, k, what + ": \"" + key + "\" given twice");
        seen.push_back(key);
    }
    return true;
}

// The result is the index into vb::kLedNames, which the rest of the program uses as the LED
// number. The match is exact, so "eth" is not ETH.
bool led_name(Ctx &x, const YAML::Node &n, int *led) {
    std::string s;
    if (!scalar(x, n, "led", &s)) return false;
    for (int i = 0; i < vb::kLedCount; ++i)
        if (s == vb::kLedNames[i]) {
            *led = i;
            return true;
        }
    return fail(x, n, "led: unknown LED \"" + s + "\" (ETH, USB1, USB2, STATUS or BAR)");
}

// The order is the syslog severity itself: the index of "emerg" is 0, of "err" 3, of "debug" 7.
// Reordering the names would change which records a condition accepts.
constexpr const char *kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// Works in three passes: keys() refuses unknown, repeated and non-scalar keys, the table below
// picks the one kind and refuses keys that belong to another kind, and only then are the values
// read. Fields that the entry does not mention keep Condition's defaults, and some checks below
// rely on those.
bool condition(Ctx &x, const YAML::Node &n, Condition *c) {
    if (!keys(x, n, {"led", "is", "blinks", "phases", "dark", "level", "byte", "log", "chip", "register", "width",
                     "value", "daemon", "status", "signal"},
              "expect"))
        return false;
    c->mark = mark_of(n);
    // The key that names the kind of condition, and what may go with it.
    struct Kind {
        const char *key;
        std::vector<std::string> with;
    };
    // Adding a kind takes a row here, its keys in the keys() call above, and a branch below; the
    // last branch is a plain else and takes whatever the others did not.
    const Kind kinds[] = {
        {"is", {"led"}},
        {"blinks", {"led", "phases"}},
        {"dark", {"led"}},
        {"level", {"led"}},
        {"byte", {"led"}},
        {"log", {"level"}},
        {"chip", {"register", "width", "value"}},
        {"daemon", {"status", "signal"}},
    };
    const Kind *kind = nullptr;
    for (const Kind &k : kinds) {
        // On a const node, looking up a missing key gives a node that tests false and adds nothing
        // to the mapping.
        if (!n[k.key]) continue;
        // "level" is the bar's level beside "led", a log record's beside "log".
        if (std::string(k.key) == "level" && n["log"]) continue;
        // {led: ETH, is: on, dark: 3s} stops here: "is" was found first and "dark" is a second
        // kind.
        if (kind)
            return fail(x, n, std::string("expect: one condition per entry, not both \"") + kind->key + "\" and \"" +
                                  k.key + "\" (a list of conditions checks several)");
        kind = &k;
    }
    if (!kind)
        return fail(x, n, "expect: no condition (is, blinks, dark, level, byte, log, chip or daemon)");
    // keys() let through every key that some kind uses; this refuses those of other kinds, such as
    // "phases" beside "is". It also relies on keys() having shown that each key is a scalar.
    for (auto it = n.begin(); it != n.end(); ++it) {
        std::string key = it->first.Scalar();
        bool ok = key == kind->key;
        for (const std::string &w : kind->with) ok = ok || w == key;
        if (!ok) return fail(x, it->first, std::string("expect: \"") + key + "\" does not go with \"" + kind->key + "\"");
    }
    const std::string k = kind->key;
    // A "log" entry may carry a "level" too, but its kind is then "log", so no LED is asked for.
    bool needs_led = k == "is" || k == "blinks" || k == "dark" || k == "level" || k == "byte";
    if (needs_led) {
        if (!n["led"]) return fail(x, n, "expect: \"" + k + "\" needs \"led\" (ETH, USB1, USB2, STATUS or BAR)");
        if (!led_name(x, n["led"], &c->led)) return false;
        if ((k == "level" || k == "byte") && c->led != vb::kLedBar)
            return fail(x, n["led"], "expect: \"" + k + "\" is the bar's; led must be BAR");
    }
    if (k == "is") {
        c->kind = CondKind::Steady;
        std::string s;
        if (!scalar(x, n["is"], "is", &s)) return false;
        // Scalar() gives the text as written, so an unquoted on or off arrives as that word and
        // not as a YAML boolean.
        if (s != "on" && s != "off") return fail(x, n["is"], "is: \"" + s + "\" is neither on nor off");
        c->on = s == "on";
    } else if (k == "blinks") {
        c->kind = CondKind::Blinks;
        if (!integer(x, n["blinks"], "blinks", 1, 8, &c->pattern)) return false;
        if (n["phases"] && !integer(x, n["phases"], "phases", 1, 1000, &c->phases)) return false;
    } else if (k == "dark") {
        c->kind = CondKind::Dark;
        // "always": not one write lit since the board started.
        std::string s;
        // -1 cannot be mistaken for a length of time, because parse_duration accepts no sign and
        // so never yields a negative value.
        if (n["dark"].IsScalar() && n["dark"].Scalar() == "always") c->dark_ns = -1;
        else if (!duration(x, n["dark"], "dark", &c->dark_ns)) return false;
    } else if (k == "level") {
        c->kind = CondKind::BarLevel;
        if (!integer(x, n["level"], "level", 0, 7, &c->level)) return false;
    } else if (k == "byte") {
        c->kind = CondKind::BarByte;
        if (!integer(x, n["byte"], "byte", 0, 255, &c->byte)) return false;
    } else if (k == "log") {
        c->kind = CondKind::Log;
        if (!scalar(x, n["log"], "log", &c->regex)) return false;
        // Compiled only to find a bad expression while its line is still known; the condition
        // keeps the text, not the compiled form. A failed regcomp leaves nothing to free, so
        // regfree runs on the good path alone.
        regex_t re;
        int rc = regcomp(&re, c->regex.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char msg[128];
            regerror(rc, &re, msg, sizeof msg);
            return fail(x, n["log"], "log: not a regular expression: " + std::string(msg));
        }
        regfree(&re);
        if (n["level"]) {
            std::string s;
            if (!scalar(x, n["level"], "level", &s)) return false;
            for (int i = 0; i < 8; ++i)
                if (s == kLevels[i]) c->log_level = i;
            // This depends on Condition starting log_level below 0; with a default of 0 or more,
            // an unknown name would pass as that level.
            if (c->log_level < 0)
                return fail(x, n["level"], "level: \"" + s + "\" is no syslog level (crit, err, warning, notice, info, debug, ...)");
        }
    } else if (k == "chip") {
        c->kind = CondKind::Chip;
        if (!integer(x, n["chip"], "chip", 0x03, 0x77, &c->addr)) return false;
        if (n["register"] && !integer(x, n["register"], "register", 0, 255, &c->reg)) return false;
        if (n["width"]) {
            std::string s;
            if (!scalar(x, n["width"], "width", &s)) return false;
            if (s != "byte" && s != "word") return fail(x, n["width"], "width: byte or word");
            c->word = s == "word";
            // A negative `reg` means that no register was given, so "register" has to be read
            // before this test.
            if (c->word && c->reg < 0) return fail(x, n["width"], "width: a word is read from a register");
        }
        if (!n["value"]) return fail(x, n, "expect: \"chip\" needs \"value\"");
        // The width decides the range, so it must be known by now: 0x1ff is accepted with width
        // word and refused otherwise, where 0xff is the most.
        if (!integer(x, n["value"], "value", 0, c->word ? 0xffff : 0xff, &c->value)) return false;
    } else {
        c->kind = CondKind::Daemon;
        std::string s;
        if (!scalar(x, n["daemon"], "daemon", &s)) return false;
        if (s != "running" && s != "exited") return fail(x, n["daemon"], "daemon: running or exited");
        c->running = s == "running";
        // "exited" may stand alone; status and signal then keep their defaults, as neither was
        // asked for.
        if ((n["status"] || n["signal"]) && c->running)
            return fail(x, n, "expect: a running daemon has no exit status");
        if (n["status"] && n["signal"]) return fail(x, n, "expect: exited with a status or by a signal, not both");
        if (n["status"] && !integer(x, n["status"], "status", 0, 255, &c->exit_status)) return false;
        if (n["signal"] && !integer(x, n["signal"], "signal", 1, 64, &c->signal)) return false;
    }
    return true;
}

// Fills `s` from one entry of the list. do and wait return as soon as their value is read; what
// follows them is for expect alone.
bool step(Ctx &x, const YAML::Node &n, Step *s) {
    if (!n.IsMap()) return fail(x, n, "step: a mapping is needed (do: ..., wait: ... or expect: ...)");
    if (!keys(x, n, {"do", "wait", "expect", "within", "hold"}, "step")) return false;
    s->mark = mark_of(n);
    int kinds = (n["do"] ? 1 : 0) + (n["wait"] ? 1 : 0) + (n["expect"] ? 1 : 0);
    // Neither none nor two: {do: ..., wait: 3s} would leave open which comes first, so it has to
    // be written as two steps.
    if (kinds != 1) return fail(x, n, "step: exactly one of do, wait or expect");
    if (!n["expect"] && (n["within"] || n["hold"]))
        return fail(x, n, "step: within and hold belong to an expect step");
    if (n["do"]) {
        s->kind = StepKind::Do;
        if (!scalar(x, n["do"], "do", &s->command)) return false;
        // The words are split only for the check; the step keeps the command as it was written.
        std::string why = board_command_check(split_words(s->command));
        if (!why.empty()) return fail(x, n["do"], "do: " + why);
        return true;
    }
    if (n["wait"]) {
        s->kind = StepKind::Wait;
        return duration(x, n["wait"], "wait", &s->wait_ns);
    }
    s->kind = StepKind::Expect;
    const YAML::Node &e = n["expect"];
    if (e.IsSequence()) {
        // A list without conditions would check nothing and yet look like an expectation.
        if (e.size() == 0) return fail(x, e, "expect: an empty list");
        for (size_t i = 0; i < e.size(); ++i) {
            Condition c;
            if (!condition(x, e[i], &c)) return false;
            s->conds.push_back(c);
        }
    } else {
        Condition c;
        if (!condition(x, e, &c)) return false;
        s->conds.push_back(c);
    }
    // Both times are read before the loop below, which tests hold_ns and may raise within_ns.
    if (n["within"] && !duration(x, n["within"], "within", &s->within_ns)) return false;
    if (n["hold"] && !duration(x, n["hold"], "hold", &s->hold_ns)) return false;
    for (const Condition &c : s->conds) {
        if (c.kind == CondKind::Log && s->hold_ns > 0)
            return fail(x, n["hold"], "hold: a log record is an event, it cannot hold");
        // A blink code is seen from the start of a cycle: by default the
        // expectation waits up to one cycle for one.
        if (c.kind == CondKind::Blinks && !n["within"]) {
            int64_t cycle = 0;
            // Widened before multiplying: a phase of 3000 ms is 3,000,000,000 ns, more than a
            // 32-bit int holds.
            for (int ms : blink_code_ms(c.pattern)) cycle += int64_t(ms) * 1000000;
            // With several codes the longest cycle wins: cycles of 3 s and 5 s give at least 5 s.
            // A written "within" is left as it is, even when shorter.
            s->within_ns = std::max(s->within_ns, cycle);
        }
    }
    return true;
}

// Has to run before YAML::Load, since it guards the parser itself. It knows no YAML: a bracket
// inside quotes or a comment counts like any other, and columns are counted in bytes.
bool nesting_ok(Ctx &x, const std::string &text) {
    int depth = 0, line = 1, col = 0;
    size_t line_len = 0;
    for (char ch : text) {
        ++col;
        if (ch == '\n') {
            ++line, col = 0, line_len = 0;
            continue;
        }
        // The newline is not counted, so a line of exactly 1000 bytes passes and the next byte is
        // refused.
        if (++line_len > kMaxLine) return fail(x, Mark{line, col}, "a line longer than " + std::to_string(kMaxLine) + " characters");
        if (ch == '[' || ch == '{') ++depth;
        if (ch == ']' || ch == '}') --depth;
        if (depth > kMaxNesting) return fail(x, Mark{line, col}, "nested deeper than any scenario needs");
    }
    return true;
}

// Checks from the top down and stops at the first failure, which leaves `out` partly filled;
// callers may use it only after true.
bool document(Ctx &x, const YAML::Node &root, Scenario *out) {
    if (!root.IsMap()) return fail(x, root, "a scenario is a mapping with name, description, set and steps");
    if (!keys(x, root, {"name", "description", "set", "tolerance", "steps"}, "scenario")) return false;
    if (!root["name"]) return fail(x, root, "scenario: no name");
    if (!scalar(x, root["name"], "name", &out->name)) return false;
    if (out->name.empty()) return fail(x, root["name"], "name: empty");
    if (root["description"] && !scalar(x, root["description"], "description", &out->description)) return false;
    if (root["set"]) {
        const YAML::Node &set = root["set"];
        if (!set.IsSequence()) return fail(x, set, "set: a list of board commands, as vboard run --set takes them");
        // The same check as for a "do" step, so both places accept the same commands.
        for (size_t i = 0; i < set.size(); ++i) {
            std::string cmd;
            if (!scalar(x, set[i], "set", &cmd)) return false;
            std::string why = board_command_check(split_words(cmd));
            if (!why.empty()) return fail(x, set[i], "set: " + why);
            out->set.push_back(cmd);
        }
    }
    // Set first, so that a scenario without "tolerance" still has one; a written value replaces it
    // only after passing both bounds.
    out->tolerance_ns = default_tolerance_ns();
    if (root["tolerance"]) {
        int64_t t;
        if (!duration(x, root["tolerance"], "tolerance", &t)) return false;
        if (t < default_tolerance_ns())
            return fail(x, root["tolerance"], "tolerance: a scenario may widen the default of " +
                                                  format_duration(default_tolerance_ns()) + ", not narrow it");
        if (t > 1000000000LL) return fail(x, root["tolerance"], "tolerance: more than 1s tells no blink code from another");
        out->tolerance_ns = t;
    }
    if (!root["steps"]) return fail(x, root, "scenario: no steps");
    const YAML::Node &steps = root["steps"];
    if (!steps.IsSequence() || steps.size() == 0) return fail(x, steps, "steps: a list of steps is needed");
    if (steps.size() > kMaxSteps) return fail(x, steps, "steps: more than " + std::to_string(kMaxSteps));
    for (size_t i = 0; i < steps.size(); ++i) {
        Step s;
        if (!step(x, steps[i], &s)) return false;
        out->steps.push_back(s);
    }
    return true;
}

}  // namespace

// The leading digits and dots are the number and all the rest is the unit: "1.5s" splits into
// "1.5" and "s" and gives 1,500,000,000. "-3s" has no number, "3 s" has the unit " s", and ".5s",
// "5.s" and "1.2.3s" have misplaced dots; all are refused. `*ns` is untouched on failure.
bool parse_duration(const std::string &text, int64_t *ns) {
    size_t i = 0;
    while (i < text.size() && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    std::string num = text.substr(0, i), unit = text.substr(i);
    if (num.empty() || num[0] == '.' || num.back() == '.' || num.find('.') != num.rfind('.') || num.size() > 12)
        return false;
    double scale;
    if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "min") scale = 60e9;
    else return false;
    // The product is a double and may land just beside a whole number of nanoseconds, so it is
    // rounded below, not cut off. 1440min is exactly the limit and passes; 1441min does not.
    double v = strtod(num.c_str(), nullptr) * scale;
    if (!std::isfinite(v) || v > double(kMaxDurationNs)) return false;
    *ns = int64_t(std::llround(v));
    return true;
}

// For messages, not for exact storage: 2000000000 gives "2s", 500000000 gives "500ms", and
// 12345000000 gives "12.3s", as only three significant digits are kept. Zero is a whole number of
// seconds and gives "0s".
std::string format_duration(int64_t ns) {
    char buf[32];
    if (ns % 1000000000 == 0) snprintf(buf, sizeof buf, "%llds", (long long)(ns / 1000000000));
    else if (ns >= 1000000000) snprintf(buf, sizeof buf, "%.3gs", double(ns) / 1e9);
    else snprintf(buf, sizeof buf, "%lldms", (long long)(ns / 1000000));
    return buf;
}

// The cheap checks of size, NUL bytes and nesting come first, so the YAML parser sees only text
// within the limits. `*err` is written only on failure.
bool scenario_parse(const std::string &text, const std::string &file, Scenario *out, std::string *err) {
    Ctx x{file, ""};
    *out = Scenario{};
    out->file = file;
    if (text.size() > kMaxBytes) {
        *err = file + ":1:1: larger than " + std::to_string(kMaxBytes / 1024) + " KB";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        *err = file + ":1:1: not a text file";
        return false;
    }
    if (!nesting_ok(x, text)) {
        *err = x.err;
        return false;
    }
    bool ok = false;
    try {
        YAML::Node root = YAML::Load(text);
        // Inside the try as well, because yaml-cpp can throw when nodes are read, not only while
        // it parses.
        ok = document(x, root, out);
    } catch (const YAML::Exception &e) {
        x.err = file + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) + ": " + e.msg;
        ok = false;
    } catch (const std::exception &e) {
        // YAML::Exception is itself a std::exception, so this handler must stay second or the line
        // and column would be lost.
        x.err = file + ":1:1: " + e.what();
        ok = false;
    }
    if (!ok) *err = x.err.empty() ? file + ":1:1: not a scenario" : x.err;
    return ok;
}

// Reads the whole file, then leaves every check of its contents to scenario_parse, with the path
// as the name in messages.
bool scenario_load(const std::string &path, Scenario *out, std::string *err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    // Reading stops once the text is over kMaxBytes, so a huge or endless file costs at most one
    // buffer more than the limit. The text is then still too long, and scenario_parse refuses it
    // for its size.
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxBytes) text.append(buf, size_t(n));
    // Saved before close(), which may change errno.
    int e = n < 0 ? errno : 0;
    close(fd);
    if (e) {
        *err = path + ": " + strerror(e);
        return false;
    }
    return scenario_parse(text, path, out, err);
}

}  // namespace sc
