// Ready-made client calls for the platform's services (cfg, as, orb,
// cmdproxy, command executors), each one exchange over the sender.
#include "velipc_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int32_t IPC_NOTIFY_AS = 0x1001;
constexpr int32_t IPC_NOTIFY_ORB = 0x1005;
constexpr size_t IPC_SHELL_CMD_MAX = 1024;  // command text with its NUL
constexpr size_t IPC_SHELL_TID_AT = 1024;   // tid text in data
constexpr size_t IPC_SHELL_TID_MAX = 32;

struct notify_target {
    int32_t selector;
    int32_t msg_type;
    const char *endpoint;
};
constexpr notify_target notify_targets[] = {
    {IPC_NOTIFY_AS, VELIPC_NOTIFY_AS, VELIPC_EP_AS},
    {IPC_NOTIFY_ORB, VELIPC_NOTIFY_ORB, VELIPC_EP_ORB},
};

// A cleared message with one spare zero byte after it, so that text a
// service left in data without a terminator still ends inside our buffer.
velipc_msg *msg_alloc() {
    void *p = std::calloc(1, sizeof(velipc_msg) + 1);
    return static_cast<velipc_msg *>(p);
}

bool data_len_ok(const void *data, int32_t len) {
    return len >= 0 && len <= VELIPC_DATA_MAX && (data || len == 0);
}

int32_t refusal(const velipc_msg *reply) {
    return (reply->flags & VELIPC_FLAG_ERROR) ? VELIPC_FAILED : VELIPC_OK;
}

int32_t ipc_cfg_call(velipc_sender *handle, int32_t type, int32_t id, int32_t item, void *buf,
                     int32_t len, const char *endpoint) {
    if (len < 1 || len > VELIPC_DATA_MAX) {
        syslog(LOG_USER | LOG_DEBUG, "bad cfg data size %d", len);
        return VELIPC_ERR_ARG;
    }
    if (!buf) return VELIPC_ERR_ARG;
    velipc_msg *msg = msg_alloc();
    if (!msg) return VELIPC_FAILED;
    msg->sender_id = id;
    msg->param = item;
    msg->msg_type = type;
    msg->data_len = len;
    std::memcpy(msg->data, buf, static_cast<size_t>(len));
    int32_t rc = velipc_send_and_get_msg(handle, msg, msg, endpoint);
    if (rc == VELIPC_OK) rc = refusal(msg);
    if (rc == VELIPC_OK && type == VELIPC_CFG_GET && msg->data_len > 0) {
        int32_t n = msg->data_len < len ? msg->data_len : len;
        std::memcpy(buf, msg->data, static_cast<size_t>(n));
    }
    std::free(msg);
    return rc;
}

int32_t ipc_notify(velipc_sender *handle, int32_t selector, int32_t code, const void *data,
                   int32_t len) {
    const notify_target *target = nullptr;
    for (const notify_target &t : notify_targets)
        if (t.selector == selector) target = &t;
    if (!target || !data_len_ok(data, len)) return VELIPC_ERR_ARG;
    velipc_msg *msg = msg_alloc();
    if (!msg) return VELIPC_FAILED;
    msg->sender_id = velipc_sender_id_get();
    msg->flags = 0;
    msg->msg_type = target->msg_type;
    msg->param = code;
    msg->data_len = len;
    if (len > 0) std::memcpy(msg->data, data, static_cast<size_t>(len));
    int32_t rc = velipc_send_and_get_msg(handle, msg, msg, target->endpoint);
    if (rc == VELIPC_OK) rc = refusal(msg);
    std::free(msg);
    return rc;
}

// The start execute-command and trigger share: a message, a connection of
// its own to the caller's endpoint, and the request built. Null, with
// nothing left allocated or open, when either cannot be had.
velipc_msg *exec_open(velipc_sender *h, const char *endpoint, int32_t code, const void *data,
                      int32_t len) {
    velipc_msg *msg = msg_alloc();
    if (!msg) return nullptr;
    if (velipc_sender_init_domain(h, endpoint) != VELIPC_OK) {
        std::free(msg);
        return nullptr;
    }
    std::memset(msg, 0, sizeof *msg);
    msg->msg_type = VELIPC_EXEC_CMD;
    msg->sender_id = velipc_sender_id_get();
    msg->flags = 0;
    msg->param = code;
    msg->data_len = len;
    if (data && len > 0) std::memcpy(msg->data, data, static_cast<size_t>(len));
    return msg;
}

// Who may own a file that a reply names. A service on the same device can
// name any path at all, so the library acts only on a plain file (not a
// link, not a second name of some other file) that the service itself
// owns, or, for a name the caller chose, the caller.
struct FileOwners {
    bool peer_known;
    uid_t peer;
    bool caller_too;
};

FileOwners peer_owners(const velipc_sender *h, bool caller_too) {
    FileOwners o{false, 0, caller_too};
    o.peer_known = h->fd >= 0 && ipc_peer_uid(h->fd, &o.peer);
    return o;
}

