/*
 * Lets a test run a board as a child process and drive it through its control socket. vboard_start
 * spawns the board, waits until it answers, applies the setup commands and may then start the
 * daemon; vboard_stop ends and reaps it. Most calls in between send a command through vboard_cmd
 * and turn the reply text into structs, so the parsers here must match the formats the board
 * prints. The waiting functions poll those readers until a deadline. Failures leave their reason
 * in the Vboard's `error`.
 */
#include "fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "proto.h"

extern char **environ;

namespace {

// Together with the process id it gives each board its own socket path, so several boards in one
// test process, or tests running in parallel, do not collide.
std::atomic<int> serial{0};

// Splits on whitespace with no quoting, so a command given as one string cannot contain an
// argument with a blank in it.
std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

int64_t now_ms() { return vb::mono_ns() / 1000000; }

}  // namespace

// On false the child may still be running, for instance when a setup command was refused or the
// wait ran out. b->pid is then still set and vboard_stop has to be called.
bool vboard_start(Vboard *b, const VboardOptions &o) {
    b->sock = "/tmp/vboard-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".sock";
    std::string daemon = o.daemon.empty() ? VBOARD_DAEMON : o.daemon;
    std::vector<std::string> args = {VBOARD_BINARY, "run", "--quiet", "--hold", "--sock", b->sock, "--daemon", daemon};
    std::vector<char *> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // has returned.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> env;
    std::string raw = "VBOARD_AS=raw";
    // An inherited VBOARD_AS is left out, so the caller's environment cannot switch the mode; only
    // o.raw_as adds it.
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "VBOARD_AS=", 10) != 0) env.push_back(*e);
    if (o.raw_as) env.push_back(raw.data());
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, VBOARD_BINARY, nullptr, nullptr, argv.data(), env.data()) != 0) {
        b->error = "cannot run " VBOARD_BINARY;
        return false;
    }
    b->pid = pid;
    // Generous: a loaded CI host with sanitizer builds starts slowly.
    for (int64_t end = now_ms() + 30000; now_ms() < end;) {
        std::string out;
        // An answer to this harmless query proves the socket is up. Setup runs before `daemon
        // start`, so the daemon meets the prepared inputs from its first moment.
        if (vb::proto_request(b->sock, {"daemon", "status"}, &out)) {
            for (const std::string &c : o.setup)
                if (!vboard_cmd(b, c)) return false;
            return !o.start_daemon || vboard_cmd(b, "daemon start");
        }
        int status;
        // Notices a board that died during start-up without waiting out the 30 s. waitpid has
        // reaped it, so the pid is cleared to keep vboard_stop from signalling a number that may
        // be reused.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            b->pid = -1;
            b->error = "the board did not start (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
            return false;
        }
        sleep_ms(10);
    }
    b->error = "the board did not answer on " + b->sock;
    return false;
}

// Does nothing without a running board, so a second call is harmless.
void vboard_stop(Vboard *b) {
    if (b->pid <= 0) return;
    // The result is ignored because the board may already be gone; the waitpid loop decides
    // whether it has ended.
    vb::proto_request(b->sock, {"stop"}, nullptr);
    for (int64_t end = now_ms() + 10000; now_ms() < end;) {
        if (waitpid(b->pid, nullptr, WNOHANG) == b->pid) {
            b->pid = -1;
            return;
        }
        sleep_ms(10);
    }
    // After 10 s the board is killed. SIGKILL gives it no chance to clean up, so its socket file
    // is removed here.
    kill(b->pid, SIGKILL);
    waitpid(b->pid, nullptr, 0);
    unlink(b->sock.c_str());
    b->pid = -1;
}

// *out receives the reply text on failure too, where it is also copied into b->error behind the
// command.
bool vboard_cmd(Vboard *b, const std::string &cmd, std::string *out) {
    std::string text;
    bool ok = vb::proto_request(b->sock, words(cmd), &text);
    if (!ok) b->error = cmd + ": " + text;
    if (out) *out = text;
    return ok;
}

