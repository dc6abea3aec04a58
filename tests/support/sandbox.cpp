#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

bool entered = false;

bool write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// "/dev/shm" splits into "", "dev" and "shm"; the empty part is skipped, and a directory that
// already exists counts as success.
bool mkdirs(const std::string &dir) {
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

bool sandbox_enter() {
    if (entered) return true;
    // Read the ids before unshare: in a new user namespace they show as the overflow id until the
    // maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    int flags = CLONE_NEWNS;
    // Without root, a new user namespace supplies the capability that creating a mount namespace
    // requires.
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) return false;
    if (uid != 0) {
        // The kernel refuses an unprivileged gid_map write until setgroups is denied. For uid 1000
        // the map "0 1000 1" makes that user root inside.
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
        if (!write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    }
    // A new namespace can inherit shared propagation, so without this step later mounts could
    // spread back to the host.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    entered = true;
    return true;
}

bool sandbox_tmpfs(const std::string &dir) {
    if (!entered || !mkdirs(dir)) return false;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool sandbox_fake_gpio(const std::vector<int> &lines) {
    const std::string root = "/sys/class/gpio";
    // A host without a GPIO class has no /sys/class/gpio, and sysfs refuses
    // mkdir: lay a tmpfs over /sys/class first (inside the sandbox only).
    struct stat st {};
    if (entered && stat(root.c_str(), &st) != 0 &&
        mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0)
        return false;
    // Each call mounts a new empty tmpfs, which hides the lines of an earlier call.
    if (!sandbox_tmpfs(root)) return false;
    bool ok = write_text(root + "/export", "") && write_text(root + "/unexport", "");
    for (int line : lines) {
        std::string dir = root + "/gpio" + std::to_string(line);
        ok = ok && mkdir(dir.c_str(), 0755) == 0;
        ok = ok && write_text(dir + "/direction", "in\n");
        ok = ok && write_text(dir + "/value", "0\n");
        ok = ok && write_text(dir + "/edge", "none\n");
    }
    return ok;
}

bool sandbox_private_dev() {
    if (!entered) return false;
    // Keep the host's nodes reachable, then lay a fresh tmpfs over /dev.
    const std::string keep = "/tmp/.sandbox-dev-" + std::to_string(getpid());
    if (!mkdirs(keep)) return false;
    // This bind has to come before the tmpfs, which hides the original nodes.
    if (mount("/dev", keep.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return false;
    for (const char *node : {"null", "zero", "random", "urandom"}) {
        std::string dst = std::string("/dev/") + node;
        // A bind mount needs an existing target, so an empty file serves as the mount point for
        // the device node.
        if (!write_text(dst, "")) return false;
        if (mount((keep + "/" + node).c_str(), dst.c_str(), "none", MS_BIND, nullptr) != 0) return false;
    }
    if (!sandbox_tmpfs("/dev/shm")) return false;
    // The node binds are mounts of their own and outlive the detached copy of /dev.
    umount2(keep.c_str(), MNT_DETACH);
    rmdir(keep.c_str());
    return true;
}

// Returns an empty string for a file that cannot be opened, just as for an empty one.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}
