// Pieces shared by the sender, the receiver and the service calls. Not
// installed; everything here has hidden visibility.
#pragma once

#include "velipc.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>

// Endpoint kinds are the socket families the endpoints use.
static_assert(VELIPC_KIND_UNIX == AF_UNIX && VELIPC_KIND_TCP == AF_INET);

// How much of a caller's endpoint path is ever looked at.
constexpr size_t IPC_PATH_TAKE = 256;

struct velipc_endpoint {
    int32_t kind;            // VELIPC_KIND_UNIX or VELIPC_KIND_TCP
    int32_t port;            // TCP only
    char path[IPC_PATH_TAKE]; // UNIX only, NUL-terminated
};

// Process-wide state. Plain words in the protocol's terms; atomics only so
// that a hook table registered while another thread sends is never torn.
extern std::atomic<int32_t> ipc_sender_id;
extern std::atomic<velipc_hook> ipc_hook_send;
extern std::atomic<velipc_hook> ipc_hook_get_data;
extern std::atomic<velipc_hook> ipc_hook_reply;
extern std::atomic<velipc_hook> ipc_hook_receive;

inline void ipc_call_hook(const std::atomic<velipc_hook> &hook, velipc_msg *msg) {
    velipc_hook fn = hook.load(std::memory_order_acquire);
    if (fn) fn(msg);
}

int32_t ipc_gettid();
// The user of the process at the other end of a connected UNIX socket.
bool ipc_peer_uid(int fd, uid_t *uid);
bool ipc_path_exists(const char *path);
int32_t ipc_inet_addr(sockaddr_in *addr, int32_t port, int *fd);
int32_t ipc_unix_addr(sockaddr_un *addr, const char *path, int *fd);

// Any endpoint's socket address.
union ipc_sockaddr {
    sockaddr sa;
    sockaddr_un un;
    sockaddr_in in;
};

// Builds the endpoint's address and creates its socket: the step that the
// sender's connect and the receiver's bind share. 0, or 5, 6 or 17 as the
// address builders give them.
int32_t ipc_endpoint_socket(const velipc_endpoint *ep, ipc_sockaddr *addr, socklen_t *alen, int *fd);

// Moves one whole record over a connected stream socket. Write: 0 or
// VELIPC_ERR_IO. Read: 0, VELIPC_PEER_CLOSED or VELIPC_ERR_IO; the buffer is
// cleared first. Neither closes the descriptor: the caller drops it.
int32_t ipc_write_msg(int fd, const velipc_msg *msg);
int32_t ipc_read_msg(int fd, velipc_msg *msg);

// Fills an endpoint from a caller's path (first IPC_PATH_TAKE bytes).
void ipc_endpoint_path(velipc_endpoint *ep, const char *path);
