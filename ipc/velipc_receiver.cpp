// Service side: listen on an endpoint, serve up to 50 connections from one
// thread with one select, read each request whole and answer on the
// connection that carried it.
//
// Descriptors at or above FD_SETSIZE cannot be named in the receiver's
// fd_set: a listening socket that would get one fails set-up with
// VELIPC_ERR_SOCKET, and an accepted connection that would get one is closed
// at once and the wait reports VELIPC_ERR_TOO_MANY, as for a full table.
#include "velipc_internal.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void receiver_reset(velipc_receiver *r) {
    std::memset(r, 0, sizeof *r);
    FD_ZERO(&r->ready_set);
    r->listen_fd = -1;
    r->current = -1;
    r->state = VELIPC_NOT_OPEN;
}

static void receiver_drop(velipc_receiver *r, int32_t index) {
    int fd = r->channels[index];
    if (fd > 0) {
        FD_CLR(fd, &r->ready_set);
        close(fd);
    }
    r->channels[index] = 0;
}

// Whether a directory may hold an endpoint: only root and this process's
// user can change what is in it (a sticky directory lets others add their
// own names, but not remove or replace ours).
static bool dir_is_ours(const struct stat &st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The endpoint's directory, made ready for bind: missing directories are
// created with 0755 (mkdir -p); the directory itself must not be a link and
// must be ours (dir_is_ours), and so must its parent, which could otherwise
// swap it under us. False, with nothing created below what was refused,
// when a check fails. A directory that cannot be made, or a plain file in
// its place, is not refused here: bind reports it, as it always has.
static bool prepare_dir(const char *dir) {
    char buf[IPC_PATH_TAKE];
    size_t len = strnlen(dir, sizeof buf - 1);
    std::memcpy(buf, dir, len);
    buf[len] = '\0';
    // A missing directory is made only inside one that is ours.
    struct stat up;
    bool up_ours = stat(buf[0] == '/' ? "/" : ".", &up) == 0 && dir_is_ours(up);
    for (size_t i = 1; i <= len; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char keep = buf[i];
        buf[i] = '\0';
        struct stat st;
        if (lstat(buf, &st) != 0) {
            if (errno != ENOENT) return true;  // bind will say what is wrong
            if (!up_ours) return false;
            // Ours alone from the start, whatever the umask; a name that
            // someone else takes meanwhile fails the checks below.
            if (mkdir(buf, 0700) == 0) chmod(buf, 0755);
        }
        up_ours = stat(buf, &st) == 0 && dir_is_ours(st);
        buf[i] = keep;
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return true;
    if (S_ISLNK(st.st_mode) || !dir_is_ours(st)) return false;
    char parent[IPC_PATH_TAKE];
    std::memcpy(parent, buf, sizeof parent);
    const char *holder = dirname(parent);
    if (std::strcmp(holder, dir) != 0 && (stat(holder, &st) != 0 || !dir_is_ours(st))) return false;
    return true;
}

static int32_t ipc_receiver_open(velipc_receiver *r, const velipc_endpoint *ep) {
    if (!r) return VELIPC_ERR_ARG;
    receiver_reset(r);
    int fd = -1;
    socklen_t alen = 0;
    ipc_sockaddr addr;
    int32_t rc = ipc_endpoint_socket(ep, &addr, &alen, &fd);
    if (rc != VELIPC_OK) return rc;
    if (fd >= FD_SETSIZE) {
        close(fd);
        return VELIPC_ERR_SOCKET;
    }
    int one = 1;
    linger lg{1, 0};  // close resets at once instead of lingering
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        close(fd);
        return VELIPC_ERR_SOCKOPT;
    }
    if (bind(fd, &addr.sa, alen) != 0) {
        close(fd);
        return VELIPC_ERR_BIND;
    }
    if (listen(fd, VELIPC_LISTEN_BACKLOG) != 0) {
        close(fd);
        return VELIPC_ERR_LISTEN;
    }
    r->listen_fd = fd;
    r->max_fd = fd;
    r->state = VELIPC_OK;
    return VELIPC_OK;
}

// Accepts one pending connection into the first free slot: VELIPC_READY,
// VELIPC_ERR_ACCEPT or VELIPC_ERR_TOO_MANY.
static int32_t receiver_accept(velipc_receiver *r) {
    int fd = accept4(r->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return VELIPC_ERR_ACCEPT;
    if (fd == 0) {
        // Slot value 0 means free; keep descriptor 0 out of the table.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (moved < 0) return VELIPC_ERR_ACCEPT;
        fd = moved;
    }
    if (fd >= FD_SETSIZE) {
        close(fd);
        return VELIPC_ERR_TOO_MANY;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        perror("fcntl(F_GETFL)");
        exit(1);
    }
    if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        perror("fcntl(F_SETFL)");
        exit(1);
    }
    for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
        if (r->channels[i] == 0) {
            r->channels[i] = fd;
            return VELIPC_READY;
        }
    }
    close(fd);
    return VELIPC_ERR_TOO_MANY;
}

