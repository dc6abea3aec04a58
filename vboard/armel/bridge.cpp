// The native half of the board's armel emulation layer. The interposer in
// an emulated program connects once per bridged ioctl, sends the request
// and its descriptor; the bridge performs the request on that same open
// file (so the i2c-dev slave address chosen through it stays with it, as in
// the kernel) and answers with the results the caller copies back.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "armel.h"
#include "board.h"

#ifndef VBOARD_QEMU_ARM
// Holds two cooperating parts. armel_command decides how a program is started, putting the
// emulator and the preloaded interposer in front of ARM executables only. armel_bridge_start opens
// the socket and hands it to a detached thread, where accept_loop passes each connection to serve,
// which reads one request, has armel_bridge_perform carry it out and sends one answer. Connections
// are handled strictly one after another, so the time limit in wait_readable also bounds how long
// a silent caller can hold up the rest.
#define VBOARD_QEMU_ARM ""
#endif
#ifndef VBOARD_ARMEL_SYSROOT
#define VBOARD_ARMEL_SYSROOT "/usr/arm-linux-gnueabi"
#endif
#ifndef VBOARD_ARMEL_PRELOAD
#define VBOARD_ARMEL_PRELOAD ""
#endif

// Requests are compared by the bridge's numbers but performed by the kernel's, so the build stops
// if the two ever differ.
static_assert(VB_BRIDGE_I2C_SLAVE_FORCE == I2C_SLAVE_FORCE && VB_BRIDGE_I2C_FUNCS == I2C_FUNCS &&
              VB_BRIDGE_I2C_SMBUS == I2C_SMBUS && VB_BRIDGE_SIOCETHTOOL == SIOCETHTOOL);
// The structures are copied through buffers of VB_BRIDGE_DATA_MAX bytes, so they have to fit.
static_assert(sizeof(i2c_smbus_data) <= VB_BRIDGE_DATA_MAX && sizeof(ethtool_cmd) <= VB_BRIDGE_DATA_MAX);

namespace vb {
namespace {

void note(const std::string &text) { log_add(-2, "armel bridge: " + text); }

// Waits for `fd` to become readable, at most the bridge's limit.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    // A signal restarts the wait with the full limit. A caller that hangs up also counts as
    // readable; recvmsg then returns 0 and serve refuses the request as malformed.
    do n = poll(&p, 1, VB_BRIDGE_WAIT_MS);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

void serve(int conn) {
    if (!wait_readable(conn)) {
        note("a caller sent no request within 5 s");
        return;
    }
    vb_bridge_request rq{};
    iovec iov{&rq, sizeof rq};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    // The received descriptor gets close-on-exec, so programs the board starts meanwhile do not
    // inherit it.
    ssize_t n = recvmsg(conn, &mh, MSG_CMSG_CLOEXEC);
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    vb_bridge_answer an{};
    // The socket keeps message boundaries, so a request arrives whole or not at all. An overlong
    // one is cut to exactly sizeof rq, and only MSG_TRUNC gives it away.
    if (n != ssize_t(sizeof rq) || fd < 0 || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        note("malformed request refused");
        an.result = -1;
        an.error = EINVAL;
    } else {
        armel_bridge_perform(fd, rq, &an);
    }
    // This is the bridge's own duplicate; the caller's descriptor stays open.
    if (fd >= 0) close(fd);
    (void)!send(conn, &an, sizeof an, MSG_NOSIGNAL);
}

void accept_loop(int listen_fd) {
    for (;;) {
        int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Both errors concern one attempt, not the listening socket, so the loop carries on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            note(std::string("accept: ") + strerror(errno));
            return;
        }
        serve(conn);
        close(conn);
    }
}

}  // namespace

