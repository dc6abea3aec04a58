// eth0 and wlan0 as tap devices held open by the simulator: their carrier
// follows TUNSETCARRIER, the kernel sends the real rtnetlink notifications,
// and ethtool's settings stick on a tap.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board.h"

// Creates the board's two network interfaces and changes them on command. net_setup has to run
// first, since it opens the tap descriptors that the carrier calls use; they stay open because a
// tap of this kind disappears with its last descriptor. Changes go through ioctls or through ip
// and ethtool, started by run_tool. The setters record a new value in the shared inputs only after
// the change succeeded.
extern char **environ;

namespace vb {
namespace {

int eth_fd = -1;
int wlan_fd = -1;
const char *const kEthAddr = "192.168.1.100/24";
const char *const kWlanAddr = "192.168.10.100/24";

int make_tap(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte header that would otherwise precede each frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 or an errno value. The flags are read first so that changing IFF_UP keeps the others,
// and errno is saved before close can overwrite it.
int set_up(const char *name, bool up) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int err = 0;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        err = errno;
    } else {
        if (up) ifr.ifr_flags |= IFF_UP;
        else ifr.ifr_flags &= ~IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
    }
    close(s);
    return err;
}

int set_carrier(int fd, int on) {
    return ioctl(fd, TUNSETCARRIER, &on) == 0 ? 0 : errno;
}

}  // namespace

// Returns the tool's exit code, or -1 if it could not start or was ended by a signal. Its output
// and errors are appended to out, or discarded when out is null.
int run_tool(const std::vector<std::string> &args, std::string *out) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The board runs with its stop signals blocked, and a child would inherit that; the empty mask
    // lets them reach the tool.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While this copy of the write end is open, the read loop below cannot see end of file.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return -1;
    }
    char buf[512];
    ssize_t n;
    // The pipe is drained before waiting, as a tool that filled it would block and not exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool net_setup(std::string *err) {
    if (set_up("lo", true) != 0) {
        *err = "cannot bring lo up";
        return false;
    }
    eth_fd = make_tap("eth0");
    wlan_fd = make_tap("wlan0");
    if (eth_fd < 0 || wlan_fd < 0) {
        *err = std::string("cannot create the tap interfaces: ") + strerror(errno);
        return false;
    }
    Inputs in = inputs_get();
    set_carrier(eth_fd, in.eth_cable);
    // This carrier stays on; net_wlan switches the interface itself, while net_cable changes only
    // the carrier.
    set_carrier(wlan_fd, 1);
    set_up("eth0", true);
    std::string out;
    if (run_tool({"ip", "addr", "add", kEthAddr, "dev", "eth0"}, &out) != 0) {
        *err = "ip addr add on eth0: " + out;
        return false;
    }
    if (net_speed(in.eth_speed, in.eth_full) != 0) {
        *err = "cannot set the speed of eth0 with ethtool";
        return false;
    }
    net_wlan(in.wlan_up);
    if (in.wlan_addr) net_wlan_addr(1);
    return true;
}

int net_cable(int plugged) {
    int e = set_carrier(eth_fd, plugged);
    if (!e) inputs_update([](Inputs &i, void *c) { i.eth_cable = *static_cast<int *>(c); }, &plugged);
    return e;
}

int net_speed(int speed, int full) {
    std::string out;
    int rc = run_tool({"ethtool", "-s", "eth0", "speed", std::to_string(speed), "duplex",
                       full ? "full" : "half"}, &out);
    if (rc != 0) return EINVAL;
    // Both values travel in one array, so a single update changes them together; the lambda
    // captures nothing and gets them through its context pointer.
    int v[2] = {speed, full};
    inputs_update([](Inputs &i, void *c) {
        i.eth_speed = static_cast<int *>(c)[0];
        i.eth_full = static_cast<int *>(c)[1];
    }, v);
    return 0;
}

int net_wlan(int up) {
    int e = set_up("wlan0", up);
    if (!e) inputs_update([](Inputs &i, void *c) { i.wlan_up = *static_cast<int *>(c); }, &up);
    return e;
}

int net_wlan_addr(int add) {
    std::string out;
    // The argument picks the verb and is also the value recorded: 1 after adding, 0 after
    // deleting.
    int rc = run_tool({"ip", "addr", add ? "add" : "del", kWlanAddr, "dev", "wlan0"}, &out);
    if (rc != 0) return EEXIST;
    inputs_update([](Inputs &i, void *c) { i.wlan_addr = *static_cast<int *>(c); }, &add);
    return 0;
}

}  // namespace vb