// Returns a mask of the LEDs found: lines for LEDs 0 and 3 give 1 | 8 = 9. Entries of `leds` whose
// bit is clear are not written, so callers must test the bit first.
unsigned vboard_parse_leds(const std::string &text, VboardLed leds[5]) {
    unsigned seen = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int led;
        if (sscanf(line.c_str(), "led %d", &led) != 1 || led < 0 || led > 4) continue;
        VboardLed s{};
        std::istringstream f(line);
        std::string w;
        while (f >> w) {
            size_t eq = w.find('=');
            if (eq == std::string::npos) continue;
            // Words without '=' were skipped above, and unknown keys such as `port` are ignored
            // below. Keys missing from a line keep the zero from `s{}`, as `level` does for LEDs
            // other than the bar.
            int v = int(strtol(w.c_str() + eq + 1, nullptr, 0));
            std::string k = w.substr(0, eq);
            if (k == "on") s.on = v;
            else if (k == "blink") s.blinking = v;
            else if (k == "pattern") s.pattern = v;
            else if (k == "level") s.level = v;
        }
        leds[led] = s;
        seen |= 1u << led;
    }
    return seen;
}

bool vboard_led(Vboard *b, int led, VboardLed *s) {
    std::string text;
    if (!vboard_cmd(b, "state", &text)) return false;
    VboardLed leds[5];
    if (led >= 0 && led < 5 && (vboard_parse_leds(text, leds) & (1u << led))) {
        *s = leds[led];
        return true;
    }
    b->error = "no state for LED " + std::to_string(led);
    return false;
}

