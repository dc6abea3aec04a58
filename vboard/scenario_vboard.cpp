// `vboard test FILE...`: each scenario on a fresh virtual board, N boards
// side by side, a line per scenario, the failed runs' waveforms and logs
// kept beside the report, JUnit XML for CI.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "proto.h"
#include "scenario.h"
#include "scenario_vboard.h"

// Runs each scenario on a board of its own, which is this same program started again as a child
// process and spoken to over a socket. scenario_test_main loads all files first, then worker
// threads draw scenario indexes from a shared counter. A worker starts a board, gives run_steps
// the op_ functions as callbacks, fetches the waveform and log of a failed run while the board
// still answers, and then stops it. Results land in the slot of their index, and the summary and
// JUnit report are made after all threads have joined.
extern char **environ;

namespace sc {

namespace {

constexpr int kStartLimitMs = 30000;    // a loaded host with six builds starts a board in seconds
constexpr int kStopLimitMs = 10000;

// One per scenario, used by a single worker thread, so it needs no lock. A pid of -1 means there
// is no child left to reap. tl_from and log_from count the entries already received, and
// started_ns is the zero of the times in reports.
struct VBoard {
    std::string sock;
    pid_t pid = -1;
    size_t tl_from = 0, log_from = 0;
    int64_t started_ns = 0;
};

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

// An empty return means success. On failure the reply's text is the reason, with a stand-by
// wording when there is none, and out is left untouched.
std::string request(VBoard *b, const std::vector<std::string> &args, std::string *out) {
    std::string text;
    if (vb::proto_request(b->sock, args, &text)) {
        if (out) *out = text;
        return "";
    }
    return text.empty() ? "no answer" : text;
}

std::string op_command(void *ctx, const std::string &cmd) {
    return request(static_cast<VBoard *>(ctx), split_words(cmd), nullptr);
}

std::string op_observe(void *ctx, Observation *o) {
    auto *b = static_cast<VBoard *>(ctx);
    // The time first: every write up to it is in the answers below.
    o->now_ns = vb::mono_ns();
    std::string text;
    // Asks only for events not yet received: after 12 events the next request starts at 12. The
    // answers are appended, so the caller must pass the same Observation for the whole life of the
    // board.
    std::string err = request(b, {"timeline", std::to_string(b->tl_from)}, &text);
    if (!err.empty()) return "timeline: " + err;
    std::istringstream tl(text);
    vb::LedEvent e{};
    long long t;
    while (tl >> t >> e.led >> e.on >> e.raw) {
        e.t_ns = t;
        o->leds.push_back(e);
        ++b->tl_from;
    }
    if (!(err = request(b, {"log", std::to_string(b->log_from)}, &text)).empty()) return "log: " + err;
    std::istringstream lg(text);
    for (std::string line; std::getline(lg, line);) {
        std::istringstream f(line);
        LogRecord r{};
        if (!(f >> t >> r.priority)) continue;
        r.t_ns = t;
        std::getline(f, r.text);
        // Only the one space that separates priority and text is dropped; further indentation
        // belongs to the message.
        if (!r.text.empty() && r.text[0] == ' ') r.text.erase(0, 1);
        o->log.push_back(r);
        ++b->log_from;
    }
    return "";
}

// A command inside the board; its exit code, -1 when it could not run.
int exec_in(VBoard *b, const std::vector<std::string> &argv, std::string *output) {
    std::string why;
    return vb::proto_exec(b->sock, argv, output, &why);
}

std::string op_sample(void *ctx, const Condition &c, Sample *s) {
    auto *b = static_cast<VBoard *>(ctx);
    if (c.kind == CondKind::Daemon) {
        std::string text;
        std::string err = request(b, {"daemon", "status"}, &text);
        if (!err.empty()) return "daemon status: " + err;
        // The value is 1 for running, 2 for exited and 0 for anything else. An answer of "exited
        // 3" gives value 2 and status 3, as the number starts after the 7 characters of the
        // prefix.
        if (text.rfind("running", 0) == 0) s->value = 1;
        else if (text.rfind("exited ", 0) == 0) s->value = 2, s->status = atoi(text.c_str() + 7);
        else s->value = 0;
        return "";
    }
    // The chip as any program of the device reads it: i2c-dev, with the
    // register's transfer the chip's datasheet gives.
    char addr[8], reg[8];
    snprintf(addr, sizeof addr, "0x%02x", c.addr);
    snprintf(reg, sizeof reg, "0x%02x", c.reg);
    std::vector<std::string> argv = {"i2cget", "-y", "0", addr};
    // A negative reg means the chip is read without naming a register; the text formatted into reg
    // above is then unused.
    if (c.reg >= 0) argv.insert(argv.end(), {reg, c.word ? "w" : "b"});
    std::string out;
    int rc = exec_in(b, argv, &out);
    // Failing to run the tool at all is a board error and ends the run. A tool that ran but exited
    // nonzero is a reading of -1, left to the condition's judge.
    if (rc < 0) return "cannot run i2cget in the board";
    s->value = -1;
    if (rc == 0) {
        // Base 0 lets strtol take the tool's 0x prefix. For a word, an output of 0x3412 becomes
        // 0x1234; for a byte only the low 8 bits are kept.
        long v = strtol(out.c_str(), nullptr, 0);
        // SMBus words travel low byte first; the chips send the MSB first.
        s->value = c.word ? int(((v & 0xff) << 8) | ((v >> 8) & 0xff)) : int(v & 0xff);
    }
    return "";
}

// Starts the child, waits until it answers, applies the scenario's set commands and only then
// starts the daemon, so the daemon finds those settings in place. After a false return the child
// may still be running, so the caller must call board_stop in either case.
bool board_start(VBoard *b, const std::string &self, const std::string &daemon, const Scenario &s, int serial,
                 std::string *err) {
    // The process id keeps two test runs apart, the serial the boards within one run.
    b->sock = "@vboard-test-" + std::to_string(getpid()) + "-" + std::to_string(serial);
    std::vector<std::string> args = {self, "run", "--quiet", "--hold", "--sock", b->sock, "--daemon", daemon};
    // The pointers refer into the strings of args, which must stay unchanged until the spawn is
    // done.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Input and output go to /dev/null so that boards cannot mix text into the result lines;
    // stderr stays shared, and a board's complaints remain visible.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&b->pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) {
        *err = "cannot run " + self + ": " + strerror(rc);
        b->pid = -1;
        return false;
    }
    const int64_t deadline = vb::mono_ns() + int64_t(kStartLimitMs) * 1000000;
    for (;;) {
        std::string out;
        if (vb::proto_request(b->sock, {"daemon", "status"}, &out)) break;
        int status;
        // Notices a child that died early, rather than polling until the deadline. The call has
        // reaped it, so the pid must be forgotten: the system may give that number to another
        // process, which board_stop could then kill.
        if (waitpid(b->pid, &status, WNOHANG) == b->pid) {
            b->pid = -1;
            *err = "the board did not start (status " + std::to_string(status) + ")";
            return false;
        }
        if (vb::mono_ns() > deadline) {
            *err = "the board did not answer within " + std::to_string(kStartLimitMs / 1000) + " s";
            return false;
        }
        sleep_ms(10);
    }
    for (const std::string &cmd : s.set) {
        std::string e = op_command(b, cmd);
        if (!e.empty()) {
            *err = "set \"" + cmd + "\": " + e;
            return false;
        }
    }
    // Taken before the command is sent, so what the daemon does from its first moment has a time
    // of zero or later.
    b->started_ns = vb::mono_ns();
    std::string e = op_command(b, "daemon start");
    if (!e.empty()) *err = "daemon start: " + e;
    return e.empty();
}

void board_stop(VBoard *b) {
    // Also keeps -1 away from the kill below, where it would signal every process this user may
    // signal.
    if (b->pid <= 0) return;
    vb::proto_request(b->sock, {"stop"}, nullptr);
    // The child is asked to stop and polled every 10 ms for up to 10 s, then killed.
    for (int64_t end = vb::mono_ns() + int64_t(kStopLimitMs) * 1000000; vb::mono_ns() < end;) {
        if (waitpid(b->pid, nullptr, WNOHANG) == b->pid) {
            b->pid = -1;
            return;
        }
        sleep_ms(10);
    }
    fprintf(stderr, "vboard test: board %d still running %d s after stop; killed\n", b->pid, kStopLimitMs / 1000);
    kill(b->pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends once the child is gone, and leaves no
    // zombie behind.
    waitpid(b->pid, nullptr, 0);
    b->pid = -1;
}

bool write_file(const std::string &path, const std::string &text) {
    // An existing file is replaced, but O_NOFOLLOW makes the open fail when the last part of the
    // path is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // or short write; its own result counts too, as some write errors show up only there.
    return close(fd) == 0 && ok;
}

std::string stem(const std::string &file) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name. So
    // "a/led.blink.yaml" gives "led.blink", while ".hidden" stays as it is because its only dot
    // comes first.
    std::string base = file.substr(file.rfind('/') + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The failed run's waveform and log, beside the report.
void keep_artifacts(VBoard *b, const Scenario &s, const Result &r, const std::string &dir, int64_t zero_ns,
                    std::string *where) {
    if (dir.empty()) return;
    // The result is not checked: an existing directory is fine, and any other trouble shows when
    // the files are written. Only the last directory of the path is created.
    mkdir(dir.c_str(), 0755);
    const std::string base = dir + "/" + stem(s.file);
    // Whole seconds since the daemon's start, plus 2 to cover the cut-off fraction and the time of
    // the request: 7.6 s asks for 9. A day is the most requested.
    long secs = long((vb::mono_ns() - b->started_ns) / 1000000000) + 2;
    std::string vcd, log;
    request(b, {"vcd", std::to_string(std::min(secs, 86400L))}, &vcd);
    request(b, {"log"}, &log);
    std::string lines;
    std::istringstream in(log);
    char head[48];
    for (std::string line; std::getline(in, line);) {
        long long t = 0;
        int n = 0;
        // %n stores where the text after the time begins and is not counted in the return value,
        // so less than 1 means the line has no leading time. A time 1250000000 ns after the
        // daemon's start is rewritten as 1.250.
        if (sscanf(line.c_str(), "%lld %n", &t, &n) < 1) continue;
        snprintf(head, sizeof head, "%10.3f ", double(t - zero_ns) / 1e9);
        lines += head + line.substr(size_t(n)) + "\n";
    }
    bool ok = write_file(base + ".vcd", vcd) && write_file(base + ".log", lines) &&
              write_file(base + ".txt", s.file + ": " + s.name + "\n" + r.report);
    *where = ok ? "    kept: " + base + ".vcd, " + base + ".log, " + base + ".txt\n"
                : "    could not write " + base + ".*: " + strerror(errno) + "\n";
}

}  // namespace

int scenario_test_main(int argc, char **argv, const std::string &default_daemon) {
    std::string daemon = default_daemon, junit, out_dir;
    int jobs = 1;
    std::vector<std::string> files;
    // Starts at 0, so argv must hold only the arguments that follow the test command. An option
    // without its value falls through to the usage message, and a lone "-" is taken as a file
    // name.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "-j" && has) jobs = atoi(argv[++i]);
        else if (a.rfind("-j", 0) == 0 && a.size() > 2) jobs = atoi(a.c_str() + 2);
        else if (a == "--junit" && has) junit = argv[++i];
        else if (a == "--out" && has) out_dir = argv[++i];
        else if (a == "--daemon" && has) daemon = argv[++i];
        else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "usage: vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...\n");
            return 2;
        } else files.push_back(a);
    }
    // atoi gives 0 for text that is no number, so that is turned down here as well.
    if (files.empty() || jobs < 1 || jobs > 64) {
        fprintf(stderr, "usage: vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...\n");
        return 2;
    }
    // Every file is read and checked before any board starts.
    std::vector<Scenario> ss(files.size());
    // Loading goes on after a bad file, so one run names all of them.
    bool usable = true;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string err;
        if (!scenario_load(files[i], &ss[i], &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            usable = false;
        }
    }
    if (!usable) return 2;
    char self[PATH_MAX], real[PATH_MAX];
    // readlink does not end the text with a zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "vboard test: cannot find its own program\n");
        return 2;
    }
    self[n] = 0;
    if (!realpath(daemon.c_str(), real) || access(real, X_OK) != 0) {
        fprintf(stderr, "vboard test: daemon not found or not executable: %s\n", daemon.c_str());
        return 2;
    }
    if (out_dir.empty()) {
        // The directory goes beside the JUnit file: "out/r.xml" gives "out/vboard-test-out", and a
        // bare name or no file gives "./vboard-test-out".
        std::string j = junit.empty() ? "" : junit.substr(0, junit.rfind('/') == std::string::npos ? 0 : junit.rfind('/'));
        out_dir = (junit.find('/') == std::string::npos ? std::string(".") : j) + "/vboard-test-out";
    }
    // With the signal ignored, writing to a board that has gone away returns an error to one
    // worker instead of ending the whole run.
    signal(SIGPIPE, SIG_IGN);

    // Sized before the threads start and never resized, so workers can write different elements
    // without a lock.
    std::vector<Result> rs(ss.size());
    std::atomic<size_t> next{0};
    std::mutex print_mu;
    const int64_t t0 = vb::mono_ns();
    auto worker = [&] {
        // The atomic increment gives each index to exactly one worker; a thread ends when the
        // index passes the last scenario.
        for (size_t i; (i = next++) < ss.size();) {
            VBoard b;
            std::string err;
            Result r;
            const int64_t began = vb::mono_ns();
            if (!board_start(&b, self, real, ss[i], int(i), &err)) {
                r.board_error = true;
                r.report = "  the board failed: " + err + "\n";
            } else {
                BoardOps ops{&b, op_command, op_observe, op_sample};
                r = run_steps(ss[i], ops, b.started_ns);
                if (!r.passed) {
                    std::string kept;
                    keep_artifacts(&b, ss[i], r, out_dir, b.started_ns, &kept);
                    r.report += kept;
                }
            }
            // Runs after a failed start too, and does nothing if no child is left. The seconds set
            // next replace those of run_steps and include starting and stopping the board.
            board_stop(&b);
            r.seconds = double(vb::mono_ns() - began) / 1e9;
            rs[i] = r;
            // Held across both prints, so a failure's report stays directly under its own result
            // line.
            std::lock_guard<std::mutex> g(print_mu);
            printf("%s  %-48s %6.1f s  %s\n", r.passed ? "PASS" : r.board_error ? "ERROR" : "FAIL",
                   ss[i].name.c_str(), r.seconds, ss[i].file.c_str());
            if (!r.passed) printf("%s", r.report.c_str());
            fflush(stdout);
        }
    };
    std::vector<std::thread> ts;
    // No more threads than scenarios are started, whatever -j asks for.
    for (int k = 0; k < jobs && size_t(k) < ss.size(); ++k) ts.emplace_back(worker);
    for (std::thread &t : ts) t.join();
    int passed = 0;
    for (const Result &r : rs) passed += r.passed;
    printf("%d of %zu scenarios passed in %.1f s (%d board%s side by side)\n", passed, rs.size(),
           double(vb::mono_ns() - t0) / 1e9, jobs, jobs == 1 ? "" : "s");
    if (!junit.empty() && !write_file(junit, junit_xml(ss, rs, "vboard"))) {
        fprintf(stderr, "vboard test: cannot write %s: %s\n", junit.c_str(), strerror(errno));
        return 2;
    }
    return size_t(passed) == rs.size() ? 0 : 1;
}

}  // namespace sc
