/*
 * Builds, boots and drives one QEMU guest at a time over two Unix sockets. guest_boot runs the
 * build script, forks QEMU, connects to both sockets and waits for the agent's "H " line. A
 * detached thread in read_ctl reads the control port and files LED events and replies under mu,
 * while guest_sh and guest_now send numbered requests and sleep on cv until their reply is filed.
 * QMP has no thread: the caller reads it, and events met on the way to a reply are queued for
 * qmp_wait_event. Run guest_shutdown before the next guest_boot, which overwrites the pid and
 * descriptors.
 */
#include "guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kb {
namespace {

pid_t qemu_pid = -1;
int ctl_fd = -1;
int qmp_fd = -1;
std::string work_dir;

// Guards the variables from here to clock_offset_ns, which the reader thread and callers share.
// The QMP buffer and queue below are outside it, so QMP calls must come from one thread at a time.
std::mutex mu;
std::condition_variable cv;
std::vector<vb::LedEvent> events;
// Request id to exit status and unescaped output; request() removes an entry once it has taken it.
std::map<long, std::pair<int, std::string>> replies;
bool agent_up = false;
bool ctl_closed = false;
// Not reset by guest_boot, so ids stay distinct across the guests of one program.
long next_id = 1;
int64_t clock_offset_ns = 0;   // guest monotonic minus host monotonic

constexpr int kBuildLimitS = 900;

// Bytes read from QMP but not yet returned as a line; one read may bring several lines or part of
// one.
std::string qmp_buf;
std::vector<std::string> qmp_events;

// QEMU creates its sockets some time after the fork, so a refused or missing path is retried every
// 20 ms with a fresh socket. Returns -1 once the deadline has passed.
int connect_unix(const std::string &path, int timeout_ms) {
    const int64_t deadline = vb::mono_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        if (vb::mono_ns() > deadline) return -1;
        usleep(20000);
    }
}

// Undoes the escaping that keeps a multi-line reply on one line: backslash and n become a newline,
// a backslash before another character yields that character, and a lone backslash at the end is
// kept.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[i + 1] == 'n' ? '\n' : s[i + 1];
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Sorts one control-port line by its prefix: E is an LED change, R a reply, H the agent's report
// that it is up. Lines that do not parse are dropped. Waiters are woken in either case and recheck
// their own condition.
void take_line(const std::string &line) {
    std::lock_guard<std::mutex> g(mu);
    if (line.rfind("E ", 0) == 0) {
        long long t = 0;
        int led = 0, on = 0, raw = 0;
        if (sscanf(line.c_str(), "E %lld %d %d %d", &t, &led, &on, &raw) == 4)
            events.push_back({t, led, on, raw});
    } else if (line.rfind("R ", 0) == 0) {
        long id = 0;
        int status = 0, used = 0;
        // %n does not count towards sscanf's result, hence 2 for three conversions. For "R 7 0
        // ok", used becomes 6, the offset of "ok", and replies[7] is {0, "ok"}.
        if (sscanf(line.c_str(), "R %ld %d %n", &id, &status, &used) >= 2)
            replies[id] = {status, unescape(used ? line.substr(size_t(used)) : "")};
    } else if (line.rfind("H ", 0) == 0) {
        agent_up = true;
    }
    cv.notify_all();
}

