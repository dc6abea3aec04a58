/* velipc: the platform's local message protocol.
 *
 * One fixed-size record (velipc_msg) travels raw over UNIX-domain or loopback
 * TCP stream sockets. A client (velipc_sender_*) connects, writes a request
 * and usually reads one reply on the same connection; a service
 * (velipc_receiver_*) listens, serves up to 50 connections from one thread
 * and answers on the connection that carried the request. The service calls
 * at the end are ready-made clients for the platform's services.
 *
 * Results: 0 (VELIPC_OK) or a small positive VELIPC_* code, unless an
 * operation states otherwise. Plain C; usable from C and C++. */
#ifndef VELIPC_H
#define VELIPC_H

#include <stdint.h>
#include <sys/select.h>

#if defined(VELIPC_BUILDING)
#define VELIPC_API __attribute__((visibility("default")))
#else
#define VELIPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the record and of the objects built around it. */
#define VELIPC_MSG_SIZE          24884 /* whole record on the wire */
#define VELIPC_HEADER_SIZE       308   /* bytes before data */
#define VELIPC_DATA_MAX          24576 /* 0x6000, size of data */
#define VELIPC_FILE_PATH_MAX     256   /* size of file_path, NUL included */
#define VELIPC_NAME_MAX          32    /* size of velipc_sender.name */
#define VELIPC_MAX_CHANNELS      50    /* connections one receiver holds */
#define VELIPC_LISTEN_BACKLOG    50
#define VELIPC_UNIX_PATH_MAX     107   /* longest usable UNIX endpoint path */
#define VELIPC_MAX_INTERRUPTS    32    /* select calls per wait */
#define VELIPC_REPLY_TIMEOUT     60    /* seconds velipc_send_and_get_msg waits */
#define VELIPC_DEFAULT_SENDER_ID 4096  /* 0x1000 */

/* Wait arguments. */
#define VELIPC_WAIT_FOREVER      (-1)  /* seconds: no time limit */
#define VELIPC_CURRENT_CHANNEL   (-2)  /* receiver reply: the channel last read */

/* Reply status bits (flags). */
#define VELIPC_FLAG_DONE         0x100u
#define VELIPC_FLAG_ERROR        0x400u

/* Message types (msg_type). */
#define VELIPC_CFG_GET           0x2001
#define VELIPC_CFG_SET           0x3001
#define VELIPC_CFG_DELETE        0x3002
#define VELIPC_NOTIFY_AS         0x4001
#define VELIPC_NOTIFY_ORB        0x4004
#define VELIPC_SHELL_CMD         0x5010
#define VELIPC_AS_QUERY          0x5012
#define VELIPC_SER_PORT_LOCK     0x5016
#define VELIPC_SER_PORT_UNLOCK   0x5017
#define VELIPC_EXEC_CMD          0x7000

/* Endpoint kinds (the socket families they use). */
#define VELIPC_KIND_UNIX         1
#define VELIPC_KIND_TCP          2

/* Well-known endpoints. */
#define VELIPC_DIR               "/tmp/ipc/"
#define VELIPC_EP_AS             "/tmp/ipc/as.ipc"
#define VELIPC_EP_ORB            "/tmp/ipc/orb.ipc"
#define VELIPC_EP_CFG            "/tmp/ipc/cfg.ipc"
#define VELIPC_EP_CMDPROXY       "/tmp/ipc/cmdproxy.ipc"

/* Result codes. */
#define VELIPC_OK                0
#define VELIPC_FAILED            1
#define VELIPC_TIMEOUT           2
#define VELIPC_READY             3
#define VELIPC_NOT_OPEN          4
#define VELIPC_ERR_HOST          5
#define VELIPC_ERR_SOCKET        6
#define VELIPC_ERR_BIND          8
#define VELIPC_ERR_SOCKOPT       9
#define VELIPC_ERR_CONNECT       10
#define VELIPC_ERR_LISTEN        11
/* Refused for safety, and nothing was removed or created: a receiver's
 * endpoint directory that another user controls (a link, someone else's,
 * or group- or world-writable without the sticky bit) or something other
 * than a socket at its endpoint path; or a result file named in a reply
 * that is not a plain file of the service or of the caller. */
#define VELIPC_ERR_UNSAFE        12
#define VELIPC_ERR_TOO_MANY      13
#define VELIPC_ERR_ACCEPT        14
#define VELIPC_ERR_NO_CHANNEL    15
#define VELIPC_ERR_IO            16
#define VELIPC_ERR_ARG           17
#define VELIPC_PEER_CLOSED       20

/* The record, written and read as raw bytes in host byte order.
 * Offsets: sender_id 0, pid 4, tid 8, msg_type 28, param 36, file_path 40,
 * aux 296, flags 300, data_len 304, data 308; 24884 bytes in all. */
typedef struct velipc_msg {
    int32_t  sender_id;
    int32_t  pid;
    int32_t  tid;
    uint8_t  reserved0[16];
    int32_t  msg_type;
    uint8_t  reserved1[4];
    int32_t  param;
    char     file_path[VELIPC_FILE_PATH_MAX];
    int32_t  aux;
    uint32_t flags;
    int32_t  data_len;
    uint8_t  data[VELIPC_DATA_MAX];
} velipc_msg;

