/* The virtual board's emulation layer for an armel program under qemu-arm,
 * preloaded only on the board (never installed). It leaves the program
 * untouched and covers two gaps of the emulator:
 *  - qemu-arm 7.2 answers ENOSYS to I2C_FUNCS, I2C_SLAVE_FORCE, I2C_SMBUS
 *    and SIOCETHTOOL: those four requests go, with the descriptor itself,
 *    to the board's native bridge, which performs them on the same open
 *    file and answers; every other request goes to the C library as usual;
 *  - qemu-arm can neither create a timer on nor deliver the last real-time
 *    signals: the C library's SIGRTMAX query answers the highest signal the
 *    emulator carries.
 * Everything on the ioctl path is a plain system call with no shared state:
 * the program may call ioctl from a signal handler. */
#define _GNU_SOURCE
/* It defines ioctl and __ioctl_time64 itself: with 64-bit time the headers
 * would rename the one to the other. Its own clock reading is monotonic. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/i2c.h>
#include <linux/i2c-dev.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "bridge_proto.h"

#define EXPORT __attribute__((visibility("default")))

_Static_assert(VB_BRIDGE_I2C_SLAVE_FORCE == I2C_SLAVE_FORCE && VB_BRIDGE_I2C_FUNCS == I2C_FUNCS &&
                   VB_BRIDGE_I2C_SMBUS == I2C_SMBUS && VB_BRIDGE_SIOCETHTOOL == SIOCETHTOOL,
               "bridged request numbers");
_Static_assert(sizeof(union i2c_smbus_data) <= VB_BRIDGE_DATA_MAX &&
                   sizeof(struct ethtool_cmd) <= VB_BRIDGE_DATA_MAX, "bridged payloads");

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*sigrt_fn)(void);

static ioctl_fn real_ioctl, real_ioctl_time64;
static int rtmax = -1;

static void say(const char *text) {
    (void)!write(2, text, strlen(text));
}

/* The highest real-time signal a timer can be created on. */
static int probe_rtmax(void) {
    sigrt_fn libc_rtmax = (sigrt_fn)dlsym(RTLD_NEXT, "__libc_current_sigrtmax");
    int top = libc_rtmax ? libc_rtmax() : SIGRTMIN;
    for (int sig = top; sig > SIGRTMIN; --sig) {
        struct sigevent ev;
        memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = sig;
        timer_t t;
        if (timer_create(CLOCK_MONOTONIC, &ev, &t) == 0) {
            timer_delete(t);
            return sig;
        }
    }
    return top;
}

__attribute__((constructor)) static void setup(void) {
    real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    real_ioctl_time64 = (ioctl_fn)dlsym(RTLD_NEXT, "__ioctl_time64");
    rtmax = probe_rtmax();
    /* Commands the program starts (a shell, a native tool) must not try to
     * preload an armel library. */
    unsetenv("LD_PRELOAD");
}

EXPORT int __libc_current_sigrtmax(void) {
    return rtmax;
}

/* Bytes of union i2c_smbus_data the kernel copies for a transaction size,
 * as i2c-dev does; 0 when it uses none. */
static size_t smbus_data_len(uint32_t size) {
    switch (size) {
    case I2C_SMBUS_QUICK: return 0;
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA: return 1;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: return 2;
    default: return sizeof(union i2c_smbus_data);
    }
}

/* One exchange with the bridge; -1 with errno set when it fails. */
static int exchange(int fd, const struct vb_bridge_request *rq, struct vb_bridge_answer *an) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, VB_BRIDGE_NAME, sizeof VB_BRIDGE_NAME - 1);
    socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + sizeof VB_BRIDGE_NAME - 1);
    int err = 0;
    if (connect(s, (struct sockaddr *)&addr, alen) != 0) {
        err = errno;
        say("vboard-armel: no ioctl bridge on this board\n");
        goto out;
    }
    struct iovec iov = {(void *)rq, sizeof *rq};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl.buf;
    mh.msg_controllen = sizeof ctl.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(s, &mh, MSG_NOSIGNAL) != (ssize_t)sizeof *rq) {
        err = errno ? errno : EIO;
        goto out;
    }
    /* The answer's limit counts whole waits: a signal (the program's timers
     * raise them often) restarts the wait with what is left. */
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= VB_BRIDGE_WAIT_MS) {
            err = ETIMEDOUT;
            say("vboard-armel: the ioctl bridge gave no answer within 5 s\n");
            goto out;
        }
        struct pollfd p = {s, POLLIN, 0};
        int n = poll(&p, 1, (int)(VB_BRIDGE_WAIT_MS - spent));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            err = errno;
            goto out;
        }
    }
    ssize_t got;
    do got = recv(s, an, sizeof *an, 0);
    while (got < 0 && errno == EINTR);
    if (got != (ssize_t)sizeof *an || an->data_len > VB_BRIDGE_DATA_MAX) {
        err = got < 0 ? errno : EIO;
        say("vboard-armel: the ioctl bridge answered nothing usable\n");
    }
