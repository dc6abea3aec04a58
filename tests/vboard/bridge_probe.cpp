// Run inside the virtual board by vboard_bridge_test: a native program with
// the board's armel interposer linked in, so that its I2C and ethtool
// requests take the road an emulated armel program's take.
//   vboard_bridge_probe files   -> two opens of /dev/i2c-0, each with its own
//                                  address, read in turn: "ID 0xNNNN PORT 0xNN"
//   vboard_bridge_probe link    -> ETHTOOL_GSET on eth0: "SPEED N DUPLEX N"
//   vboard_bridge_probe silent  -> a caller that connects and sends nothing:
//                                  "closed after N s" once the bridge gives up
//   vboard_bridge_probe refused -> requests the bridge must not perform:
//                                  "set EINVAL unknown EINVAL"
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bridge_proto.h"

static int connect_bridge() {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, VB_BRIDGE_NAME, sizeof VB_BRIDGE_NAME - 1);
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof VB_BRIDGE_NAME);
    return connect(s, reinterpret_cast<sockaddr *>(&a), len) == 0 ? s : -1;
}

// One raw request with `fd` attached; the answer's errno name.
static const char *raw(int fd, const vb_bridge_request &rq) {
    int s = connect_bridge();
    if (s < 0) return "noconnect";
    iovec iov{const_cast<vb_bridge_request *>(&rq), sizeof rq};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    vb_bridge_answer an{};
    if (sendmsg(s, &mh, 0) != ssize_t(sizeof rq) || recv(s, &an, sizeof an, 0) != ssize_t(sizeof an)) return "io";
    close(s);
    return an.result == 0 ? "ok" : strerrorname_np(an.error);
}

static int word(int fd, int command) {
    i2c_smbus_data d{};
    i2c_smbus_ioctl_data a{I2C_SMBUS_READ, uint8_t(command), I2C_SMBUS_WORD_DATA, &d};
    return ioctl(fd, I2C_SMBUS, &a) == 0 ? d.word : -errno;
}

static int byte(int fd) {
    i2c_smbus_data d{};
    i2c_smbus_ioctl_data a{I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d};
    return ioctl(fd, I2C_SMBUS, &a) == 0 ? d.byte : -errno;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "files")) {
        int sensor = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
        int expander = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
        if (sensor < 0 || expander < 0 || ioctl(sensor, I2C_SLAVE_FORCE, 0x18) != 0 ||
            ioctl(expander, I2C_SLAVE_FORCE, 0x58) != 0) {
            printf("setup %s\n", strerrorname_np(errno));
            return 1;
        }
        // Manufacturer ID register of the sensor, then the expander's port.
        const int id = word(sensor, 0x06);
        const int port = byte(expander);
        printf("ID 0x%04x PORT 0x%02x\n", id, port);
        return 0;
    }
    if (!strcmp(mode, "link")) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ethtool_cmd ec{};
        ec.cmd = ETHTOOL_GSET;
        ifreq ifr{};
        strcpy(ifr.ifr_name, "eth0");
        ifr.ifr_data = reinterpret_cast<char *>(&ec);
        if (ioctl(s, SIOCETHTOOL, &ifr) != 0) {
            printf("err %s\n", strerrorname_np(errno));
            return 1;
        }
        printf("SPEED %u DUPLEX %u\n", ethtool_cmd_speed(&ec), unsigned(ec.duplex));
        return 0;
    }
    if (!strcmp(mode, "silent")) {
        int s = connect_bridge();
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        char b;
        ssize_t n = recv(s, &b, 1, 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        printf("closed after %ld s (%zd)\n", long(t1.tv_sec - t0.tv_sec), n);
        return 0;
    }
    if (!strcmp(mode, "refused")) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        vb_bridge_request set{};
        set.request = VB_BRIDGE_SIOCETHTOOL;
        strcpy(set.ifname, "eth0");
        ethtool_cmd ec{};
        ec.cmd = ETHTOOL_SSET;
        memcpy(set.data, &ec, sizeof ec);
        set.data_len = sizeof ec;
        vb_bridge_request unknown{};
        unknown.request = FIONREAD;
        printf("set %s unknown %s\n", raw(s, set), raw(s, unknown));
        return 0;
    }
    fprintf(stderr, "usage: vboard_bridge_probe files|link|silent|refused\n");
    return 2;
}
