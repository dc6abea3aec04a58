// The board's command table as scenario files may use it: each form is the
// words `vboard ctl` takes, so that a mistyped command is refused with the
// file's line before any board starts. A test runs every form on a live
// board, so the table cannot accept what the board would refuse.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "scenario.h"

namespace sc {

namespace {

// A form's words: "a|b" one of the literals, "#lo..hi" an integer in the
// range (C syntax: 0x18 too), "%lo..hi" a number, "$" any word, and a
// trailing "[#lo..hi]" an optional integer. `watch` never ends and `stop`
// ends the board: a scenario uses neither.
constexpr const char *kForms[] = {
    "help",
    "state",
    "timeline [#0..2147483647]",
    "log [#0..2147483647]",
    "usb plug|unplug 1|2",
    "usb event add|remove 1|2",
    "usb burst #1..9999",
    "eth cable pull|plug",
    "eth speed #-2147483647..2147483647 duplex half|full",
    "temp %-255..255",
    "power terminal|barrel 0|1|missing",
    "wlan up|down",
    "wlan addr add|del",
    "rssi #-2147483647..2147483647",
    "channel #-2147483647..2147483647",
    "topology $",
    "tool silent|hang|on",
    "wps start|success|clear",
    "wps fail #-2147483647..2147483647",
    "as answer #0..255",
    "as silent|error|off",
    "i2c log [#0..2147483647]",
    "i2c lock",
    "i2c hold #1..3600",
    "i2c fail #0..127 enxio|eio|off",
    "syslog restart [#0..60000]",
    "daemon start|restart|status|stats",
    "vcd #1..86400",
};

bool number(const std::string &w, bool integer, double lo, double hi) {
    if (w.empty()) return false;
    char *end = nullptr;
    errno = 0;
    double v;
    if (integer) v = double(strtoll(w.c_str(), &end, 0));
    else v = strtod(w.c_str(), &end);
    return !errno && end && !*end && std::isfinite(v) && v >= lo && v <= hi;
}

bool word_fits(const std::string &pat, const std::string &w) {
    if (pat == "$") return !w.empty();
    if (pat[0] == '#' || pat[0] == '%') {
        std::string range = pat.substr(1);
        size_t dots = range.find("..", 1);
        double lo = strtod(range.substr(0, dots).c_str(), nullptr);
        double hi = strtod(range.substr(dots + 2).c_str(), nullptr);
        return number(w, pat[0] == '#', lo, hi);
    }
    std::istringstream alts(pat);
    for (std::string a; std::getline(alts, a, '|');)
        if (a == w) return true;
    return false;
}

bool form_fits(const std::vector<std::string> &pat, const std::vector<std::string> &words) {
    size_t need = pat.size(), opt = 0;
    if (!pat.empty() && pat.back()[0] == '[') opt = 1;
    if (words.size() != need && words.size() != need - opt) return false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string p = pat[i];
        if (p[0] == '[') p = p.substr(1, p.size() - 2);
        if (!word_fits(p, words[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string board_command_check(const std::vector<std::string> &words) {
    if (words.empty()) return "an empty board command";
    std::string near;
    for (const char *f : kForms) {
        std::vector<std::string> pat = split_words(f);
        if (form_fits(pat, words)) return "";
        if (pat[0] == words[0]) near += std::string(near.empty() ? "" : ", ") + f;
    }
    if (words[0] == "watch" || words[0] == "stop")
        return "\"" + words[0] + "\" is for a person at the board, not for a scenario";
    std::string cmd;
    for (const std::string &w : words) cmd += (cmd.empty() ? "" : " ") + w;
    if (near.empty()) return "unknown board command \"" + cmd + "\" (vboard ctl help lists them)";
    return "board command \"" + cmd + "\" does not fit: " + near;
}

// For the test that runs every form on a live board.
std::vector<std::string> board_command_forms() {
    std::vector<std::string> out;
    for (const char *f : kForms) out.push_back(f);
    return out;
}

}  // namespace sc
