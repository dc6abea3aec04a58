// The kernel board's guest agent, on the virtio-serial control port.
//
// Towards the host it reports every change of the LED lines and every write
// to the bar port, stamped with the guest's CLOCK_MONOTONIC:
//   E <ns> <led> <on> <raw>
// and answers the host's requests, one per line "<id> <verb> [text]":
//   <id> now          ->  R <id> 0 <ns>
//   <id> sh <script>  ->  R <id> <exit status> <output, \\ and \n escaped>
// `kb-agent flood PATH COUNT` writes "change" COUNT times to a uevent file
// from a real-time task, which no ordinary task interrupts: the events
// arrive at their listeners faster than these can read them.
// `kb-agent hold NAME SECONDS` is another program of the platform holding
// one of its named semaphores: takes it (waiting at most 30 s), prints
// "held <ns>", keeps it SECONDS seconds, prints "released <ns>" as it posts
// it (guest monotonic clock); exit 2 when the lock could not be had.
// The LED lines are read from gpio-mockup's debugfs files (/run/kb/lines,
// where the guest's init links them), which answer for a line whether or
// not the daemon has it exported; the bar port's writes come from the I2C
// module's record of them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kLedLines[4] = {144, 147, 148, 74};
constexpr int kActiveLow[4] = {0, 1, 1, 0};
constexpr int kPollMs = 3;
constexpr int kCommandLimitS = 120;   // a hung command is killed after this

int port_fd = -1;
std::mutex port_mu;

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void send_line(const std::string &line) {
    std::lock_guard<std::mutex> g(port_mu);
    const char *p = line.data();
    size_t left = line.size();
    while (left) {
        ssize_t n = write(port_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

int bar_level(int byte) {
    int level = 0;
    for (int bit = 0; bit < 7; ++bit)
        if (!(byte & (1 << bit))) ++level;
    return level;
}

void watch_leds() {
    int fds[4];
    int last[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 4; ++i) {
        char path[96];
        snprintf(path, sizeof path, "/run/kb/lines/%d", kLedLines[i]);
        fds[i] = open(path, O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0) send_line(std::string("X cannot open ") + path + "\n");
    }
    int bar = open("/sys/kernel/debug/kboard/bar", O_RDONLY | O_CLOEXEC);
    if (bar < 0) send_line("X cannot open the bar record\n");
    std::string pending;
    for (;;) {
        for (int i = 0; i < 4; ++i) {
            char c[4] = {};
            if (fds[i] < 0 || pread(fds[i], c, sizeof c - 1, 0) < 1) continue;
            int raw = c[0] == '1';
            if (raw == last[i]) continue;
            last[i] = raw;
            char line[96];
            snprintf(line, sizeof line, "E %lld %d %d %d\n", (long long)mono_ns(), i, raw ^ kActiveLow[i], raw);
            send_line(line);
        }
        if (bar >= 0) {
            char buf[4096];
            ssize_t n = read(bar, buf, sizeof buf);
            if (n > 0) pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                long long t = 0;
                int byte = 0;
                if (sscanf(pending.c_str(), "%lld %d", &t, &byte) == 2) {
                    char line[96];
                    snprintf(line, sizeof line, "E %lld 4 %d %d\n", t, bar_level(byte) > 0, byte);
                    send_line(line);
                }
                pending.erase(0, nl + 1);
            }
        }
        poll(nullptr, 0, kPollMs);
    }
}

std::string escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Runs a script with /bin/sh, its output collected until the script and
// everything holding its output have finished or the limit has passed.
std::string run_script(const std::string &script, int *status) {
    int pipefd[2];
    *status = -1;
    if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        setsid();
        execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    const int64_t deadline = mono_ns() + int64_t(kCommandLimitS) * 1000000000;
    for (;;) {
        int64_t left_ms = (deadline - mono_ns()) / 1000000;
        if (left_ms <= 0) {
            kill(-pid, SIGKILL);
            out += "\n[kb-agent: killed after " + std::to_string(kCommandLimitS) + " s]";
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        if (poll(&p, 1, int(left_ms)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 60000) out.append(buf, size_t(n));
    }
    close(pipefd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

void serve(const std::string &line) {
    size_t sp = line.find(' ');
    std::string id = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (rest == "now") {
        send_line("R " + id + " 0 " + std::to_string(mono_ns()) + "\n");
    } else if (rest.rfind("sh ", 0) == 0) {
        int status = 0;
        std::string out = run_script(rest.substr(3), &status);
        send_line("R " + id + " " + std::to_string(status) + " " + escape(out) + "\n");
    } else {
        send_line("R " + id + " 2 unknown request\n");
    }
}

int flood(const char *path, int count) {
    sched_param sp{};
    sp.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) perror("kb-agent: sched_setscheduler");
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    for (int i = 0; i < count; ++i)
        if (pwrite(fd, "change", 6, 0) != 6) {
            perror(path);
            return 1;
        }
    close(fd);
    return 0;
}

int hold(const char *name, int seconds) {
    sem_t *sem = sem_open(name, O_CREAT, 0666, 1);
    if (sem == SEM_FAILED) {
        perror(name);
        return 2;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    while (sem_timedwait(sem, &deadline) != 0)
        if (errno != EINTR) {
            perror(name);
            return 2;
        }
    printf("held %lld\n", (long long)mono_ns());
    fflush(stdout);
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    const long long released = mono_ns();
    sem_post(sem);
    printf("released %lld\n", released);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "flood") == 0) return flood(argv[2], atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], atoi(argv[3]));
    if (argc < 2) {
        fprintf(stderr, "usage: kb-agent PORT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    port_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (port_fd < 0) {
        fprintf(stderr, "kb-agent: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    send_line("H kb-agent " + std::to_string(mono_ns()) + "\n");
    std::thread(watch_leds).detach();
    std::string pending;
    for (;;) {
        char buf[4096];
        ssize_t n = read(port_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The host end is closed: wait for it to come back.
            poll(nullptr, 0, 100);
            continue;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty()) serve(line);
        }
    }
}