void read_ctl() {
    std::string pending;
    for (;;) {
        char buf[8192];
        ssize_t n = read(ctl_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t nl;
        // A read may end in the middle of a line; the tail stays in pending until its newline
        // arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            take_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    // Setting this on end of file or error ends the waits in wait_agent and request early, and
    // tells guest_shutdown that the descriptor is no longer being read.
    std::lock_guard<std::mutex> g(mu);
    ctl_closed = true;
    cv.notify_all();
}

// One QMP line (a reply or an event), waiting at most `timeout_ms`.
bool qmp_line(std::string *line, int timeout_ms) {
    const int64_t deadline = vb::mono_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        size_t nl = qmp_buf.find('\n');
        if (nl != std::string::npos) {
            *line = qmp_buf.substr(0, nl);
            qmp_buf.erase(0, nl + 1);
            return true;
        }
        // Less than a millisecond left rounds down to 0 and counts as expired. A complete line
        // already in the buffer is returned before the deadline is looked at.
        int left = int((deadline - vb::mono_ns()) / 1000000);
        if (left <= 0) return false;
        pollfd p{qmp_fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(qmp_fd, buf, sizeof buf);
        if (n <= 0) return false;
        qmp_buf.append(buf, size_t(n));
    }
}

// Takes the first line that is not an event as the reply, so commands must go out one at a time.
// The timeout restarts with every line read, so a stream of events can stretch the total wait.
bool qmp_send(const std::string &text, std::string *reply, int timeout_ms) {
    std::string msg = text + "\n";
    if (write(qmp_fd, msg.data(), msg.size()) != ssize_t(msg.size())) return false;
    std::string line;
    while (qmp_line(&line, timeout_ms)) {
        if (line.find("\"event\"") != std::string::npos) {
            qmp_events.push_back(line);
            continue;
        }
        *reply = line;
        return true;
    }
    return false;
}

bool wait_agent(int timeout_ms) {
    std::unique_lock<std::mutex> g(mu);
    // A closed port ends the wait too, so agent_up is tested again to tell success from a guest
    // that died.
    return cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [] { return agent_up || ctl_closed; }) && agent_up;
}

bool run_build(const GuestPaths &p, std::string *err) {
    // A first build downloads the kernel's packages (about 400 MB with the
    // package lists), unpacks them and compiles four modules: a few minutes
    // on a slow line; a hung tool must not hold the test for ever.
    std::string cmd = "KB_ARCH='" + p.arch + "' KB_TOOLS='" + p.tools + "' KB_INIT='" + p.init_script +
                      "' KB_SHARE='" + p.share + "' KB_SYSTEMD=" + (p.systemd ? "1" : "0") + " timeout " + std::to_string(kBuildLimitS) + " '" +
                      p.build_script + "' '" + p.work + "' '" + p.diag + "' '" + p.agent + "' '" + p.as_service +
                      "' >'" + p.work + "/build.log' 2>&1";
    // system() returns a wait status, not an exit code. Status 3 from the script means no root,
    // and its error text must stay exactly kNoRootError because the systemd tests compare against
    // it to skip; 124 is what timeout returns when it stops a command.
    int rc = system(cmd.c_str());
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) {
        *err = kNoRootError;
        return false;
    }
    if (rc != 0) {
        *err = "guest build failed" +
               std::string(WIFEXITED(rc) && WEXITSTATUS(rc) == 124
                               ? " (stopped after " + std::to_string(kBuildLimitS) + " s)"
                               : "") +
               ", see " + p.work + "/build.log";
        return false;
    }
    return true;
}

// Returns the value of the last KEY=value line, or "" if the file or key is missing. For
// "ROOT=/a\n" the last character before the newline is at index 6, and 6 - 4 gives the length 2 of
// "/a"; an empty value gives length 0.
std::string env_value(const std::string &file, const std::string &key) {
    FILE *f = fopen(file.c_str(), "re");
    if (!f) return "";
    char line[1024];
    std::string v;
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.rfind(key + "=", 0) == 0) v = s.substr(key.size() + 1, s.find_last_not_of("\n") - key.size());
    }
    fclose(f);
    return v;
}

}  // namespace