out:
    close(s);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

/* 1 when the request was bridged (*rc holds the result), 0 when the C
 * library should have it. */
static int bridged(int fd, unsigned long request, void *arg, int *rc) {
    struct vb_bridge_request rq;
    memset(&rq, 0, sizeof rq);
    rq.request = (uint32_t)request;
    void *out = NULL;
    size_t out_len = 0;
    switch (request) {
    case I2C_SLAVE_FORCE:
        rq.arg = (uint32_t)(uintptr_t)arg;
        break;
    case I2C_FUNCS:
        break;
    case I2C_SMBUS: {
        struct i2c_smbus_ioctl_data *d = arg;
        if (!d) {
            errno = EFAULT;
            *rc = -1;
            return 1;
        }
        rq.read_write = d->read_write;
        rq.command = d->command;
        rq.size = d->size;
        size_t len = smbus_data_len(d->size);
        int uses_data = !(d->size == I2C_SMBUS_QUICK ||
                          (d->size == I2C_SMBUS_BYTE && d->read_write == I2C_SMBUS_WRITE));
        int sends = d->read_write == I2C_SMBUS_WRITE || d->size == I2C_SMBUS_PROC_CALL ||
                    d->size == I2C_SMBUS_BLOCK_PROC_CALL || d->size == I2C_SMBUS_I2C_BLOCK_DATA;
        if (uses_data && !d->data) {
            errno = EFAULT;
            *rc = -1;
            return 1;
        }
        if (uses_data && sends) {
            memcpy(rq.data, d->data, len);
            rq.data_len = (uint16_t)len;
        }
        if (uses_data && (d->read_write == I2C_SMBUS_READ || d->size == I2C_SMBUS_PROC_CALL ||
                          d->size == I2C_SMBUS_BLOCK_PROC_CALL)) {
            out = d->data;
            out_len = len;
        }
        break;
    }
    case SIOCETHTOOL: {
        struct ifreq *ifr = arg;
        uint32_t cmd;
        if (!ifr || !ifr->ifr_data) return 0;
        memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        /* Only the link queries the daemon makes; the emulator answers the
         * rest as it always did. */
        size_t len = cmd == ETHTOOL_GSET ? sizeof(struct ethtool_cmd)
                   : cmd == ETHTOOL_GLINK ? sizeof(struct ethtool_value) : 0;
        if (!len) return 0;
        memcpy(rq.ifname, ifr->ifr_name, sizeof rq.ifname);
        memcpy(rq.data, ifr->ifr_data, len);
        rq.data_len = (uint16_t)len;
        out = ifr->ifr_data;
        out_len = len;
        break;
    }
    default:
        return 0;
    }
    struct vb_bridge_answer an;
    memset(&an, 0, sizeof an);
    if (exchange(fd, &rq, &an) != 0) {
        *rc = -1;
        return 1;
    }
    if (an.result < 0) {
        errno = an.error;
        *rc = -1;
        return 1;
    }
    if (request == I2C_FUNCS) *(unsigned long *)arg = (unsigned long)an.funcs;
    if (out && an.data_len >= out_len) memcpy(out, an.data, out_len);
    *rc = an.result;
    return 1;
}

static int forward(ioctl_fn fn, int fd, unsigned long request, void *arg) {
    if (!fn) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, request, arg);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int rc;
    if (bridged(fd, request, arg, &rc)) return rc;
    return forward(real_ioctl, fd, request, arg);
}

/* What a program built with 64-bit time calls in place of ioctl. */
EXPORT int __ioctl_time64(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int rc;
    if (bridged(fd, request, arg, &rc)) return rc;
    return forward(real_ioctl_time64 ? real_ioctl_time64 : real_ioctl, fd, request, arg);
}