bool owned_as_allowed(const struct stat &st, const FileOwners &o) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    return (o.peer_known && st.st_uid == o.peer) || (o.caller_too && st.st_uid == geteuid());
}

enum class FileCheck { Missing, Refused, Done };

// Removes a named file if it is one we may act on. Nothing follows a link:
// lstat sees the link itself, and unlink removes a name, never its target.
FileCheck remove_named_file(const char *path, const FileOwners &o) {
    struct stat st;
    if (lstat(path, &st) != 0) return FileCheck::Missing;
    if (!owned_as_allowed(st, o)) return FileCheck::Refused;
    unlink(path);
    return FileCheck::Done;
}

// Reads a whole file into a NUL-terminated buffer of its size plus one. The
// checks are made on the open descriptor (O_NOFOLLOW, and O_NONBLOCK so
// that a FIFO planted at the name cannot hold the caller), so the file read
// is the file checked.
FileCheck read_result_file(const char *path, const FileOwners &o, char **buf_out, int32_t *size_out) {
    *buf_out = nullptr;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileCheck::Missing : FileCheck::Refused;
    struct stat st;
    if (fstat(fd, &st) != 0 || !owned_as_allowed(st, o)) {
        close(fd);
        return FileCheck::Refused;
    }
    int32_t size = static_cast<int32_t>(st.st_size);
    char *buf = nullptr;
    if (size >= 0 && static_cast<off_t>(size) == st.st_size)
        buf = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    size_t got = 0;
    while (buf && got < static_cast<size_t>(size)) {
        ssize_t n = read(fd, buf + got, static_cast<size_t>(size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (buf && got == static_cast<size_t>(size)) {
        buf[size] = '\0';
        *buf_out = buf;
        *size_out = size;
    } else {
        std::free(buf);
    }
    return FileCheck::Done;
}

}  // namespace

extern "C" {

VELIPC_API int32_t velipc_get_cfg(velipc_sender *handle, int32_t id, int32_t item, void *buf,
                                  int32_t len) {
    return ipc_cfg_call(handle, VELIPC_CFG_GET, id, item, buf, len, VELIPC_EP_CFG);
}

VELIPC_API int32_t velipc_set_cfg(velipc_sender *handle, int32_t id, int32_t item,
                                  const void *buf, int32_t len) {
    // Only a read writes into the buffer.
    return ipc_cfg_call(handle, VELIPC_CFG_SET, id, item, const_cast<void *>(buf), len,
                        VELIPC_EP_CFG);
}

VELIPC_API int32_t velipc_delete_cfg(velipc_sender *handle, int32_t id, int32_t item,
                                     const void *buf, int32_t len, const char *endpoint) {
    return ipc_cfg_call(handle, VELIPC_CFG_DELETE, id, item, const_cast<void *>(buf), len,
                        endpoint);
}

VELIPC_API int32_t velipc_notify_as(velipc_sender *handle, int32_t code, const void *data,
                                    int32_t len) {
    return ipc_notify(handle, IPC_NOTIFY_AS, code, data, len);
}

VELIPC_API int32_t velipc_notify_orb(velipc_sender *handle, int32_t code, const void *data,
                                     int32_t len) {
    return ipc_notify(handle, IPC_NOTIFY_ORB, code, data, len);
}

VELIPC_API int32_t velipc_proxy_shell_cmd(const char *cmd, char *path_buf) {
    if (!cmd) return -2;
    velipc_msg *msg = msg_alloc();
    if (!msg) return -3;
    velipc_sender h;
    if (velipc_sender_init_domain(&h, VELIPC_EP_CMDPROXY) != VELIPC_OK) {
        std::free(msg);
        return -1;
    }
    msg->msg_type = VELIPC_SHELL_CMD;
    size_t clen = strnlen(cmd, IPC_SHELL_CMD_MAX - 1);
    std::memcpy(msg->data, cmd, clen);
    std::snprintf(reinterpret_cast<char *>(msg->data) + IPC_SHELL_TID_AT, IPC_SHELL_TID_MAX, "%d",
                  ipc_gettid());
    int32_t result = -1;
    // The proxy's user, asked while the connection stands: the file it
    // names is removed only if it is the proxy's own.
    const FileOwners owners = peer_owners(&h, false);
    if (velipc_sender_send(&h, msg) == VELIPC_OK &&
        velipc_sender_wait(&h, VELIPC_WAIT_FOREVER) == VELIPC_READY &&
        velipc_sender_receive(&h, msg) == VELIPC_OK &&
        (msg->flags & (VELIPC_FLAG_DONE | VELIPC_FLAG_ERROR)) == VELIPC_FLAG_DONE) {
        std::memcpy(&result, msg->data, sizeof result);
        // The path after the result word ends inside the buffer at the
        // latest at the spare zero byte.
        const char *path = reinterpret_cast<const char *>(msg->data) + sizeof(int32_t);
        if (path_buf) {
            size_t plen = strnlen(path, VELIPC_FILE_PATH_MAX - 1);
            std::memcpy(path_buf, path, plen);
            path_buf[plen] = '\0';
        } else if (path[0] != '\0' && remove_named_file(path, owners) == FileCheck::Refused) {
            result = -1;  // kept: not the proxy's plain file
        }
    }
    velipc_sender_close(&h);
    std::free(msg);
    return result;
}

VELIPC_API int32_t velipc_lock_orb_ser_port_access(velipc_sender *handle, int32_t lock,
                                                   int32_t id, const char *text) {
    if (!text) return VELIPC_ERR_ARG;
    velipc_msg *msg = msg_alloc();
    if (!msg) return VELIPC_FAILED;
    msg->aux = lock;
    msg->msg_type = VELIPC_SER_PORT_LOCK;
    msg->sender_id = id;
    size_t tlen = strnlen(text, VELIPC_DATA_MAX - 1);
    std::memcpy(msg->data, text, tlen);
    msg->data_len = static_cast<int32_t>(tlen + 1);
    int32_t rc = velipc_send_and_get_msg(handle, msg, msg, VELIPC_EP_ORB);
    if (rc == VELIPC_OK) rc = refusal(msg);
    std::free(msg);
    return rc;
}

VELIPC_API int32_t velipc_unlock_orb_ser_port_access(velipc_sender *handle, uint32_t value,
                                                     int32_t id) {
    velipc_msg *msg = msg_alloc();
    if (!msg) return VELIPC_FAILED;
    msg->sender_id = id;
    msg->msg_type = VELIPC_SER_PORT_UNLOCK;
    int n = std::snprintf(reinterpret_cast<char *>(msg->data), VELIPC_DATA_MAX, "%u", value);
    msg->data_len = n + 1;
    velipc_sender own;
    velipc_sender *h = handle;
    int32_t rc = VELIPC_OK;
    if (!h) {
        rc = velipc_sender_init_domain(&own, VELIPC_EP_ORB);
        h = &own;
    }
    if (rc == VELIPC_OK) {
        rc = velipc_send_and_get_msg(h, msg, msg, VELIPC_EP_ORB);
        if (rc == VELIPC_OK) rc = refusal(msg);
        if (h == &own) velipc_sender_close(&own);
    }
    std::free(msg);
    return rc;
}

VELIPC_API int32_t velipc_execute_command(int32_t code, const char *endpoint, const void *data,
                                          int32_t len, char **out, int32_t *out_len,
                                          velipc_exec_callback callback, void *user) {
    if (out && out_len) *out_len = 0;
    // A caller that frees *out after a failure must not free garbage.
    if (out) *out = nullptr;
    if (len < 0 || len > VELIPC_DATA_MAX) return VELIPC_ERR_ARG;
    velipc_sender h;
    velipc_msg *msg = exec_open(&h, endpoint, code, data, len);
    if (!msg) return -1;
    char result_file[VELIPC_FILE_PATH_MAX] = "";
    if (out) {
        std::snprintf(result_file, sizeof result_file, "/tmp/cmd_ipc_%10d_%05d_%05d",
                      static_cast<int>(time(nullptr)), static_cast<int>(getpid()), ipc_gettid());
        std::memcpy(msg->file_path, result_file, sizeof result_file);
    }
    if (velipc_sender_send(&h, msg) != VELIPC_OK) {
        velipc_sender_close(&h);
        std::free(msg);
        return -1;
    }
    bool received = false;
    // The result file is written by the service, under a name we chose.
    const FileOwners owners = peer_owners(&h, true);
    int32_t rc = velipc_sender_wait(&h, VELIPC_WAIT_FOREVER);
    if (rc == VELIPC_READY) {
        rc = velipc_sender_receive(&h, msg);
        if (rc == VELIPC_OK) {
            received = true;
            rc = refusal(msg);
        }
    }
    velipc_sender_close(&h);
    if (received && callback && msg->data[0] != 0)
        callback(reinterpret_cast<const char *>(msg->data), user);
    if (out && rc == VELIPC_OK) {
        FileCheck check = FileCheck::Done;
        if (out_len) {
            int32_t size = 0;
            char *buf = nullptr;
            check = read_result_file(result_file, owners, &buf, &size);
            if (buf) {
                *out = buf;
                *out_len = size;
            }
        }
        if (check != FileCheck::Refused) check = remove_named_file(result_file, owners);
        if (check == FileCheck::Refused) {
            // Not read, not removed: someone else's file, or a link, at our name.
            std::free(*out);
            *out = nullptr;
            if (out_len) *out_len = 0;
            rc = VELIPC_ERR_UNSAFE;
        }
    }
    std::free(msg);
    return rc;
}

VELIPC_API int32_t velipc_send_trigger(int32_t code, const char *endpoint, const void *data,
                                       int32_t len) {
    if (!endpoint || len < 0 || len > VELIPC_DATA_MAX) return -1;
    velipc_sender h;
    velipc_msg *msg = exec_open(&h, endpoint, code, data, len);
    if (!msg) return -1;
    int32_t rc = velipc_sender_send(&h, msg) == VELIPC_OK ? 0 : -1;
    velipc_sender_close(&h);
    std::free(msg);
    return rc;
}

}  // extern "C"