extern "C" {

VELIPC_API int32_t velipc_receiver_init(velipc_receiver *rcv, int32_t port) {
    velipc_endpoint ep{};
    ep.kind = VELIPC_KIND_TCP;
    ep.port = port;
    return ipc_receiver_open(rcv, &ep);
}

VELIPC_API int32_t velipc_receiver_init_domain(velipc_receiver *rcv, const char *path) {
    if (!rcv || !path) return VELIPC_ERR_ARG;
    velipc_endpoint ep;
    ipc_endpoint_path(&ep, path);
    // Refuse an unusable path before touching the filesystem for it.
    if (std::strlen(ep.path) > VELIPC_UNIX_PATH_MAX) {
        receiver_reset(rcv);
        return VELIPC_ERR_ARG;
    }
    // Nothing is created or removed in a directory that someone else
    // controls: they could have planted a link there, or replace our socket
    // and answer our clients.
    char copy[IPC_PATH_TAKE];
    std::memcpy(copy, ep.path, sizeof copy);
    if (!prepare_dir(dirname(copy))) {
        receiver_reset(rcv);
        return VELIPC_ERR_UNSAFE;
    }
    // Only a socket (normally left by an earlier run) is replaced; a file or
    // anything else at the endpoint path is kept, and set-up refused.
    struct stat st;
    if (lstat(ep.path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            receiver_reset(rcv);
            return VELIPC_ERR_UNSAFE;
        }
        unlink(ep.path);
    }
    return ipc_receiver_open(rcv, &ep);
}

VELIPC_API int32_t velipc_receiver_wait(velipc_receiver *rcv, int32_t seconds,
                                        int32_t microseconds) {
    if (!rcv) return VELIPC_ERR_ARG;
    rcv->current = -1;
    FD_ZERO(&rcv->ready_set);
    if (rcv->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    if (rcv->listen_fd >= 0) FD_SET(rcv->listen_fd, &rcv->ready_set);
    for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
        int fd = rcv->channels[i];
        if (fd <= 0) continue;
        FD_SET(fd, &rcv->ready_set);
        if (fd > rcv->max_fd) rcv->max_fd = fd;
    }
    // select leaves the set undefined when interrupted: start every call
    // from the same full set.
    const fd_set watch = rcv->ready_set;
    timeval start;
    gettimeofday(&start, nullptr);
    timeval left{seconds, microseconds};
    for (int tries = 0; tries < VELIPC_MAX_INTERRUPTS; ++tries) {
        rcv->ready_set = watch;
        errno = 0;
        int n = select(rcv->max_fd + 1, &rcv->ready_set, nullptr, nullptr,
                       seconds == VELIPC_WAIT_FOREVER ? nullptr : &left);
        if (n > 0) {
            if (rcv->listen_fd >= 0 && FD_ISSET(rcv->listen_fd, &rcv->ready_set))
                return receiver_accept(rcv);
            return VELIPC_READY;
        }
        if (n == 0) {
            FD_ZERO(&rcv->ready_set);
            return VELIPC_TIMEOUT;
        }
        if (errno != EINTR) {
            FD_ZERO(&rcv->ready_set);
            return VELIPC_ERR_IO;
        }
        if (seconds == VELIPC_WAIT_FOREVER) continue;
        timeval now;
        gettimeofday(&now, nullptr);
        long es = now.tv_sec - start.tv_sec;
        long eu = now.tv_usec - start.tv_usec;
        if (eu < 0) {
            eu += 1000000;
            es -= 1;
        }
        if (es > seconds || (es == seconds && eu >= microseconds)) {
            FD_ZERO(&rcv->ready_set);
            return VELIPC_TIMEOUT;
        }
        long rs = seconds - es;
        long ru = microseconds - eu;
        if (ru < 0) {
            ru += 1000000;
            rs -= 1;
        }
        left.tv_sec = rs;
        left.tv_usec = ru;
    }
    FD_ZERO(&rcv->ready_set);
    return VELIPC_TIMEOUT;
}

VELIPC_API int32_t velipc_receiver_get_data(velipc_receiver *rcv, velipc_msg *msg,
                                            int32_t index) {
    if (!rcv || !msg || index < 0 || index >= VELIPC_MAX_CHANNELS) return VELIPC_ERR_ARG;
    if (rcv->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    int fd = rcv->channels[index];
    if (fd <= 0 || !FD_ISSET(fd, &rcv->ready_set)) return VELIPC_TIMEOUT;
    int32_t rc = ipc_read_msg(fd, msg);
    if (rc != VELIPC_OK) {
        receiver_drop(rcv, index);
        return rc;
    }
    // Read once per readiness: a second call before the next wait finds
    // nothing ready instead of failing the read and dropping the client.
    FD_CLR(fd, &rcv->ready_set);
    rcv->current = index;
    rcv->last_pid = msg->pid;
    rcv->last_tid = msg->tid;
    ipc_call_hook(ipc_hook_get_data, msg);
    return VELIPC_OK;
}

VELIPC_API int32_t velipc_receiver_reply(velipc_receiver *rcv, velipc_msg *msg, int32_t index) {
    if (!rcv || !msg || index >= VELIPC_MAX_CHANNELS ||
        (index < 0 && index != VELIPC_CURRENT_CHANNEL))
        return VELIPC_ERR_ARG;
    if (rcv->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    if (index == VELIPC_CURRENT_CHANNEL) {
        if (rcv->current < 0 || rcv->current >= VELIPC_MAX_CHANNELS) return VELIPC_ERR_NO_CHANNEL;
        index = rcv->current;
    } else {
        rcv->current = index;
    }
    int fd = rcv->channels[index];
    if (fd <= 0) return VELIPC_ERR_NO_CHANNEL;
    msg->pid = static_cast<int32_t>(getpid());
    msg->tid = ipc_gettid();
    ipc_call_hook(ipc_hook_reply, msg);
    if (ipc_write_msg(fd, msg) != VELIPC_OK) {
        receiver_drop(rcv, index);
        return VELIPC_ERR_IO;
    }
    return VELIPC_OK;
}

VELIPC_API int32_t velipc_receiver_close_channel(velipc_receiver *rcv, int32_t index) {
    if (!rcv || index < 0 || index >= VELIPC_MAX_CHANNELS) return VELIPC_ERR_ARG;
    if (rcv->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    receiver_drop(rcv, index);
    return VELIPC_OK;
}

VELIPC_API int32_t velipc_receiver_close(velipc_receiver *rcv) {
    if (!rcv) return VELIPC_ERR_ARG;
    if (rcv->state == VELIPC_NOT_OPEN) return VELIPC_NOT_OPEN;
    for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) receiver_drop(rcv, i);
    if (rcv->listen_fd >= 0) close(rcv->listen_fd);
    FD_ZERO(&rcv->ready_set);
    rcv->listen_fd = -1;
    rcv->current = -1;
    rcv->max_fd = 0;
    rcv->state = VELIPC_NOT_OPEN;
    return VELIPC_OK;
}

}  // extern "C"
