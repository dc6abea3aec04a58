// Shell command runner and whole-file reader used by the daemon's probes.
//
// Both are called from the main loop and, for the USB re-probe after a lost
// uevent, from the USB monitor thread: they keep no state of their own.
#include "diag_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag_common.h"
#include "diag_utils_internal.h"

namespace {

constexpr const char *kSourceName = "diag_utils";

constexpr std::size_t kCommandLineSize = 256;
// The command, " 2>&1" and the terminator must fit the command-line buffer.
constexpr std::size_t kCommandMax = 250;
// One line as fgets with a 256-byte buffer reads it: at most 255 characters.
constexpr int kLineSize = 256;
constexpr std::size_t kReadChunk = 512;

// The shell needs a moment to produce its first line; reading at once would
// mostly find an empty pipe and wake up for nothing.
constexpr timespec kFirstReadPause = {0, 20000000};

// A command over its limit is first asked to end (SIGTERM): a tool that
// talks to the Wi-Fi supplicant removes its control socket then, which
// SIGKILL would leave behind in /tmp. Ending on SIGTERM takes a process
// that is not stuck one scheduling turn, well under 100 ms on a loaded
// ARM9; after a second the group is killed. One stuck in the kernel is
// given another second, then left to be reaped by a later call.
constexpr int kTermGraceMs = 1000;
constexpr int kReapAfterKillMs = 1000;

// Shells that did not end within the grace after SIGKILL: every later call
// of the runner reaps those that have ended since, so none is left a
// zombie for the life of the daemon. Both the main loop and the USB
// monitor run commands, so the slots are atomic.
constexpr int kLeftBehindSlots = 8;
std::atomic<pid_t> left_behind[kLeftBehindSlots];
// Pauses between checks for a shell that has closed its output: it is
// mostly gone within a fraction of a millisecond, a slow one is looked at
// less and less often.
constexpr int kReapFirstPauseUs = 100;
constexpr int kReapMaxPauseUs = 20000;

// Pauses between attempts at a marker file's lock.
constexpr int kLockRetryMs = 10;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_us(int64_t us) {
    timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Decodes a pclose() status the way the shell runner reports it.
int decode_child_status(int status) {
    const int low7 = status & 0x7f;
    if (low7 == 0) return 0;  // ended normally, whatever its exit code
    if (low7 >= 1 && low7 <= 126) {
        DIAG_LOG(TLOG_CRIT, "child kill by signal (%d) (%s)", low7, strsignal(low7));
    } else if ((status & 0xff) == 0x7f) {
        const int sig = (status >> 8) & 0xff;
        DIAG_LOG(TLOG_CRIT, "child stop by signal (%d) (%s)", sig, strsignal(sig));
    }
    DIAG_LOG(TLOG_CRIT, "what happen to this child status= 0x%x", static_cast<unsigned>(status));
    return -1;
}

// Starts "sh -c command_line" with its standard output on a pipe, like
// popen(command_line, "r"), but with the signal state of a fresh process:
// the daemon keeps SIGALRM blocked on every thread (the LED engine takes it
// on its own) and ignores SIGPIPE, and a command started through popen
// would inherit both: a tool that times itself out with alarm() would then
// hang the main loop, and a pipeline stage writing to a closed pipe would
// not end as it does from a shell. The shell leads a process group of its
// own, so that a command over its time limit is ended with every process it
// started. Returns the pipe's read end, or -1.
int spawn_reader(const char *command_line, pid_t *pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command_line), nullptr};
    const int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

// Waits for the shell until `deadline` (monotonic ms). True with its status
// once it has ended; false when it is still running at the deadline or
// cannot be waited for (status -1).
bool reap_until(pid_t pid, int64_t deadline, int *status) {
    int64_t pause = kReapFirstPauseUs;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *status = -1;
            return true;
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pause_us(left * 1000 < pause ? left * 1000 : pause);
        if (pause < kReapMaxPauseUs) pause *= 2;
    }
}

// Packs the output as fgets() with a 256-byte buffer would hand it over:
// pieces of at most 255 characters, each ending at a line feed or where the
// piece is full, and a last piece without its line feed.
struct Packer {
    char *pos = nullptr;
    int remaining = 0;
    char line[kLineSize] = {};
    int len = 0;
    bool full = false;  // a piece did not fit: it and all later ones are dropped