void armel_bridge_perform(int fd, const vb_bridge_request &rq, vb_bridge_answer *an) {
    *an = vb_bridge_answer{};
    int rc = -1;
    // Preset so that a branch making no ioctl call ends as a refusal with EINVAL. errno is read
    // only at the end, so nothing placed after an ioctl may change it.
    errno = EINVAL;
    if (rq.data_len > VB_BRIDGE_DATA_MAX) {
        // refused below with EINVAL
    } else if (rq.request == VB_BRIDGE_I2C_SLAVE_FORCE) {
        rc = ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(rq.arg));
    } else if (rq.request == VB_BRIDGE_I2C_FUNCS) {
        // The kernel writes an unsigned long, whose size differs between a 64-bit host and the
        // 32-bit caller, so it goes into a local first.
        unsigned long funcs = 0;
        rc = ioctl(fd, I2C_FUNCS, &funcs);
        an->funcs = funcs;
    } else if (rq.request == VB_BRIDGE_I2C_SMBUS && rq.data_len <= sizeof(i2c_smbus_data)) {
        // A pointer means nothing in another process, so the argument block is rebuilt around this
        // local copy. Bytes beyond data_len stay zero, and the whole union goes back for reads and
        // writes alike.
        i2c_smbus_data data{};
        memcpy(&data, rq.data, rq.data_len);
        i2c_smbus_ioctl_data args{rq.read_write, rq.command, rq.size, &data};
        rc = ioctl(fd, I2C_SMBUS, &args);
        memcpy(an->data, &data, sizeof data);
        an->data_len = sizeof data;
    } else if (rq.request == VB_BRIDGE_SIOCETHTOOL && rq.data_len >= sizeof(uint32_t)) {
        // Only the link queries: a settings change never rides the bridge.
        uint32_t cmd;
        memcpy(&cmd, rq.data, sizeof cmd);
        // The size depends on the command: a GSET must bring a whole ethtool_cmd and a GLINK an
        // ethtool_value. Any other command, ETHTOOL_SSET for one, gets 0 and is refused.
        size_t need = cmd == ETHTOOL_GSET ? sizeof(ethtool_cmd) : cmd == ETHTOOL_GLINK ? sizeof(ethtool_value) : 0;
        if (need && rq.data_len == need) {
            alignas(8) uint8_t buf[VB_BRIDGE_DATA_MAX] = {};
            memcpy(buf, rq.data, need);
            ifreq ifr{};
            memcpy(ifr.ifr_name, rq.ifname, sizeof ifr.ifr_name);
            ifr.ifr_name[IFNAMSIZ - 1] = 0;
            ifr.ifr_data = reinterpret_cast<char *>(buf);
            rc = ioctl(fd, SIOCETHTOOL, &ifr);
            memcpy(an->data, buf, need);
            an->data_len = uint16_t(need);
        }
    }
    an->result = rc;
    an->error = rc < 0 ? errno : 0;
}

bool armel_bridge_start(std::string *err) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The leading zero byte puts the name in the abstract namespace, which belongs to the network
    // namespace and leaves no file behind. The length must count exactly that byte and the name,
    // because further zeros would be part of the name.
    memcpy(addr.sun_path + 1, VB_BRIDGE_NAME, sizeof VB_BRIDGE_NAME - 1);
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof VB_BRIDGE_NAME - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 16) != 0) {
        *err = std::string("armel ioctl bridge: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // The thread owns the listening descriptor from here on.
    std::thread(accept_loop, fd).detach();
    return true;
}

// A file that cannot be opened or is shorter than 20 bytes counts as not armel, so armel_command
// leaves it to run natively.
bool armel_is_armel(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[20] = {};
    bool ok = read(fd, h, sizeof h) == ssize_t(sizeof h);
    close(fd);
    // ELF magic, 32-bit class, little-endian, e_machine EM_ARM (40).
    return ok && memcmp(h, "\x7f" "ELF", 4) == 0 && h[4] == 1 && h[5] == 1 && h[18] == 40 && h[19] == 0;
}

// The path found is used to inspect the file and, for an armel program, as the emulator's
// argument; a native command keeps its args untouched. LD_PRELOAD is set with -E so that it
// reaches the emulated program and not the native emulator. An empty args also returns empty, but
// leaves err alone.
std::vector<std::string> armel_command(const std::vector<std::string> &args, std::string *err) {
    if (args.empty()) return args;
    std::string path = args[0];
    if (path.find('/') == std::string::npos) {
        // Found as execvp would find it on the board's PATH.
        for (const char *dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            std::string p = std::string(dir) + "/" + path;
            if (access(p.c_str(), X_OK) == 0) {
                path = p;
                break;
            }
        }
    }
    if (!armel_is_armel(path)) return args;
    if (!*VBOARD_QEMU_ARM || !*VBOARD_ARMEL_PRELOAD) {
        *err = "an armel program needs qemu-arm and the board's armel interposer; neither was found when the board was built";
        return {};
    }
    // -cpu arm926: the device's ARMv5TE core, not qemu's default ARMv7 one.
    std::vector<std::string> out = {VBOARD_QEMU_ARM, "-cpu", "arm926", "-L", VBOARD_ARMEL_SYSROOT,
                                    "-E", std::string("LD_PRELOAD=") + VBOARD_ARMEL_PRELOAD, path};
    // args[0] is left out because path already stands in its place.
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
}

}  // namespace vb
