// Client side: connect to an endpoint, send a request, wait for and read the
// reply, close; plus the one-shot exchanges built on those steps.
#include "velipc_internal.h"

#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

static void sender_reset(velipc_sender *h) {
    std::memset(h, 0, sizeof *h);
    h->fd = -1;
    h->state = VELIPC_NOT_OPEN;
}

// Drops a connection that failed mid-message; the handle stays "open" so
// that every later use reports the broken connection.
static void sender_drop(velipc_sender *h) {
    close(h->fd);
    h->fd = -1;
}

static void sender_set_name(velipc_sender *h, const char *path) {
    char copy[128];
    size_t len = strnlen(path, sizeof copy - 1);
    std::memcpy(copy, path, len);
    copy[len] = '\0';
    const char *base = basename(copy);  // XPG version from <libgen.h>
    size_t blen = strnlen(base, VELIPC_NAME_MAX - 1);
    std::memcpy(h->name, base, blen);
    h->name[blen] = '\0';
}

// Pause between attempts while a UNIX listener's backlog is full: the
// kernel offers nothing to wait on for a non-blocking connect there.
constexpr long IPC_CONNECT_RETRY_NS = 100L * 1000 * 1000;

// connect, bounded like the reply wait: a service that stops accepting
// fills its backlog, after which a blocking connect on a UNIX socket would
// wait for ever. Non-blocking, then waited for (TCP) or retried (UNIX, full
// backlog) until `seconds` have passed by time(); the socket is blocking
// again afterwards. 0, VELIPC_TIMEOUT or VELIPC_ERR_CONNECT.
static int32_t ipc_connect_within(int fd, const sockaddr *addr, socklen_t alen, int32_t seconds) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return VELIPC_ERR_CONNECT;
    const time_t start = time(nullptr);
    int interrupts = 0;
    int32_t rc = VELIPC_ERR_CONNECT;
    for (;;) {
        if (connect(fd, addr, alen) == 0) {
            rc = VELIPC_OK;
            break;
        }
        const int err = errno;
        if (err == EISCONN) {
            rc = VELIPC_OK;
            break;
        }
        if (err != EINPROGRESS && err != EALREADY && err != EAGAIN && err != EINTR) break;
        const time_t elapsed = time(nullptr) - start;
        if (elapsed >= seconds) {
            rc = VELIPC_TIMEOUT;
            break;
        }
        if (err == EAGAIN) {
            timespec pause{0, IPC_CONNECT_RETRY_NS};
            ppoll(nullptr, 0, &pause, nullptr);
            continue;
        }
        if (err == EINTR) continue;
        pollfd pfd{fd, POLLOUT, 0};
        timespec left{static_cast<time_t>(seconds - elapsed), 0};
        errno = 0;
        const int n = ppoll(&pfd, 1, &left, nullptr);
        if (n > 0) {
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) rc = VELIPC_OK;
            break;
        }
        if (n == 0) {
            rc = VELIPC_TIMEOUT;
            break;
        }
        if (errno != EINTR) break;
        if (++interrupts >= VELIPC_MAX_INTERRUPTS) {
            rc = VELIPC_TIMEOUT;
            break;
        }
    }
    if (fcntl(fd, F_SETFL, fl) < 0 && rc == VELIPC_OK) rc = VELIPC_ERR_CONNECT;
    return rc;
}

static int32_t ipc_sender_open(velipc_sender *h, const velipc_endpoint *ep, int32_t seconds) {
    if (ep->kind == VELIPC_KIND_UNIX && !ipc_path_exists(ep->path)) return VELIPC_NOT_OPEN;
    int fd = -1;
    socklen_t alen = 0;
    ipc_sockaddr addr;
    int32_t rc = ipc_endpoint_socket(ep, &addr, &alen, &fd);
    if (rc != VELIPC_OK) return rc;
    rc = ipc_connect_within(fd, &addr.sa, alen, seconds);
    if (rc != VELIPC_OK) {
        close(fd);
        return rc;
    }
    h->fd = fd;
    h->state = VELIPC_OK;
    return VELIPC_OK;
}

