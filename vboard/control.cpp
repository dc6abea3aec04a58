// The board's control socket: commands from another terminal, from the test
// fixture and from the panel's own `watch`. It is bound on the host before
// the board's namespaces exist, so host clients reach it by its path.
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "board.h"
#include "proto.h"
#include "vcd.h"

namespace vb {

// Passed by daemon_start as the sole argv element of the daemon, so it has to be set before the
// first start and cannot carry arguments.
std::string g_daemon_path;
// Set by the `stop` command just before it raises SIGTERM in this process, which lets a stop asked
// for over the socket be told from a signal sent from outside.
bool g_stop_requested = false;
// Called from serve_one with the words of a command that succeeded and the time it arrived.
// `exec`, `watch` and failed commands do not reach it. It runs on the connection's thread, so
// calls can overlap.
std::atomic<CommandHook> g_command_hook{nullptr};

namespace {

// Base 0 lets a number be written as decimal, hex or octal: "16", "0x10" and "020" all give 16.
// Empty text, trailing characters and values beyond a long are refused. Callers still have to
// check their own range, and *v may have been written even when the result is false.
bool to_int(const std::string &s, long *v) {
    if (s.empty()) return false;
    char *end;
    errno = 0;
    *v = strtol(s.c_str(), &end, 0);
    return !errno && !*end;
}

// Bridges the two error styles used here: helpers return an errno value, while commands return a
// text in which empty means success. Zero must therefore become the empty string, not strerror(0).
std::string errtext(int e) { return e ? std::string(strerror(e)) : std::string(); }

// The fixture parses this text: it finds lines by their "led N" and "as " prefixes and reads the
// key=value words after them, so renaming a key or prefix breaks vboard_parse_leds or vboard_as.
// One `now` serves both the timeline window and the classification, so all LEDs are judged at the
// same instant.
std::string format_state() {
    int64_t now = mono_ns();
    std::vector<LedEvent> tl = timeline_recent(now - kReadingWindowNs);
    std::string s = "now " + std::to_string(now) + "\n";
    char line[256];
    for (int led = 0; led < kLedCount; ++led) {
        LedReading r = classify_led(tl, led, now);
        snprintf(line, sizeof line, "led %d %s on=%d blink=%d pattern=%d", led, kLedNames[led], r.on,
                 r.blinking, r.pattern);
        s += line;
        // The bar's level comes from the port value held at I2C address 0x58, not from the
        // timeline, and just this LED's line carries `level`.
        if (led == kLedBar) {
            int port = i2c_port(0x58);
            snprintf(line, sizeof line, " level=%d port=0x%02X", bar_level(port), port);
            s += line;
        } else if (led == 3 && r.pattern) {
            s += std::string(" fault=\"") + status_fault_text(r.pattern) + "\"";
        }
        s += "\n";
    }
    DaemonInfo d = daemon_info();
    if (d.state == DaemonState::Held) s += "daemon held\n";
    else if (d.state == DaemonState::Running) s += "daemon running " + std::to_string(d.pid) + "\n";
    else s += "daemon exited " + std::to_string(d.status) + "\n";
    Inputs in = inputs_get();
    snprintf(line, sizeof line,
             "inputs eth_cable=%d eth_speed=%d eth_duplex=%s wlan=%s wlan_addr=%d usb1=%d usb2=%d "
             "temp=%.3f terminal=%d barrel=%d wps=%s rssi=%d channel=%d topology=%s tool=%s\n",
             in.eth_cable, in.eth_speed, in.eth_full ? "full" : "half", in.wlan_up ? "up" : "down",
             in.wlan_addr, in.usb[0], in.usb[1], in.temp_mdeg / 1000.0, in.power_terminal,
             in.power_barrel,
             in.wps == 1 ? "running" : in.wps == 2 ? "success" : in.wps == 3 ? "failed" : "idle",
             in.rssi, in.channel, in.topology.c_str(),
             in.tool_silent == kToolHung ? "hung" : in.tool_silent ? "silent" : "on");
    s += line;
    AsInfo as = as_info();
    snprintf(line, sizeof line, "as mode=%s byte=%d listening=%d requests=%llu queries=%llu unanswered=%llu\n",
             as_mode_name(as.mode), as.byte, as.listening ? 1 : 0, (unsigned long long)as.requests,
             (unsigned long long)as.queries, (unsigned long long)as.unanswered);
    s += line;
    return s;
}

// inputs_update takes a plain function and a void pointer, so the lambda cannot capture; the
// member pointer and the value travel in ctx instead. Being thread_local, ctx is separate for each
// connection's thread, and concurrent commands do not overwrite each other's pair.
void set_field(int Inputs::*f, int value) {
    static thread_local std::pair<int Inputs::*, int> ctx;
    ctx = {f, value};
    inputs_update([](Inputs &i, void *c) {
        auto *p = static_cast<std::pair<int Inputs::*, int> *>(c);
        i.*(p->first) = p->second;
    }, &ctx);
}

// Each supply has a GPIO line and a field in Inputs, and both are changed together so that `state`
// reports what the line was given. The field holds 0, 1, or -1 for missing.
std::string power_command(const std::vector<std::string> &a) {
    if (a.size() != 3) return "usage: power terminal|barrel 0|1|missing";
    int line;
    int Inputs::*field;
    if (a[1] == "terminal") line = kPowerTerminalLine, field = &Inputs::power_terminal;
    else if (a[1] == "barrel") line = kPowerBarrelLine, field = &Inputs::power_barrel;
    else return "power: terminal or barrel";
    if (a[2] == "missing") {
        gpio_set_missing(line, true);
        set_field(field, -1);
        return "";
    }
    long v;
    if (!to_int(a[2], &v) || (v != 0 && v != 1)) return "power: level 0 or 1";
    // Clears an earlier `missing` before the level is set, so `power barrel 1` after `power barrel
    // missing` brings the line back without a separate command.
    gpio_set_missing(line, false);
    gpio_set_input(line, int(v));
    set_field(field, int(v));
    return "";
}

// The numbers 0 to 3 are the ones format_state prints as idle, running, success and failed. The
// code stays 0 except after `fail CODE`, so every other form also wipes the code of an earlier
// failure.
std::string wps_command(const std::vector<std::string> &a) {
    long code = 0;
    int state;
    if (a.size() == 2 && a[1] == "start") state = 1;
    else if (a.size() == 2 && a[1] == "success") state = 2;
    else if (a.size() == 3 && a[1] == "fail" && to_int(a[2], &code)) state = 3;
    else if (a.size() == 2 && a[1] == "clear") state = 0;
    else return "usage: wps start|success|fail CODE|clear";
    set_field(&Inputs::wps, state);
    set_field(&Inputs::wps_code, int(code));
    // Comes last so that the refresh runs with both the new state and its code already stored.
    wifi_refresh();
    return "";
}

// Another program of the device holding the bus lock: the board takes the
// daemon's "/i2c_sem" (the board shares the daemon's /dev/shm) and gives it
// back after `seconds`. The command returns once the lock is held.
int i2c_hold(int seconds) {
    // With no O_CREAT this opens an existing semaphore and does not make one, so the board cannot
    // create the lock ahead of the device's own programs.
    sem_t *sem = sem_open("/i2c_sem", 0);
    if (sem == SEM_FAILED) return errno;   // ENOENT: no I2C user has started yet
    // Shared ownership keeps the promise alive in the detached thread, which goes on for `seconds`
    // after this function has returned. The thread fulfils it once, with 0 or an errno value.
    auto taken = std::make_shared<std::promise<int>>();
    std::future<int> result = taken->get_future();
    std::thread([sem, seconds, taken] {
        // sem_timedwait wants an absolute CLOCK_REALTIME time, not a duration. Since the deadline
        // is fixed, retrying after EINTR does not lengthen the wait.
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;   // a transfer holds it for milliseconds
        int rc;
        while ((rc = sem_timedwait(sem, &until)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            // Saved first because building and logging the message may change errno.
            int e = errno;
            log_add(-2, std::string("i2c hold: /i2c_sem not taken within 10 s: ") + strerror(e));
            taken->set_value(e);
            sem_close(sem);
            return;
        }
        log_add(-2, "i2c hold: /i2c_sem held for " + std::to_string(seconds) + " s");
        // Lets the waiting command reply now, with the lock held; the thread then sleeps through
        // the hold by itself.
        taken->set_value(0);
        sleep(unsigned(seconds));
        // A waiter that gave up on us took the lock over as if we had died,
        // and gave it back: posting again would let two holders in.
        int value = 0;
        // While this thread is the holder the count is 0. A count of 1 here means somebody else
        // has already posted, and a second post would make it 2.
        if (sem_getvalue(sem, &value) == 0 && value > 0) {
            log_add(-2, "i2c hold: /i2c_sem was taken over meanwhile; not posted");
        } else {
            sem_post(sem);
            log_add(-2, "i2c hold: /i2c_sem released");
        }
        sem_close(sem);
    }).detach();
    // Blocks until the lock is taken or the 10 s deadline passes, so the client's reply can take
    // that long.
    return result.get();
}

// What the running daemon costs now, from the board's view of /proc.
std::string daemon_stats(std::string *out) {
    // Returns an error text, or empty with one line appended to *out. Nothing is appended on the
    // error paths.
    DaemonInfo d = daemon_info();
    if (d.state != DaemonState::Running || d.pid <= 0) return "the daemon is not running";
    const std::string dir = "/proc/" + std::to_string(d.pid);
    int fds = 0;
    if (DIR *fd_dir = opendir((dir + "/fd").c_str())) {
        // Entries of /proc/PID/fd are named by number, so skipping names that begin with a dot
        // removes just "." and "..".
        while (dirent *e = readdir(fd_dir))
            if (e->d_name[0] != '.') ++fds;
        closedir(fd_dir);
    } else {
        return "cannot list " + dir + "/fd: " + strerror(errno);
    }
    // Stays -1 if the status file has no VmRSS line or cannot be read, which keeps "unknown"
    // distinct from zero.
    long rss_kb = -1;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = strtol(line.c_str() + 6, nullptr, 10);
    // utime, stime, cutime and cstime are fields 14 to 17, after the
    // parenthesised command name.
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces or parentheses, so the last ')' is the one
    // reliable place to start counting fields.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return "cannot read " + dir + "/stat";
    // Skips ") ", so the first word read is field 3. In the loop, field 14 lands in ticks[0] and
    // field 17 in ticks[3].
    std::istringstream f(text.substr(paren + 2));
    std::string w;
    long long ticks[4] = {};
    for (int field = 3; field <= 17 && f >> w; ++field)
        if (field >= 14) ticks[field - 14] = atoll(w.c_str());
    const long hz = sysconf(_SC_CLK_TCK);
    char line[160];
    // Clock ticks become milliseconds: at 100 ticks per second, 250 ticks give 250 * 1000 / 100 =
    // 2500 ms. The children's figure covers only children the daemon has already waited for.
    snprintf(line, sizeof line, "pid=%d fds=%d rss_kb=%ld cpu_ms=%lld children_cpu_ms=%lld\n", d.pid, fds, rss_kb,
             (ticks[0] + ticks[1]) * 1000 / hz, (ticks[2] + ticks[3]) * 1000 / hz);
    *out += line;
    return "";
}

// As the device's init system restarts a service: SIGTERM, SIGKILL if it
// lingers, then a fresh start. Each wait is bounded.
int daemon_restart() {
    DaemonInfo d = daemon_info();
    // The pid test matters because daemon_start stores -1 when it could not read the pid, and
    // kill(-1, ...) would signal every process the board is allowed to signal.
    if (d.state == DaemonState::Running && d.pid > 0) {
        for (int sig : {SIGTERM, SIGKILL}) {
            kill(d.pid, sig);
            // 250 polls of 20 ms give each signal about 5 s. The state changes when the watcher
            // thread of daemon_start collects the exit status, so this loop does not wait for the
            // process itself.
            for (int i = 0; i < 250 && daemon_info().state == DaemonState::Running; ++i) usleep(20 * 1000);
            if (daemon_info().state != DaemonState::Running) break;
            log_add(-2, std::string("daemon restart: still running 5 s after ") + strsignal(sig));
        }
        // Without this check daemon_start would answer EALREADY, which hides that the old daemon
        // refused to die.
        if (daemon_info().state == DaemonState::Running) return ETIMEDOUT;
    }
    return daemon_start();
}

// `log`, `lock` and `hold` are matched first; whatever is left must be a well-formed `fail`, so
// any other wording ends in the general usage text.
std::string i2c_command(const std::vector<std::string> &a, std::string *out) {
    if (a.size() >= 2 && a[1] == "log") {
        long from = 0;
        if (a.size() == 3 && !to_int(a[2], &from)) return "usage: i2c log [FROM]";
        char line[128];
        for (const I2cRecord &r : i2c_log_copy(size_t(from))) {
            snprintf(line, sizeof line, "%lld 0x%02x %s size=%d cmd=0x%02x data=0x%04x err=%d\n",
                     (long long)r.t_ns, r.addr, r.read ? "r" : "w", r.size, r.command, r.data, r.error);
            *out += line;
        }
        return "";
    }
    if (a.size() == 2 && a[1] == "lock") {
        // The bus lock's count: 1 free, 0 held (or waited for), as every
        // program of the device sees it.
        sem_t *sem = sem_open("/i2c_sem", 0);
        if (sem == SEM_FAILED) return errtext(errno);
        // Remains -1 if the count cannot be read, a value the semaphore itself would not report
        // here.
        int value = -1;
        sem_getvalue(sem, &value);
        sem_close(sem);
        *out += "value=" + std::to_string(value) + "\n";
        return "";
    }
    if (a.size() == 3 && a[1] == "hold") {
        long seconds;
        if (!to_int(a[2], &seconds) || seconds < 1 || seconds > 3600) return "usage: i2c hold SECONDS (1..3600)";
        return errtext(i2c_hold(int(seconds)));
    }
    long addr;
    // 0 to 127 is the range of a 7-bit I2C address. The order of the tests matters: the word count
    // is checked before a[2] and a[3] are touched.
    if (a.size() != 4 || a[1] != "fail" || !to_int(a[2], &addr) || addr < 0 || addr > 127)
        return "usage: i2c fail ADDR enxio|eio|off, i2c hold SECONDS, i2c lock, or i2c log [FROM]";
    // Zero stands for no fault, so `off` goes through the same call as setting one.
    int err;
    if (a[3] == "enxio") err = ENXIO;
    else if (a[3] == "eio") err = EIO;
    else if (a[3] == "off") err = 0;
    else return "i2c fail: enxio, eio or off";
    i2c_set_fault(int(addr), err);
    return "";
}

// Sends a whole state text after each return of change_wait and feeds the returned counter into
// the next call. A vanished client is noticed only when a send fails; MSG_NOSIGNAL turns that into
// an error return where SIGPIPE would end the board.
void watch_loop(int fd) {
    uint64_t seen = 0;
    for (;;) {
        seen = change_wait(seen, 100);
        std::string s = format_state();
        if (send(fd, s.data(), s.size(), MSG_NOSIGNAL) < 0) return;
    }
}

// Runs a program in the sandbox on the client's own three descriptors, taken in the order stdin,
// stdout, stderr. The pipe carries two values back from the helper: the program's pid, then its
// wait status. The function takes ownership of the received descriptors but leaves the connection
// for serve_one to close.
void exec_command(int fd, const std::vector<std::string> &args, const std::vector<int> &fds) {
    std::string reply;
    if (args.size() < 2 || fds.size() != 3) {
        reply = "ERR usage: exec CMD [ARGS...]\n";
    } else {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            reply = "ERR pipe\n";
        } else {
            std::vector<std::string> argv(args.begin() + 1, args.end());
            pid_t helper = sandbox_spawn(argv, fds[0], fds[1], fds[2], p[1]);
            // The board's copy of the write end must go before the reads; otherwise a helper that
            // died without reporting would leave them waiting for an end of file that never comes.
            close(p[1]);
            // 127 << 8 is the wait status of a normal exit with code 127, the shell's code for a
            // command that could not be run. It is the answer when the spawn fails or no full
            // status arrives.
            int pid = 0, status = 127 << 8;
            if (helper > 0) {
                (void)!read(p[0], &pid, sizeof pid);
                if (read(p[0], &status, sizeof status) != sizeof status) status = 127 << 8;
                waitpid(helper, nullptr, 0);
            }
            close(p[0]);
            // Follows the shell's convention for signals: a program killed by SIGKILL (9) is
            // reported as 128 + 9 = 137.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reply = "EXIT " + std::to_string(code) + "\n";
        }
    }
    // Closed before the reply goes out, so by the time the client reads EXIT the board no longer
    // keeps its output pipe open.
    for (int f : fds) close(f);
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Handles one request per connection on a thread of its own, and owns the socket: every way out
// closes it. `exec` and `watch` are taken here because they need the descriptors or the open
// connection; the rest goes to board_command.
void serve_one(int fd) {
    std::vector<std::string> args;
    std::vector<int> fds;
    // Descriptors may have arrived even though the request is unusable, so they are closed here
    // too and not leaked.
    if (!proto_recv(fd, &args, &fds) || args.empty()) {
        for (int f : fds) close(f);
        close(fd);
        return;
    }
    if (args[0] == "exec") {
        exec_command(fd, args, fds);
        close(fd);
        return;
    }
    for (int f : fds) close(f);
    if (args[0] == "watch") {
        watch_loop(fd);
        close(fd);
        return;
    }
    std::string out;
    // Taken before the command runs, since commands such as `i2c hold` or `daemon restart` can
    // block for seconds and the hook should see when the request came in.
    const int64_t arrived = mono_ns();
    std::string err = board_command(args, &out);
    if (CommandHook hook = g_command_hook.load(); err.empty() && hook) hook(args, arrived);
    // The status line comes after any output, so a reader has to look at the end of the reply for
    // OK or ERR.
    out += err.empty() ? "OK\n" : "ERR " + err + "\n";
    size_t done = 0;
    // send may accept only part of a long log or waveform dump, hence the loop. If the client has
    // gone the rest is dropped, but the command has already taken effect.
    while (done < out.size()) {
        ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
}

}  // namespace

// Returns 0 or an errno value. Two detached threads outlive the call: one copies the daemon's
// output into the log, the other waits for its end and records it.
int daemon_start() {
    DaemonInfo d = daemon_info();
    if (d.state == DaemonState::Running) return EALREADY;
    // `out` receives both stdout and stderr of the daemon, while `st` carries its pid and later
    // its wait status from the helper.
    int out[2], st[2];
    if (pipe2(out, O_CLOEXEC) != 0) return errno;
    if (pipe2(st, O_CLOEXEC) != 0) return errno;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t helper = sandbox_spawn({g_daemon_path}, devnull, out[1], out[1], st[1]);
    close(devnull);
    // Only with the board's own write ends closed can the reader threads see end of file once the
    // daemon and the helper are gone.
    close(out[1]);
    close(st[1]);
    if (helper < 0) {
        close(out[0]);
        close(st[0]);
        return errno;
    }
    int pid = 0;
    if (read(st[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    // Must precede the watcher thread below: a daemon that exits at once would otherwise be marked
    // Exited first and then overwritten with Running.
    daemon_set({DaemonState::Running, 0, pid});
    // The daemon's own output (the I2C start-up lines go to its stderr).
    std::thread([fd = out[0]] {
        // Holds an unfinished line between reads: "ab\nc" logs "ab" and keeps "c" until its
        // newline or the end of the output arrives. Empty lines are dropped.
        std::string pending;
        char buf[1024];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (nl) log_add(-1, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty()) log_add(-1, pending);
        close(fd);
    }).detach();
    std::thread([fd = st[0], helper, pid] {
        int status = 0;
        // This read blocks for the daemon's whole life, as the helper writes the status only when
        // the daemon ends.
        if (read(fd, &status, sizeof status) != sizeof status) status = -1;
        close(fd);
        waitpid(helper, nullptr, 0);
        // Publishes the end that daemon_restart polls for. The stored number is the raw wait
        // status, not the exit code: exit code 3 is stored as 3 << 8 = 768.
        daemon_set({DaemonState::Exited, status, pid});
        char line[96];
        if (WIFEXITED(status)) snprintf(line, sizeof line, "daemon exited with status %d", WEXITSTATUS(status));
        else snprintf(line, sizeof line, "daemon killed by signal %d", WTERMSIG(status));
        log_add(-2, line);
    }).detach();
    return 0;
}

// `watch` is listed because clients can send it, but serve_one handles it; board_command itself
// would call it unknown.
constexpr const char *kHelp =
    "state | watch | timeline [FROM] | log [FROM] | i2c log [FROM]\n"
    "usb plug|unplug 1|2 | usb event add|remove 1|2 | usb burst N\n"
    "eth cable pull|plug | eth speed N duplex half|full\n"
    "temp DEGREES | power terminal|barrel 0|1|missing\n"
    "wlan up|down | wlan addr add|del | rssi N | channel N | topology WORD | tool silent|hang|on\n"
    "wps start|success|fail CODE|clear\n"
    "as answer 0..255|silent|error|off\n"
    "i2c fail ADDR enxio|eio|off | i2c hold SECONDS | i2c lock\n"
    "tool hang | syslog restart [DOWN_MS]\n"
    "daemon start|restart|status|stats | stop | help\n"
    "vcd SECONDS   (a waveform dump of the last SECONDS)\n";

// Expects at least one word in `a`. The result is an error text, empty on success, and output is
// appended to *out without clearing it. Numbers not checked here are passed on, and the helper's
// errno value becomes the error text.
std::string board_command(const std::vector<std::string> &a, std::string *out) {
    long v = 0;
    const std::string &c = a[0];
    auto n = a.size();
    if (c == "help") {
        *out += kHelp;
        return "";
    }
    if (c == "state") {
        *out += format_state();
        return "";
    }
    if (c == "timeline") {
        long from = 0;
        if (n == 2 && !to_int(a[1], &from)) return "usage: timeline [FROM]";
        char line[96];
        // Bare numbers in a fixed order, because vboard_timeline_since reads them back by
        // position. FROM lets it skip the events it already has.
        for (const LedEvent &e : timeline_copy(size_t(from))) {
            snprintf(line, sizeof line, "%lld %d %d %d\n", (long long)e.t_ns, e.led, e.on, e.raw);
            *out += line;
        }
        return "";
    }
    if (c == "log") {
        long from = 0;
        if (n == 2 && !to_int(a[1], &from)) return "usage: log [FROM]";
        // The message goes last since it may contain spaces; the fixture takes everything after
        // the two numbers as text.
        for (const LogRecord &r : log_copy(size_t(from)))
            *out += std::to_string(r.t_ns) + " " + std::to_string(r.priority) + " " + r.text + "\n";
        return "";
    }
    if (c == "usb") {
        if (n == 3 && (a[1] == "plug" || a[1] == "unplug") && to_int(a[2], &v))
            return errtext(usb_plug(int(v), a[1] == "plug"));
        if (n == 4 && a[1] == "event" && (a[2] == "add" || a[2] == "remove") && to_int(a[3], &v))
            return errtext(usb_event(int(v), a[2] == "add"));
        if (n == 3 && a[1] == "burst" && to_int(a[2], &v) && v > 0 && v < 10000)
            return errtext(usb_burst(int(v)));
        return "usage: usb plug|unplug 1|2, usb event add|remove 1|2, usb burst N";
    }
    if (c == "eth") {
        if (n == 3 && a[1] == "cable" && (a[2] == "pull" || a[2] == "plug"))
            return errtext(net_cable(a[2] == "plug"));
        if (n == 5 && a[1] == "speed" && to_int(a[2], &v) && a[3] == "duplex" &&
            (a[4] == "half" || a[4] == "full"))
            return errtext(net_speed(int(v), a[4] == "full"));
        return "usage: eth cable pull|plug, eth speed N duplex half|full";
    }
    if (c == "temp") {
        char *end = nullptr;
        double t = n == 2 ? strtod(a[1].c_str(), &end) : NAN;
        // Testing n first keeps `end` from being dereferenced while null. The range is written as
        // a negated "inside" test so that NaN, for which both comparisons are false, is refused as
        // well.
        if (n != 2 || *end || !(t > -256 && t < 256)) return "usage: temp DEGREES (-255..255)";
        // Rounded, not truncated, because decimal fractions are inexact in binary: 1.005 * 1000 is
        // slightly below 1005 and would be cut to 1004.
        int mdeg = int(std::lround(t * 1000));
        i2c_set_temperature_mdeg(mdeg);
        set_field(&Inputs::temp_mdeg, mdeg);
        return "";
    }
    if (c == "power") return power_command(a);
    if (c == "wlan") {
        if (n == 2 && (a[1] == "up" || a[1] == "down")) return errtext(net_wlan(a[1] == "up"));
        if (n == 3 && a[1] == "addr" && (a[2] == "add" || a[2] == "del"))
            return errtext(net_wlan_addr(a[2] == "add"));
        return "usage: wlan up|down, wlan addr add|del";
    }
    if (c == "wps") return wps_command(a);
    if (c == "rssi" || c == "channel") {
        if (n != 2 || !to_int(a[1], &v)) return "usage: " + c + " N";
        set_field(c == "rssi" ? &Inputs::rssi : &Inputs::channel, int(v));
        wifi_refresh();
        return "";
    }
    if (c == "topology") {
        // Whitespace is refused because `state` prints the word inside a space-separated line,
        // where a blank would split it into two.
        if (n != 2 || a[1].empty() || a[1].find_first_of(" \t\n") != std::string::npos) return "usage: topology WORD";
        // Carries the word to the captureless lambda as ctx does in set_field, with one copy per
        // thread.
        static thread_local std::string word;
        word = a[1];
        inputs_update([](Inputs &i, void *w) { i.topology = *static_cast<std::string *>(w); }, &word);
        wifi_refresh();
        return "";
    }
    if (c == "tool") {
        if (n != 2 || (a[1] != "silent" && a[1] != "on" && a[1] != "hang")) return "usage: tool silent|hang|on";
        // `on` stores 0, `silent` 1 and `hang` kToolHung. format_state tests for kToolHung first,
        // since it too would count as silent.
        set_field(&Inputs::tool_silent, a[1] == "hang" ? kToolHung : a[1] == "silent");
        wifi_refresh();
        return "";
    }
    if (c == "i2c") return i2c_command(a, out);
    if (c == "syslog") {
        long down = 0;
        if (n < 2 || n > 3 || a[1] != "restart" || (n == 3 && (!to_int(a[2], &down) || down < 0 || down > 60000)))
            return "usage: syslog restart [DOWN_MS]";
        return errtext(syslog_restart(int(down)));
    }
    if (c == "as") {
        if (n == 3 && a[1] == "answer" && to_int(a[2], &v) && v >= 0 && v <= 255)
            return errtext(as_set(AsMode::Answer, int(v)));
        if (n == 2 && (a[1] == "silent" || a[1] == "error" || a[1] == "off"))
            return errtext(as_set(a[1] == "silent" ? AsMode::Silent : a[1] == "error" ? AsMode::Error : AsMode::Off, 0));
        return "usage: as answer 0..255|silent|error|off";
    }
    if (c == "daemon") {
        if (n == 2 && a[1] == "start") return errtext(daemon_start());
        if (n == 2 && a[1] == "restart") return errtext(daemon_restart());
        if (n == 2 && a[1] == "stats") return daemon_stats(out);
        if (n == 2 && a[1] == "status") {
            DaemonInfo d = daemon_info();
            *out += d.state == DaemonState::Held      ? "held\n"
                    : d.state == DaemonState::Running ? "running\n"
                                                      : "exited " + std::to_string(d.status) + "\n";
            return "";
        }
        return "usage: daemon start|restart|status|stats";
    }
    if (c == "vcd") {
        // The limit of one day also bounds the product below: 86400 * 1000000000 is 8.64e13, far
        // inside 64 bits.
        if (n != 2 || !to_int(a[1], &v) || v <= 0 || v > 24 * 3600) return "usage: vcd SECONDS";
        int64_t now = mono_ns();
        *out += vcd_text(now - v * 1000000000LL, now);
        return "";
    }
    if (c == "stop") {
        // Set before the signal is raised, so code that reacts to SIGTERM already finds it true.
        g_stop_requested = true;
        kill(getpid(), SIGTERM);
        return "";
    }
    return "unknown command: " + c + " (try: help)";
}

// Returns a listening descriptor the caller owns, or -1 with *err filled in.
int control_listen(const std::string &path, std::string *err) {
    // `>=` leaves room for the terminating zero: with Linux's 108-byte sun_path the longest
    // accepted path has 107 characters.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        *err = "socket path too long: " + path;
        return -1;
    }
    bool abstract = path[0] == '@';
    // Tells a live board from a socket file left by a dead one: if a connection succeeds the path
    // is in use and must not be removed. Names beginning with '@' have no file to go stale, and
    // bind refuses one already taken.
    int probe = abstract ? -1 : proto_connect(path);
    if (probe >= 0) {
        close(probe);
        *err = "a board already answers on " + path;
        return -1;
    }
    // bind fails with EADDRINUSE on an existing path, even if nobody listens there any more.
    if (!abstract) unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    socklen_t len = proto_address(path, &a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 16) != 0) {
        *err = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Returns at once; accepting goes on in a detached thread. Each connection gets its own thread, so
// a client in `watch` or a long `i2c hold` does not keep others waiting.
void control_serve(int listen_fd) {
    std::thread([listen_fd] {
        for (;;) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These two errors concern a signal or a single aborted connection, so accepting
                // continues. Any other error ends the loop for good.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread(serve_one, fd).detach();
        }
    }).detach();
}

}  // namespace vb