// An empty result can mean an empty log or a failed command.
std::vector<VboardI2c> vboard_i2c_log(Vboard *b, size_t from) {
    std::string text;
    std::vector<VboardI2c> out;
    if (!vboard_cmd(b, "i2c log " + std::to_string(from), &text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        VboardI2c r{};
        long long t;
        char dir;
        // %i accepts the 0x prefix the board prints for address, command and data. A line that
        // does not yield all seven values is skipped.
        if (sscanf(line.c_str(), "%lld %i %c size=%d cmd=%i data=%i err=%d", &t, &r.addr, &dir, &r.size, &r.command,
                   &r.data, &r.error) != 7)
            continue;
        r.t_ns = t;
        r.read = dir == 'r';
        out.push_back(r);
    }
    return out;
}

bool vboard_as(Vboard *b, VboardAs *as) {
    std::string text;
    if (!vboard_cmd(b, "state", &text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("as ", 0) != 0) continue;
        *as = VboardAs{};
        std::istringstream f(line.substr(3));
        std::string w;
        while (f >> w) {
            size_t eq = w.find('=');
            if (eq == std::string::npos) continue;
            std::string k = w.substr(0, eq), v = w.substr(eq + 1);
            // Computed for each word, though `mode` uses the text instead. A printed byte of -1
            // wraps to the largest unsigned value and becomes -1 again in the cast to int.
            uint64_t n = strtoull(v.c_str(), nullptr, 0);
            if (k == "mode") as->mode = v;
            else if (k == "byte") as->byte = int(n);
            else if (k == "listening") as->listening = int(n);
            else if (k == "requests") as->requests = n;
            else if (k == "queries") as->queries = n;
            else if (k == "unanswered") as->unanswered = n;
        }
        return true;
    }
    b->error = "the board reports no as service";
    return false;
}

namespace {

// Tests the LED before the deadline, so even a timeout of 0 makes one attempt. On failure the
// error shows the last reading, replacing whatever vboard_led had stored.
template <class Pred>
bool wait_for(Vboard *b, int led, int timeout_ms, Pred pred, const std::string &what) {
    VboardLed s;
    for (int64_t end = now_ms() + timeout_ms;;) {
        if (vboard_led(b, led, &s) && pred(s)) return true;
        if (now_ms() >= end) break;
        sleep_ms(20);
    }
    b->error = "LED " + std::to_string(led) + " never showed " + what + " (on=" + std::to_string(s.on) +
               " blinking=" + std::to_string(s.blinking) + " pattern=" + std::to_string(s.pattern) +
               " level=" + std::to_string(s.level) + ")";
    return false;
}

}  // namespace

bool vboard_wait_on(Vboard *b, int led, int on, int timeout_ms) {
    return wait_for(b, led, timeout_ms, [on](const VboardLed &s) { return s.on == on; },
                    on ? "on" : "off");
}

// The pattern number alone is not enough; the LED must be reported as blinking in the same
// reading.
bool vboard_wait_pattern(Vboard *b, int led, int pattern, int timeout_ms) {
    return wait_for(b, led, timeout_ms, [pattern](const VboardLed &s) { return s.blinking && s.pattern == pattern; },
                    "pattern " + std::to_string(pattern));
}

bool vboard_wait_bar(Vboard *b, int level, int timeout_ms) {
    return wait_for(b, vb::kLedBar, timeout_ms, [level](const VboardLed &s) { return s.level == level; },
                    "bar level " + std::to_string(level));
}

// Advances *from by the number of events read, so the next call fetches only newer ones: from 10,
// three events leave 13. If the command fails *from is unchanged and nothing is skipped.
std::vector<vb::LedEvent> vboard_timeline_since(Vboard *b, size_t *from) {
    std::string text;
    std::vector<vb::LedEvent> out;
    if (!vboard_cmd(b, "timeline " + std::to_string(*from), &text)) return out;
    std::istringstream in(text);
    vb::LedEvent e;
    long long t;
    while (in >> t >> e.led >> e.on >> e.raw) {
        e.t_ns = t;
        out.push_back(e);
    }
    *from += out.size();
    return out;
}

std::vector<vb::LedEvent> vboard_timeline(Vboard *b) {
    size_t from = 0;
    return vboard_timeline_since(b, &from);
}

std::vector<VboardLog> vboard_log(Vboard *b) {
    std::string text;
    std::vector<VboardLog> out;
    if (!vboard_cmd(b, "log", &text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        VboardLog r{};
        long long t;
        if (!(f >> t >> r.priority)) continue;
        r.t_ns = t;
        std::getline(f, r.text);
        // Removes just the one blank the board puts between priority and text, so a message's own
        // indentation survives.
        if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
        out.push_back(r);
    }
    return out;
}

// Reads the whole log on each poll, so a record written before the call also satisfies it.
bool vboard_wait_log(Vboard *b, const std::string &needle, int timeout_ms) {
    for (int64_t end = now_ms() + timeout_ms;;) {
        for (const VboardLog &r : vboard_log(b))
            if (r.text.find(needle) != std::string::npos) return true;
        if (now_ms() >= end) break;
        sleep_ms(50);
    }
    b->error = "no log record with \"" + needle + "\"";
    return false;
}

// *status is the raw wait status as the board prints it, to be decoded with WIFEXITED and
// WEXITSTATUS: "exited 768" means exit code 3. It is written only on success.
bool vboard_wait_exit(Vboard *b, int timeout_ms, int *status) {
    for (int64_t end = now_ms() + timeout_ms;;) {
        std::string text;
        if (vboard_cmd(b, "daemon status", &text) && text.rfind("exited ", 0) == 0) {
            *status = atoi(text.c_str() + 7);
            return true;
        }
        if (now_ms() >= end) break;
        sleep_ms(20);
    }
    b->error = "the daemon is still running";
    return false;
}

// Only a negative status counts as a failure of the call and sets b->error. A program that ran and
// failed just returns its own code.
int vboard_exec(Vboard *b, const std::vector<std::string> &argv, std::string *output) {
    std::string text, why;
    const int status = vb::proto_exec(b->sock, argv, &text, &why);
    if (output) *output = text;
    if (status < 0) b->error = why == "no board" ? why : "exec failed: " + why;
    return status;
}