    void flush() {
        if (len == 0 || full) return;
        line[len] = '\0';
        const int n = static_cast<int>(std::strlen(line));  // up to an embedded NUL
        len = 0;
        if (n >= remaining) {
            full = true;
            return;
        }
        std::memcpy(pos, line, static_cast<std::size_t>(n) + 1);
        pos += n + 1;
        remaining -= n + 1;
    }

    void take(const char *data, std::size_t count) {
        for (std::size_t i = 0; i < count && !full; ++i) {
            line[len++] = data[i];
            if (data[i] == '\n' || len == kLineSize - 1) flush();
        }
    }
};

enum class ReadEnd { Eof, Full, TimedOut, Failed };

// Reads the command's output into the packer until its end, until a piece
// no longer fits, or until the deadline. A signal that interrupts the wait
// or the read is not the end of the output.
ReadEnd read_output(int fd, Packer &packer, int64_t deadline) {
    char chunk[kReadChunk];
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) return ReadEnd::TimedOut;
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            DIAG_LOG(TLOG_CRIT, "poll() failed (%s)", strerror(errno));
            return ReadEnd::Failed;
        }
        if (ready == 0) continue;  // the deadline is checked above
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            DIAG_LOG(TLOG_CRIT, "read() failed (%s)", strerror(errno));
            return ReadEnd::Failed;
        }
        if (n == 0) {
            packer.flush();
            return packer.full ? ReadEnd::Full : ReadEnd::Eof;
        }
        packer.take(chunk, static_cast<std::size_t>(n));
        if (packer.full) return ReadEnd::Full;
    }
}

void leave_behind(const char *command_line, pid_t pid) {
    for (std::atomic<pid_t> &slot : left_behind) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) {
            DIAG_LOG(TLOG_CRIT, "exec_system_cmd_print(%s) child %d not ended after SIGKILL, reaped later",
                     command_line, static_cast<int>(pid));
            return;
        }
    }
    DIAG_LOG(TLOG_CRIT, "exec_system_cmd_print(%s) child %d not ended after SIGKILL, too many left behind",
             command_line, static_cast<int>(pid));
}

// Ends a command over its time limit: its whole process group, so that the
// stages of a pipeline and anything they started go with the shell. The
// group is signalled only while its leader is not reaped, so its id cannot
// have been taken by another group meanwhile.
void end_over_limit(const char *command_line, pid_t pid, int limit_ms, int grace_ms, int reap_ms) {
    DIAG_LOG(TLOG_ERROR,
             "exec_system_cmd_print(%s) still running after %d ms, process group %d terminated",
             command_line, limit_ms, static_cast<int>(pid));
    kill(-pid, SIGTERM);
    int status = 0;
    if (reap_until(pid, now_ms() + grace_ms, &status)) return;
    DIAG_LOG(TLOG_ERROR, "exec_system_cmd_print(%s) still running %d ms after SIGTERM, process group %d killed",
             command_line, grace_ms, static_cast<int>(pid));
    kill(-pid, SIGKILL);
    if (!reap_until(pid, now_ms() + reap_ms, &status)) leave_behind(command_line, pid);
}

// Takes the marker's lock as its writers do (an exclusive flock), and a
// shared POSIX record lock for writers that use those, both without
// blocking; tries again until `limit_ms` has passed. True when both are held.
bool lock_marker(int fd, const char *path, int limit_ms) {
    struct flock record;
    std::memset(&record, 0, sizeof record);
    record.l_type = F_RDLCK;
    record.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    const int64_t deadline = now_ms() + limit_ms;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (fcntl(fd, F_SETLK, &record) == 0) return true;
            (void)flock(fd, LOCK_UN);
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pause_us((left < kLockRetryMs ? left : kLockRetryMs) * 1000);
    }
    DIAG_LOG(TLOG_WARNING, "read_file_content(%s) lock not granted within %d ms", path, limit_ms);
    return false;
}

void unlock_marker(int fd) {
    struct flock record;
    std::memset(&record, 0, sizeof record);
    record.l_type = F_UNLCK;
    record.l_whence = SEEK_SET;
    (void)fcntl(fd, F_SETLK, &record);
    (void)flock(fd, LOCK_UN);
}

}  // namespace