/* Client handle, owned by the caller. */
typedef struct velipc_sender {
    int32_t fd;                   /* -1 when there is no connection */
    int32_t state;                /* 0 open, VELIPC_NOT_OPEN closed */
    char    name[VELIPC_NAME_MAX]; /* last component of the endpoint path */
} velipc_sender;

/* Service side, owned by the service. */
typedef struct velipc_receiver {
    int32_t channels[VELIPC_MAX_CHANNELS]; /* accepted connections; 0 = free */
    int32_t listen_fd;
    int32_t current;              /* channel last read or replied to; -1 none */
    int32_t state;                /* 0 listening, VELIPC_NOT_OPEN closed */
    int32_t max_fd;
    fd_set  ready_set;
    int32_t last_pid;
    int32_t last_tid;
} velipc_receiver;

/* Per-process message hooks; an empty slot is skipped. */
typedef void (*velipc_hook)(velipc_msg *msg);
typedef struct velipc_filter {
    velipc_hook on_send;     /* outgoing request, after stamping */
    velipc_hook on_get_data; /* incoming request, once complete */
    velipc_hook on_reply;    /* outgoing reply, after stamping */
    velipc_hook on_receive;  /* incoming reply, once complete */
} velipc_filter;

/* Callback of velipc_execute_command: the reply's data text and the user value. */
typedef void (*velipc_exec_callback)(const char *text, void *user);

/* Process state. */
VELIPC_API int32_t velipc_sender_id_set(int32_t id);
VELIPC_API int32_t velipc_sender_id_get(void);
VELIPC_API int32_t velipc_filter_register(const velipc_filter *filter); /* 0 or -1 */
VELIPC_API void    velipc_filter_unregister(void);

/* Sender. Set-up connects within VELIPC_REPLY_TIMEOUT seconds (else
 * VELIPC_TIMEOUT), even to a service whose listen backlog is full; the
 * one-shot exchanges count connect and reply against one such limit. */
VELIPC_API int32_t velipc_sender_init(velipc_sender *handle, int32_t port);
VELIPC_API int32_t velipc_sender_init_domain(velipc_sender *handle, const char *path);
VELIPC_API int32_t velipc_sender_send(velipc_sender *handle, const velipc_msg *msg);
VELIPC_API int32_t velipc_sender_wait(velipc_sender *handle, int32_t seconds);
VELIPC_API int32_t velipc_sender_receive(velipc_sender *handle, velipc_msg *msg);
VELIPC_API int32_t velipc_sender_close(velipc_sender *handle);
VELIPC_API int32_t velipc_send_msg(velipc_sender *handle, const velipc_msg *msg,
                                   const char *endpoint);
VELIPC_API int32_t velipc_send_and_get_msg(velipc_sender *handle, const velipc_msg *request,
                                           velipc_msg *reply, const char *endpoint);

/* Receiver. Set-up on a path refuses (VELIPC_ERR_UNSAFE) a directory that
 * another user controls and anything but a socket at the path itself. */
VELIPC_API int32_t velipc_receiver_init(velipc_receiver *rcv, int32_t port);
VELIPC_API int32_t velipc_receiver_init_domain(velipc_receiver *rcv, const char *path);
VELIPC_API int32_t velipc_receiver_wait(velipc_receiver *rcv, int32_t seconds,
                                        int32_t microseconds);
VELIPC_API int32_t velipc_receiver_get_data(velipc_receiver *rcv, velipc_msg *msg,
                                            int32_t index);
VELIPC_API int32_t velipc_receiver_reply(velipc_receiver *rcv, velipc_msg *msg, int32_t index);
VELIPC_API int32_t velipc_receiver_close_channel(velipc_receiver *rcv, int32_t index);
VELIPC_API int32_t velipc_receiver_close(velipc_receiver *rcv);

/* Service calls. A null handle opens a connection for the one exchange. */
VELIPC_API int32_t velipc_get_cfg(velipc_sender *handle, int32_t id, int32_t item,
                                  void *buf, int32_t len);
VELIPC_API int32_t velipc_set_cfg(velipc_sender *handle, int32_t id, int32_t item,
                                  const void *buf, int32_t len);
VELIPC_API int32_t velipc_delete_cfg(velipc_sender *handle, int32_t id, int32_t item,
                                     const void *buf, int32_t len, const char *endpoint);
VELIPC_API int32_t velipc_notify_as(velipc_sender *handle, int32_t code,
                                    const void *data, int32_t len);
VELIPC_API int32_t velipc_notify_orb(velipc_sender *handle, int32_t code,
                                     const void *data, int32_t len);
VELIPC_API int32_t velipc_proxy_shell_cmd(const char *cmd, char *path_buf);
VELIPC_API int32_t velipc_lock_orb_ser_port_access(velipc_sender *handle, int32_t lock,
                                                   int32_t id, const char *text);
VELIPC_API int32_t velipc_unlock_orb_ser_port_access(velipc_sender *handle, uint32_t value,
                                                     int32_t id);
VELIPC_API int32_t velipc_execute_command(int32_t code, const char *endpoint,
                                          const void *data, int32_t len,
                                          char **out, int32_t *out_len,
                                          velipc_exec_callback callback, void *user);
VELIPC_API int32_t velipc_send_trigger(int32_t code, const char *endpoint,
                                       const void *data, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
