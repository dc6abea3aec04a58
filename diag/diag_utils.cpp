// Shell command runner and whole-file reader used by the daemon's probes.
//
// Both are called from the main loop and, for the USB re-probe after a lost
// uevent, from the USB monitor thread: they keep no state of their own.
#include "diag_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "native_tlog.h"

namespace {

constexpr const char *kSourceName = "diag_utils";

#define UTILS_LOG(level, ...) \
    tlog_print(kSourceName, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

constexpr std::size_t kCommandLineSize = 256;
// The command, " 2>&1" and the terminator must fit the command-line buffer.
constexpr std::size_t kCommandMax = 250;
constexpr int kLineSize = 256;

// The shell needs a moment to produce its first line; reading at once would
// mostly find an empty pipe and spin through fgets' slow path for nothing.
constexpr timespec kFirstReadPause = {0, 20000000};

// Decodes a pclose() status the way the shell runner reports it.
int decode_child_status(int status) {
    const int low7 = status & 0x7f;
    if (low7 == 0) return 0;  // ended normally, whatever its exit code
    if (low7 >= 1 && low7 <= 126) {
        UTILS_LOG(TLOG_CRIT, "child kill by signal (%d) (%s)", low7, strsignal(low7));
    } else if ((status & 0xff) == 0x7f) {
        const int sig = (status >> 8) & 0xff;
        UTILS_LOG(TLOG_CRIT, "child stop by signal (%d) (%s)", sig, strsignal(sig));
    }
    UTILS_LOG(TLOG_CRIT, "what happen to this child status= 0x%x", static_cast<unsigned>(status));
    return -1;
}

// Starts "sh -c command_line" with its standard output on a pipe, like
// popen(command_line, "r"), but with the signal state of a fresh process:
// the daemon keeps SIGALRM blocked on every thread (the LED engine takes it
// on its own) and ignores SIGPIPE, and a command started through popen
// would inherit both: a tool that times itself out with alarm() would then
// hang the main loop, and a pipeline stage writing to a closed pipe would
// not end as it does from a shell.
FILE *spawn_reader(const char *command_line, pid_t *pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;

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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command_line), nullptr};
    const int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return nullptr;
    }
    FILE *stream = fdopen(fds[0], "r");
    if (stream == nullptr) {
        close(fds[0]);
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return stream;
}

// pclose() for spawn_reader: closes the pipe and waits for the shell.
int close_reader(FILE *stream, pid_t pid) {
    std::fclose(stream);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? status : -1;
}

}  // namespace

int exec_system_cmd_print(const char *command, char *output, int capacity) {
    if (command == nullptr || output == nullptr) {
        UTILS_LOG(TLOG_ERROR, "exec_system_cmd_print() error");
        return -1;
    }
    // A longer text would be cut to fit the command line, and the shell
    // would then run a different command than the caller asked for.
    const std::size_t command_len = std::strlen(command);
    if (command_len > kCommandMax) {
        UTILS_LOG(TLOG_ERROR, "exec_system_cmd_print() command too long (%zu > %zu)",
                  command_len, kCommandMax);
        return -1;
    }

    char command_line[kCommandLineSize];
    std::snprintf(command_line, sizeof command_line, "%s 2>&1", command);

    // The child inherits our stdio buffers' pending bytes otherwise.
    std::fflush(nullptr);

    pid_t child = -1;
    FILE *pipe = spawn_reader(command_line, &child);
    if (pipe == nullptr) {
        UTILS_LOG(TLOG_CRIT, "popen failed (%s)", command_line);
        return -1;
    }

    if (capacity > 0) output[0] = '\0';
    nanosleep(&kFirstReadPause, nullptr);

    char line[kLineSize];
    char *pos = output;
    int remaining = capacity;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const int len = static_cast<int>(std::strlen(line));
        if (len >= remaining) break;  // this line and all later ones are dropped
        std::memcpy(pos, line, static_cast<std::size_t>(len) + 1);
        pos += len + 1;
        remaining -= len + 1;
    }

    return decode_child_status(close_reader(pipe, child));
}

int read_file_content(const char *path, char **buffer, int *length) {
    if (path == nullptr || buffer == nullptr || length == nullptr) return -1;

    struct stat st;
    if (stat(path, &st) != 0) return -1;
    // Sizes are handled as signed 32-bit; a larger file would otherwise be
    // read as a silently truncated prefix.
    if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
    const int32_t size = static_cast<int32_t>(st.st_size);

    char *data = static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (data == nullptr) return -1;

    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::free(data);
        return -1;
    }
    // Writers of the marker files hold the same lock while they write.
    (void)flock(fd, LOCK_EX);

    int32_t got = 0;
    bool failed = false;
    for (;;) {
        const ssize_t n = read(fd, data + got, static_cast<std::size_t>(size - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<int32_t>(n);
    }

    (void)flock(fd, LOCK_UN);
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