void runner_reap_left_behind() {
    for (std::atomic<pid_t> &slot : left_behind) {
        pid_t pid = slot.load();
        if (pid == 0) continue;
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) slot.compare_exchange_strong(pid, 0);
    }
}

int runner_left_behind() {
    int n = 0;
    for (const std::atomic<pid_t> &slot : left_behind) n += slot.load() != 0;
    return n;
}

int exec_system_cmd_print_within(const char *command, char *output, int capacity, int limit_ms) {
    return exec_system_cmd_print_ending(command, output, capacity, limit_ms, kTermGraceMs, kReapAfterKillMs);
}

int exec_system_cmd_print_ending(const char *command, char *output, int capacity, int limit_ms,
                                 int grace_ms, int reap_ms) {
    runner_reap_left_behind();
    if (command == nullptr || output == nullptr) {
        DIAG_LOG(TLOG_ERROR, "exec_system_cmd_print() error");
        return -1;
    }
    // A longer text would be cut to fit the command line, and the shell
    // would then run a different command than the caller asked for.
    const std::size_t command_len = std::strlen(command);
    if (command_len > kCommandMax) {
        DIAG_LOG(TLOG_ERROR, "exec_system_cmd_print() command too long (%zu > %zu)",
                 command_len, kCommandMax);
        return -1;
    }

    char command_line[kCommandLineSize];
    std::snprintf(command_line, sizeof command_line, "%s 2>&1", command);

    // The child inherits our stdio buffers' pending bytes otherwise.
    std::fflush(nullptr);

    const int64_t deadline = now_ms() + limit_ms;
    pid_t child = -1;
    const int fd = spawn_reader(command_line, &child);
    if (fd < 0) {
        DIAG_LOG(TLOG_CRIT, "popen failed (%s)", command_line);
        return -1;
    }

    if (capacity > 0) output[0] = '\0';
    // Only a pause: a signal that ends it early changes nothing.
    nanosleep(&kFirstReadPause, nullptr);

    Packer packer;
    packer.pos = output;
    packer.remaining = capacity;
    const ReadEnd end = read_output(fd, packer, deadline);
    // Past a piece that did not fit the rest is not read: a command still
    // writing then ends on SIGPIPE, as it would after pclose.
    close(fd);

    int status = 0;
    if (end == ReadEnd::TimedOut || !reap_until(child, deadline, &status)) {
        end_over_limit(command_line, child, limit_ms, grace_ms, reap_ms);
        return -1;
    }
    if (end == ReadEnd::Failed) return -1;
    return decode_child_status(status);
}

int exec_system_cmd_print(const char *command, char *output, int capacity) {
    return exec_system_cmd_print_within(command, output, capacity, RUNNER_TIME_LIMIT_MS);
}

int read_file_content(const char *path, char **buffer, int *length) {
    const int rc = read_file_content_within(path, buffer, length, MARKER_LOCK_LIMIT_MS);
    return rc == 0 ? 0 : -1;
}

int read_marker_file(const char *path, char **buffer, int *length) {
    return read_file_content_within(path, buffer, length, MARKER_LOCK_LIMIT_MS);
}

int read_file_content_within(const char *path, char **buffer, int *length, int lock_limit_ms) {
    if (path == nullptr || buffer == nullptr || length == nullptr) return -1;

    // The markers lie in a directory that anyone may write: never through a
    // link, never anything but a regular file (a FIFO would block the open
    // and every read), never for writing.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (!lock_marker(fd, path, lock_limit_ms)) {
        close(fd);
        return READ_FILE_LOCKED;
    }
    // The size once the writer is done with it.
    char *data = nullptr;
    int32_t size = 0;
    bool failed = fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > INT32_MAX;
    // Sizes are handled as signed 32-bit; a larger file would otherwise be
    // read as a silently truncated prefix.
    if (!failed) {
        size = static_cast<int32_t>(st.st_size);
        data = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
        failed = data == nullptr;
    }

    int32_t got = 0;
    while (!failed) {
        const ssize_t n = read(fd, data + got, static_cast<std::size_t>(size - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<int32_t>(n);
    }

    unlock_marker(fd);
    close(fd);

    if (failed || got != size) {
        std::free(data);
        return -1;
    }
    data[size] = '\0';
    *buffer = data;
    *length = size;
    return 0;
}