bool guest_boot(const GuestPaths &p, std::string *err) {
    // A test program may boot one guest after another.
    {
        // The previous guest's state must go first: a leftover agent_up would end wait_agent
        // before the new guest is up, and a leftover ctl_closed would fail it at once.
        std::lock_guard<std::mutex> g(mu);
        events.clear();
        replies.clear();
        agent_up = false;
        ctl_closed = false;
    }
    qmp_buf.clear();
    qmp_events.clear();
    work_dir = p.work;
    mkdir(p.work.c_str(), 0755);
    if (!run_build(p, err)) return false;
    const std::string kernel = env_value(p.work + "/guest.env", "KERNEL");
    const std::string initrd = env_value(p.work + "/guest.env", "INITRD");
    const std::string root = env_value(p.work + "/guest.env", "ROOT");
    const std::string ctl = p.work + "/ctl.sock", mon = p.work + "/qmp.sock";
    unlink(ctl.c_str());
    unlink(mon.c_str());
    // The ARM guest is a Cortex-A15 on QEMU's generic board (PCI host,
    // GIC, PL011, PL061); its 32-bit kernel cannot reach the board's PCI
    // windows above 4 GB, so the board keeps them all below.
    const bool arm = p.arch == "arm";
    // An empty ROOT selects the small guest, otherwise the Debian root gets more memory and a 9p
    // share. With panic=-1 a kernel panic reboots at once, and -no-reboot turns that into QEMU's
    // exit, which closes the control port and ends the waits on it. The ids net0, net1 and ohci
    // are the names the tests use in QMP commands.
    std::vector<std::string> argv = {
        arm ? "qemu-system-arm" : "qemu-system-x86_64",
        "-M", arm ? "virt,highmem=off" : "pc",
        "-accel", "tcg", "-m", root.empty() ? "256" : "512", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        // systemd keeps the names the guest's init gave the interfaces.
        "-append", std::string("console=") + (arm ? "ttyAMA0" : "ttyS0") + " panic=-1 quiet loglevel=4" +
                       (root.empty() ? "" : " net.ifnames=0"),
        "-serial", "file:" + p.work + "/console.log",
        "-netdev", "user,id=n0,restrict=on",
        "-device", "virtio-net-pci,netdev=n0,id=net0,mac=52:54:00:00:00:01,speed=1000,duplex=full",
        "-netdev", "user,id=n1,restrict=on",
        "-device", "virtio-net-pci,netdev=n1,id=net1,mac=52:54:00:00:00:02",
        "-device", "pci-ohci,id=ohci",
        "-device", "virtio-serial-pci",
        "-chardev", "socket,id=ctl,path=" + ctl + ",server=on,wait=off",
        "-device", "virtserialport,chardev=ctl,name=kb.ctl",
        "-qmp", "unix:" + mon + ",server=on,wait=off",
    };
    // Index 3 is just behind the program, "-M" and the machine, so the pair does not split an
    // option from its value.
    if (arm) argv.insert(argv.begin() + 3, {"-cpu", "cortex-a15"});
    if (!p.share.empty()) {
        argv.insert(argv.end(), {"-fsdev", "local,id=share,security_model=none,readonly=on,path=" + p.share,
                                 "-device", "virtio-9p-pci,fsdev=share,mount_tag=kb.share"});
    }
    if (!root.empty()) {
        argv.insert(argv.end(), {"-fsdev", "local,id=root,security_model=none,readonly=on,path=" + root,
                                 "-device", "virtio-9p-pci,fsdev=root,mount_tag=kb.root"});
    }
    const std::string qlog = p.work + "/qemu.log";
    qemu_pid = fork();
    if (qemu_pid == 0) {
        int fd = open(qlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // dup2 clears close-on-exec on the copy, so the standard descriptors survive execvp while
        // the originals close. If execvp fails, the parent notices only when its connects time
        // out.
        dup2(fd, 1);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        std::vector<char *> a;
        for (std::string &s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    if (qemu_pid < 0) {
        *err = "fork failed";
        return false;
    }
    ctl_fd = connect_unix(ctl, 10000);
    qmp_fd = connect_unix(mon, 10000);
    if (ctl_fd < 0 || qmp_fd < 0) {
        *err = "QEMU did not open its sockets, see " + qlog;
        return false;
    }
    std::thread(read_ctl).detach();
    std::string line, reply;
    // The greeting has to be read first, or qmp_send would take it for the reply. QMP accepts no
    // other command until qmp_capabilities has been negotiated.
    if (!qmp_line(&line, 10000) || !qmp_send("{\"execute\":\"qmp_capabilities\"}", &reply, 10000)) {
        *err = "no QMP greeting";
        return false;
    }
    // Software emulation: a boot takes 10-20 s (x86_64) or about 10 s (ARM),
    // more on a busy host; systemd's start-up adds about a minute.
    const int agent_s = root.empty() ? 120 : 240;
    if (!wait_agent(agent_s * 1000)) {
        *err = "the guest's agent did not report within " + std::to_string(agent_s) + " s, see " + p.work +
               "/console.log";
        return false;
    }
    // Called for its side effect: it sets the clock offset that reading() relies on.
    guest_now();
    return true;
}

void guest_shutdown() {
    if (qemu_pid > 0) {
        std::string reply;
        if (qmp_fd >= 0) qmp_send("{\"execute\":\"quit\"}", &reply, 5000);
        // Gives QEMU up to 5 s (50 times 100 ms) to leave by itself, then kills it. Both ways reap
        // the child.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(qemu_pid, nullptr, WNOHANG) == qemu_pid) {
                qemu_pid = -1;
                break;
            }
            usleep(100000);
        }
        if (qemu_pid > 0) {
            kill(qemu_pid, SIGKILL);
            waitpid(qemu_pid, nullptr, 0);
            qemu_pid = -1;
        }
    }
    if (qmp_fd >= 0) close(qmp_fd);
    qmp_fd = -1;
    // The reader thread ends when QEMU's end of the port closes; only then
    // may the descriptor go, or its number could be a later guest's port.
    if (ctl_fd >= 0) {
        std::unique_lock<std::mutex> g(mu);
        if (cv.wait_for(g, std::chrono::seconds(10), [] { return ctl_closed; })) {
            close(ctl_fd);
            ctl_fd = -1;
        }
    }
}

namespace {

// Sends "<id> <text>" as one line and waits for the reply with the same id, so text must hold no
// newline. A reply filed before the wait starts is not lost, because the predicate looks in the
// map first. False means a failed write, a timeout or a closed port without a reply.
bool request(const std::string &text, int *status, std::string *out, int timeout_ms) {
    long id;
    {
        std::lock_guard<std::mutex> g(mu);
        id = next_id++;
    }
    std::string line = std::to_string(id) + " " + text + "\n";
    if (write(ctl_fd, line.data(), line.size()) != ssize_t(line.size())) return false;
    std::unique_lock<std::mutex> g(mu);
    if (!cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return replies.count(id) || ctl_closed; }) ||
        !replies.count(id))
        return false;
    *status = replies[id].first;
    if (out) *out = replies[id].second;
    replies.erase(id);
    return true;
}

}  // namespace

