// The wire record, endpoint addressing, the whole-record read and write
// loops, and the process-wide sender id and hook table.
#include "velipc_internal.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

// Both ends may be built for different ABIs (32-bit ARM, 64-bit host tools);
// the bytes on the wire must not depend on it.
static_assert(sizeof(velipc_msg) == VELIPC_MSG_SIZE);
static_assert(offsetof(velipc_msg, sender_id) == 0);
static_assert(offsetof(velipc_msg, pid) == 4);
static_assert(offsetof(velipc_msg, tid) == 8);
static_assert(offsetof(velipc_msg, reserved0) == 12);
static_assert(offsetof(velipc_msg, msg_type) == 28);
static_assert(offsetof(velipc_msg, reserved1) == 32);
static_assert(offsetof(velipc_msg, param) == 36);
static_assert(offsetof(velipc_msg, file_path) == 40);
static_assert(offsetof(velipc_msg, aux) == 296);
static_assert(offsetof(velipc_msg, flags) == 300);
static_assert(offsetof(velipc_msg, data_len) == 304);
static_assert(offsetof(velipc_msg, data) == VELIPC_HEADER_SIZE);
static_assert(VELIPC_HEADER_SIZE + VELIPC_DATA_MAX == VELIPC_MSG_SIZE);
static_assert(sizeof(velipc_sender) == 40);
static_assert(sizeof(sockaddr_un) == 110 && sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_un::sun_path) == VELIPC_UNIX_PATH_MAX + 1);

std::atomic<int32_t> ipc_sender_id{VELIPC_DEFAULT_SENDER_ID};
std::atomic<velipc_hook> ipc_hook_send{nullptr};
std::atomic<velipc_hook> ipc_hook_get_data{nullptr};
std::atomic<velipc_hook> ipc_hook_reply{nullptr};
std::atomic<velipc_hook> ipc_hook_receive{nullptr};
static std::atomic<bool> ipc_hooks_registered{false};

bool ipc_peer_uid(int fd, uid_t *uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    *uid = cred.uid;
    return true;
}

int32_t ipc_gettid() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

bool ipc_path_exists(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    // 0xC000 covers sockets, regular files, directories and block devices,
    // but neither FIFOs nor character devices.
    return (st.st_mode & 0xC000) != 0;
}

int32_t ipc_inet_addr(sockaddr_in *addr, int32_t port, int *fd) {
    if (!addr || !fd) return VELIPC_ERR_ARG;
    // The reentrant lookup: one-shot calls may run in several threads.
    hostent entry;
    hostent *host = nullptr;
    char scratch[512];
    int herr = 0;
    if (gethostbyname_r("127.0.0.1", &entry, scratch, sizeof scratch, &host, &herr) != 0 || !host ||
        host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
        return VELIPC_ERR_HOST;
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    std::memcpy(&addr->sin_addr, host->h_addr_list[0], 4);
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? VELIPC_ERR_SOCKET : VELIPC_OK;
}

int32_t ipc_unix_addr(sockaddr_un *addr, const char *path, int *fd) {
    if (!addr || !path || !fd) return VELIPC_ERR_ARG;
    // A longer path would not fit sun_path with its NUL; never truncate it
    // into the name of some other socket.
    size_t len = strnlen(path, IPC_PATH_TAKE);
    if (len > VELIPC_UNIX_PATH_MAX) return VELIPC_ERR_ARG;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, len);
    *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? VELIPC_ERR_SOCKET : VELIPC_OK;
}

int32_t ipc_endpoint_socket(const velipc_endpoint *ep, ipc_sockaddr *addr, socklen_t *alen, int *fd) {
    if (ep->kind == VELIPC_KIND_TCP) {
        *alen = sizeof addr->in;
        return ipc_inet_addr(&addr->in, ep->port, fd);
    }
    if (ep->kind == VELIPC_KIND_UNIX) {
        *alen = sizeof addr->un;
        return ipc_unix_addr(&addr->un, ep->path, fd);
    }
    return VELIPC_ERR_ARG;
}

void ipc_endpoint_path(velipc_endpoint *ep, const char *path) {
    std::memset(ep, 0, sizeof *ep);
    ep->kind = VELIPC_KIND_UNIX;
    size_t len = strnlen(path, IPC_PATH_TAKE);
    // A path that fills all 256 bytes keeps its length visible (too long for
    // any address), so it can never pass as a shorter name.
    if (len == IPC_PATH_TAKE) len = IPC_PATH_TAKE - 1;
    std::memcpy(ep->path, path, len);
}

int32_t ipc_write_msg(int fd, const velipc_msg *msg) {
    const char *pos = reinterpret_cast<const char *>(msg);
    size_t left = VELIPC_MSG_SIZE;
    while (left > 0) {
        errno = 0;
        // MSG_NOSIGNAL: a peer that has gone must give an error here, not a
        // SIGPIPE that ends the whole process.
        ssize_t n = send(fd, pos, left, MSG_NOSIGNAL);
        if (n > 0) {
            pos += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return VELIPC_ERR_IO;
        }
    }
    return VELIPC_OK;
}

int32_t ipc_read_msg(int fd, velipc_msg *msg) {
    std::memset(msg, 0, VELIPC_MSG_SIZE);
    char *pos = reinterpret_cast<char *>(msg);
    size_t left = VELIPC_MSG_SIZE;
    while (left > 0) {
        errno = 0;
        ssize_t n = read(fd, pos, left);
        if (n > 0) {
            pos += n;
            left -= static_cast<size_t>(n);
        } else if (n == 0) {
            return VELIPC_PEER_CLOSED;
        } else if (errno != EINTR) {
            return VELIPC_ERR_IO;
        }
    }
    return VELIPC_OK;
}

extern "C" {

VELIPC_API int32_t velipc_sender_id_set(int32_t id) {
    ipc_sender_id.store(id, std::memory_order_relaxed);
    return id;
}

VELIPC_API int32_t velipc_sender_id_get(void) {
    return ipc_sender_id.load(std::memory_order_relaxed);
}

VELIPC_API int32_t velipc_filter_register(const velipc_filter *filter) {
    if (!filter || ipc_hooks_registered.load(std::memory_order_acquire)) return -1;
    ipc_hook_send.store(filter->on_send, std::memory_order_release);
    ipc_hook_get_data.store(filter->on_get_data, std::memory_order_release);
    ipc_hook_reply.store(filter->on_reply, std::memory_order_release);
    ipc_hook_receive.store(filter->on_receive, std::memory_order_release);
    ipc_hooks_registered.store(true, std::memory_order_release);
    return 0;
}

VELIPC_API void velipc_filter_unregister(void) {
    ipc_hooks_registered.store(false, std::memory_order_release);
    ipc_hook_send.store(nullptr, std::memory_order_release);
    ipc_hook_get_data.store(nullptr, std::memory_order_release);
    ipc_hook_reply.store(nullptr, std::memory_order_release);
    ipc_hook_receive.store(nullptr, std::memory_order_release);
}

}  // extern "C"
