// Arbitrary replies from a service to the ready-made service calls: the cfg
// read (length, data), the shell proxy (flags, result word, path) and the
// execute-command call (flags, callback text, and what sits at its result
// file's name when the call looks).
//
// Input: byte 0 picks the call, byte 1 what the service leaves at the
// result file's name (nothing, a plain file, a link, a directory, a FIFO),
// byte 2 the length of the result file's bytes that follow; the rest is the
// reply record, zero-padded (short inputs reach every path).
// The calls run against a toy service on a thread, at the well-known paths
// of a private /tmp (own mount namespace), so the host's /tmp/ipc is never
// touched.
#include "velipc.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char *kExecEndpoint = "/tmp/ipc/exec.ipc";

enum Call : uint8_t { kCfgGet, kProxy, kExec, kCallCount };
enum Plant : uint8_t { kNothing, kFile, kLink, kDirectory, kFifo, kPlantCount };

// The reply the service gives to the next request, set per input.
std::mutex mu;
velipc_msg *reply;
Plant plant;
std::string file_bytes;

bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void leave_result_file(const char *name) {
    switch (plant) {
    case kFile: {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_all(fd, file_bytes.data(), file_bytes.size());
            close(fd);
        }
        break;
    }
    case kLink: symlink("/tmp/secret", name); break;
    case kDirectory: mkdir(name, 0700); break;
    case kFifo: mkfifo(name, 0600); break;
    default: break;
    }
}

bool read_all(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Name of the result file the last request asked for, to clear it after
// the call whatever the call left.
std::string result_name;

// One service thread per endpoint, plain sockets: accept, read the
// request, plant the result file, answer with the reply of this input.
void serve(const char *path) {
    mkdir("/tmp/ipc", 0755);
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 8) != 0) abort();
    velipc_msg *req = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (read_all(c, req, sizeof *req)) {
            std::lock_guard<std::mutex> lock(mu);
            req->file_path[VELIPC_FILE_PATH_MAX - 1] = '\0';
            result_name = req->file_path;
            if (!result_name.empty()) leave_result_file(result_name.c_str());
            write_all(c, reply, sizeof *reply);
        }
        close(c);
    }
}

void on_text(const char *text, void *user) {
    // The text must end inside the record: read it all.
    *static_cast<size_t *>(user) += std::strlen(text);
}

// The call removes what it may; whatever it refused is cleared here, so
// that the next input finds the name free.
void remove_result_file() {
    std::lock_guard<std::mutex> lock(mu);
    if (result_name.empty()) return;
    if (unlink(result_name.c_str()) != 0) rmdir(result_name.c_str());
    result_name.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) {
        std::perror("unshare");
        abort();
    }
    if (uid != 0) {
        int fd = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            write_all(fd, "deny", 4);
            close(fd);
        }
        std::string map = "0 " + std::to_string(uid) + " 1";
        fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || !write_all(fd, map.data(), map.size())) abort();
        close(fd);
        map = "0 " + std::to_string(gid) + " 1";
        fd = open("/proc/self/gid_map", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || !write_all(fd, map.data(), map.size())) abort();
        close(fd);
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        std::perror("private /tmp");
        abort();
    }
    int fd = open("/tmp/secret", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, "secret", 6);
        close(fd);
    }
    reply = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    std::thread(serve, VELIPC_EP_CFG).detach();
    std::thread(serve, VELIPC_EP_CMDPROXY).detach();
    std::thread(serve, kExecEndpoint).detach();
    // The services are listening once their socket files exist.
    for (const char *p : {VELIPC_EP_CFG, VELIPC_EP_CMDPROXY, kExecEndpoint}) {
        struct stat st;
        for (int i = 0; i < 1000 && stat(p, &st) != 0; ++i) usleep(1000);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const Call call = static_cast<Call>(data[0] % kCallCount);
    {
        std::lock_guard<std::mutex> lock(mu);
        plant = static_cast<Plant>(data[1] % kPlantCount);
        const size_t flen = data[2] < size - 3 ? data[2] : size - 3;
        file_bytes.assign(reinterpret_cast<const char *>(data + 3), flen);
        const size_t rest = size - 3 - flen;
        std::memset(reply, 0, sizeof *reply);
        std::memcpy(reply, data + 3 + flen, rest < sizeof *reply ? rest : sizeof *reply);
    }

    switch (call) {
    case kCfgGet: {
        uint8_t buf[64];
        std::memset(buf, 0xA5, sizeof buf);
        velipc_get_cfg(nullptr, 1, 2, buf, sizeof buf);
        break;
    }
    case kProxy: {
        // Always with a path buffer: the fuzzer's own files must never be
        // named for removal.
        char path[VELIPC_FILE_PATH_MAX];
        if (velipc_proxy_shell_cmd("true", path) != -1 && strnlen(path, sizeof path) == sizeof path) abort();
        break;
    }
    default: {
        char *out = nullptr;
        int32_t out_len = 0;
        size_t seen = 0;
        const int32_t rc = velipc_execute_command(3, kExecEndpoint, "x", 1, &out, &out_len, on_text, &seen);
        if (out != nullptr) {
            if (rc != VELIPC_OK || out[out_len] != '\0') abort();
            std::free(out);
        }
        break;
    }
    }
    remove_result_file();
    return 0;
}