int guest_sh(const std::string &script, std::string *out, int timeout_ms) {
    std::string flat = script;
    // The request is a single line, so newlines become semicolons. Scripts must stand that: a #
    // comment would swallow the rest of the script, and a here-document would not work.
    for (char &c : flat)
        if (c == '\n') c = ';';
    int status = -1;
    if (!request("sh " + flat, &status, out, timeout_ms)) return -1;
    return status;
}

int64_t guest_now() {
    int status = 0;
    std::string text;
    const int64_t before = vb::mono_ns();
    if (request("now", &status, &text, 10000)) {
        const int64_t after = vb::mono_ns();
        std::lock_guard<std::mutex> g(mu);
        // Assumes the guest read its clock halfway through the exchange. With before 1000, after
        // 1400 and a guest reading of 9200, the offset is 9200 - 1200 = 8000. If the request
        // fails, the previous offset stays in use.
        clock_offset_ns = std::stoll(text) - (before + after) / 2;
    }
    std::lock_guard<std::mutex> g(mu);
    return vb::mono_ns() + clock_offset_ns;
}

bool qmp(const std::string &command, const std::string &args_json, std::string *err) {
    std::string text = "{\"execute\":\"" + command + "\"";
    // Pasted in as it stands, so it must already be valid JSON; an empty string leaves the member
    // out.
    if (!args_json.empty()) text += ",\"arguments\":" + args_json;
    text += "}";
    std::string reply;
    if (!qmp_send(text, &reply, 30000)) {
        *err = "no QMP reply to " + text;
        return false;
    }
    if (reply.find("\"error\"") != std::string::npos) {
        *err = reply;
        return false;
    }
    return true;
}

bool qmp_wait_event(const std::string &needle, int timeout_ms) {
    const int64_t deadline = vb::mono_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        for (size_t i = 0; i < qmp_events.size(); ++i) {
            if (qmp_events[i].find(needle) != std::string::npos) {
                // Drops the match and what came before it, so an event satisfies one wait only,
                // while later ones stay queued. When nothing matches, the whole queue is discarded
                // before reading on.
                qmp_events.erase(qmp_events.begin(), qmp_events.begin() + long(i) + 1);
                return true;
            }
        }
        qmp_events.clear();
        int left = int((deadline - vb::mono_ns()) / 1000000);
        std::string line;
        if (left <= 0 || !qmp_line(&line, left)) return false;
        qmp_events.push_back(line);
    }
}

std::vector<vb::LedEvent> timeline() {
    std::lock_guard<std::mutex> g(mu);
    return events;
}

vb::LedReading reading(int led) {
    int64_t now;
    {
        // The lock ends with this block because timeline() takes mu itself, and std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> g(mu);
        now = vb::mono_ns() + clock_offset_ns;
    }
    return vb::classify_led(timeline(), led, now);
}

int bar_level_now() {
    std::vector<vb::LedEvent> ev = timeline();
    // Walks back to the bar's newest change; testing i before the decrement keeps the unsigned
    // index from wrapping. Returns -1 while the bar has reported nothing.
    for (size_t i = ev.size(); i-- > 0;)
        if (ev[i].led == vb::kLedBar) return vb::bar_level(ev[i].raw);
    return -1;
}

}  // namespace kb