extern "C" {

VELIPC_API int32_t velipc_sender_init(velipc_sender *handle, int32_t port) {
    if (!handle) return VELIPC_ERR_ARG;
    sender_reset(handle);
    velipc_endpoint ep{};
    ep.kind = VELIPC_KIND_TCP;
    ep.port = port;
    return ipc_sender_open(handle, &ep, VELIPC_REPLY_TIMEOUT);
}

// Set-up on a path, its connect bounded by `seconds`.
static int32_t sender_init_domain_within(velipc_sender *handle, const char *path, int32_t seconds) {
    if (!handle || !path) return VELIPC_ERR_ARG;
    sender_reset(handle);
    velipc_endpoint ep;
    ipc_endpoint_path(&ep, path);
    sender_set_name(handle, ep.path);
    return ipc_sender_open(handle, &ep, seconds);
}

VELIPC_API int32_t velipc_sender_init_domain(velipc_sender *handle, const char *path) {
    return sender_init_domain_within(handle, path, VELIPC_REPLY_TIMEOUT);
}

VELIPC_API int32_t velipc_sender_send(velipc_sender *handle, const velipc_msg *msg) {
    // A private copy: the stamps and the hook's changes go on the wire only,
    // never into the caller's record.
    velipc_msg *copy = static_cast<velipc_msg *>(std::malloc(sizeof(velipc_msg)));
    if (!copy) return VELIPC_FAILED;
    int32_t rc = VELIPC_OK;
    if (!handle || !msg) {
        rc = VELIPC_ERR_ARG;
    } else if (handle->state == VELIPC_NOT_OPEN) {
        rc = VELIPC_NOT_OPEN;
    } else if (handle->fd == -1) {
        rc = VELIPC_ERR_IO;
    } else {
        std::memcpy(copy, msg, sizeof *copy);
        copy->pid = static_cast<int32_t>(getpid());
        copy->tid = ipc_gettid();
        copy->sender_id = ipc_sender_id.load(std::memory_order_relaxed);
        ipc_call_hook(ipc_hook_send, copy);
        if (ipc_write_msg(handle->fd, copy) != VELIPC_OK) {
            sender_drop(handle);
            rc = VELIPC_ERR_IO;
        }
    }
    std::free(copy);
    return rc;
}

VELIPC_API int32_t velipc_sender_wait(velipc_sender *handle, int32_t seconds) {
    if (!handle) return VELIPC_ERR_ARG;
    if (handle->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    if (handle->fd == -1) return VELIPC_ERR_IO;
    // ppoll rather than select: a client process may well hold more than
    // FD_SETSIZE descriptors, and an fd_set cannot name those.
    time_t start = time(nullptr);
    timespec left{seconds < 0 ? 0 : seconds, 0};
    for (int tries = 0; tries < VELIPC_MAX_INTERRUPTS; ++tries) {
        pollfd pfd{handle->fd, POLLIN, 0};
        errno = 0;
        int n = ppoll(&pfd, 1, seconds < 0 ? nullptr : &left, nullptr);
        if (n > 0) return VELIPC_READY;
        if (n == 0) return VELIPC_TIMEOUT;
        if (errno != EINTR) return VELIPC_ERR_IO;
        if (seconds < 0) continue;
        time_t elapsed = time(nullptr) - start;
        if (elapsed >= seconds) return VELIPC_TIMEOUT;
        left.tv_sec = seconds - elapsed;
        left.tv_nsec = 0;
    }
    return VELIPC_TIMEOUT;
}

VELIPC_API int32_t velipc_sender_receive(velipc_sender *handle, velipc_msg *msg) {
    if (!handle || !msg) return VELIPC_ERR_ARG;
    if (handle->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    if (handle->fd == -1) {
        std::memset(msg, 0, sizeof *msg);
        return VELIPC_ERR_IO;
    }
    int32_t rc = ipc_read_msg(handle->fd, msg);
    if (rc != VELIPC_OK) {
        sender_drop(handle);
        return rc;
    }
    ipc_call_hook(ipc_hook_receive, msg);
    return VELIPC_OK;
}

VELIPC_API int32_t velipc_sender_close(velipc_sender *handle) {
    if (!handle) return VELIPC_ERR_ARG;
    if (handle->state == VELIPC_NOT_OPEN) return VELIPC_OK;
    if (handle->fd >= 0) {
        close(handle->fd);
        handle->fd = -1;
        handle->state = VELIPC_NOT_OPEN;
    }
    return VELIPC_OK;
}

VELIPC_API int32_t velipc_send_msg(velipc_sender *handle, const velipc_msg *msg,
                                   const char *endpoint) {
    if (handle) return velipc_sender_send(handle, msg);
    if (!endpoint) return VELIPC_ERR_ARG;
    velipc_sender tmp;
    int32_t rc = velipc_sender_init_domain(&tmp, endpoint);
    if (rc != VELIPC_OK) return rc;
    rc = velipc_sender_send(&tmp, msg);
    velipc_sender_close(&tmp);
    return rc;
}

VELIPC_API int32_t velipc_send_and_get_msg(velipc_sender *handle, const velipc_msg *request,
                                           velipc_msg *reply, const char *endpoint) {
    velipc_sender tmp;
    velipc_sender *h = handle;
    // One limit for the whole exchange: what the connect took is not
    // waited again for the reply.
    const time_t start = time(nullptr);
    if (!h) {
        if (!endpoint) return VELIPC_ERR_ARG;
        int32_t rc = sender_init_domain_within(&tmp, endpoint, VELIPC_REPLY_TIMEOUT);
        if (rc != VELIPC_OK) return rc;
        h = &tmp;
    }
    // The request is copied and written before the reply buffer is cleared,
    // so both may be the same record.
    int32_t rc = velipc_sender_send(h, request);
    if (rc == VELIPC_OK && reply) {
        time_t left = VELIPC_REPLY_TIMEOUT - (time(nullptr) - start);
        if (left < 0 || left > VELIPC_REPLY_TIMEOUT) left = left < 0 ? 0 : VELIPC_REPLY_TIMEOUT;
        rc = velipc_sender_wait(h, static_cast<int32_t>(left));
        if (rc == VELIPC_READY) rc = velipc_sender_receive(h, reply);
    }
    if (h == &tmp) velipc_sender_close(&tmp);
    return rc;
}

}  // extern "C"
