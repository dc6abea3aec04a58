// The board's namespaces: user (root mapped; none for root in a chroot), mount,
// network and, for the daemon and the commands run inside, pid. Everything
// mounted here lives in the private mount namespace and disappears with the
// simulator.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "armel.h"
#include "board.h"

namespace vb {

std::string g_run_dir = "/run/vboard";

namespace {

int init_pid = -1;
int init_mnt_fd = -1;
int init_pid_fd = -1;

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

bool fail(std::string *err, const std::string &what) {
    *err = what + ": " + strerror(errno);
    return false;
}

bool mkdir_p(const std::string &dir, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 1;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        cur = dir.substr(0, next);
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    return true;
}

bool mount_tmpfs(const std::string &dir, const char *opts, std::string *err) {
    if (!mkdir_p(dir)) return fail(err, "mkdir " + dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID, opts) != 0) return fail(err, "mount tmpfs " + dir);
    return true;
}

// A node of the host's /dev made visible at the same name in the board's.
bool bind_node(const std::string &host_dev, const std::string &name, std::string *err) {
    std::string src = host_dev + "/" + name, dst = "/dev/" + name;
    struct stat st;
    if (stat(src.c_str(), &st) != 0) return true;   // the host lacks it; so does the board
    size_t slash = dst.rfind('/');
    mkdir_p(dst.substr(0, slash));
    if (S_ISDIR(st.st_mode)) {
        mkdir_p(dst);
    } else {
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(err, "create " + dst);
        close(fd);
    }
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(err, "bind " + dst);
    return true;
}

const char *const kEnv[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME=/root",
    "LANG=C",
    "TERM=dumb",
    nullptr,
};

}  // namespace

bool sandbox_enter(std::string *err) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
            return fail(err, "uid_map");
        if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return fail(err, "gid_map");
    } else if (errno == EPERM && geteuid() == 0) {
        // The kernel refuses a user namespace to a chrooted process, and root
        // needs none to mount: in chroots and build roots the board runs
        // with the other namespaces only. (Its network namespace then belongs
        // to the host's user namespace and also hears the host's kernel
        // uevents, which is why a user namespace comes first where it can.)
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail(err, "unshare(mount, net)");
    } else {
        return fail(err, "unshare(user, mount, net) (are unprivileged user namespaces allowed?)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(err, "make / private");
    return true;
}

bool sandbox_bind(const std::string &src, const std::string &dst, std::string *err) {
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(err, "bind " + src + " on " + dst);
    return true;
}

// The board's /tmp is private, but the build tree it runs the daemon and
// the tools from may itself live under the host's /tmp (a CI clone, say):
// the top-level /tmp entries that hold the daemon, this program or the
// working directory stay visible at their own paths.
static std::vector<std::string> host_tmp_entries_to_keep() {
    std::vector<std::string> paths = {g_daemon_path};
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) paths.emplace_back(buf, static_cast<size_t>(n));
    if (getcwd(buf, sizeof buf) != nullptr) paths.emplace_back(buf);
    std::vector<std::string> keep;
    for (const std::string &p : paths) {
        if (p.rfind("/tmp/", 0) != 0 || p.size() <= 5) continue;
        std::string top = p.substr(0, p.find('/', 5));
        if (std::find(keep.begin(), keep.end(), top) == keep.end()) keep.push_back(top);
    }
    return keep;
}

static bool private_tmp(std::string *err) {
    const std::vector<std::string> keep = host_tmp_entries_to_keep();
    int host_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host_tmp < 0) return fail(err, "open host /tmp");
    bool ok = mount_tmpfs("/tmp", "mode=1777", err);
    for (size_t i = 0; ok && i < keep.size(); ++i) {
        const std::string src = "/proc/self/fd/" + std::to_string(host_tmp) + keep[i].substr(4);
        struct stat st {};
        if (stat(src.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) mkdir_p(keep[i]);
        else write_file(keep[i], "");
        if (mount(src.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            ok = fail(err, "keep " + keep[i] + " of the host's /tmp");
    }
    close(host_tmp);
    return ok;
}

bool sandbox_setup_fs(std::string *err) {
    if (!mount_tmpfs("/run", "mode=0755", err)) return false;
    const std::string host_dev = g_run_dir + "/hostdev";
    for (const char *d : {"/hostdev", "/fs", "/sbin", "/net"})
        if (!mkdir_p(g_run_dir + d)) return fail(err, "mkdir " + g_run_dir + d);

    // /dev: a fresh tmpfs with the usual nodes of the host bound in.
    if (mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(err, "bind host /dev");
    if (!mount_tmpfs("/dev", "mode=0755", err)) return false;
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "net/tun", "pts", "ptmx"})
        if (!bind_node(host_dev, n, err)) return false;
    umount2(host_dev.c_str(), MNT_DETACH);
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    // Named semaphores live here: a fresh set for every board.
    if (!mount_tmpfs("/dev/shm", "mode=1777", err)) return false;
    write_file("/dev/i2c-0", "");

    if (!private_tmp(err)) return false;
    // The endpoint directory as the device's services keep it: theirs alone.
    // An open one would be refused by every receiver, whatever the umask.
    mkdir_p("/tmp/ipc", 0755);
    chmod("/tmp/ipc", 0755);

    // sysfs of the board's network namespace; /sys/class and /sys/bus become
    // writable tmpfs with the live network class moved back in.
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail(err, "mount sysfs");
    const std::string net_keep = g_run_dir + "/net";
    if (mount("/sys/class/net", net_keep.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(err, "keep /sys/class/net");
    if (!mount_tmpfs("/sys/class", "mode=0755", err)) return false;
    mkdir_p("/sys/class/net");
    mkdir_p("/sys/class/gpio");
    if (mount(net_keep.c_str(), "/sys/class/net", nullptr, MS_MOVE, nullptr) != 0)
        return fail(err, "move /sys/class/net back");
    if (!mount_tmpfs("/sys/bus", "mode=0755", err)) return false;
    mkdir_p("/sys/bus/usb/devices");
    // The USB host controller, by which the init script and the unit tell
    // the device from any other machine.
    mkdir_p("/sys/bus/platform/devices/at91_ohci");

    // The device's own tools: BusyBox's ifconfig and the Wi-Fi status tool
    // shadow the host's /usr/sbin through a read-only overlay.
    const std::string sbin = g_run_dir + "/sbin";
    const char *busybox = access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/busybox";
    if (symlink(busybox, (sbin + "/ifconfig").c_str()) != 0) return fail(err, "ifconfig link");
    if (!write_file(sbin + "/kvo_wpa_stat", "#!/bin/sh\ncat " + g_run_dir + "/wpa_stat 2>/dev/null\n"))
        return fail(err, "status tool");
    chmod((sbin + "/kvo_wpa_stat").c_str(), 0755);
    std::string opts = "lowerdir=" + sbin + ":/usr/sbin";
    if (mount("overlay", "/usr/sbin", "overlay", MS_RDONLY, opts.c_str()) != 0)
        return fail(err, "overlay on /usr/sbin");
    return true;
}

int sandbox_start_init() {
    // A bare clone: the child runs only system calls until it waits forever.
    long pid = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        // Its parent lies outside its pid namespace, so getppid() reads 0 and
        // cannot tell whether the simulator already died; the kill signal on
        // the parent's death is set before anything else happens.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        syscall(SYS_close_range, 3, ~0u, 0);
        if (unshare(CLONE_NEWNS) == 0) {
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        }
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        // Reaps every orphan of the board, such as a daemon an init script
        // started in the background, whenever one ends.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        for (;;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            int sig;
            sigwait(&chld, &sig);
        }
    }
    init_pid = int(pid);
    // The namespaces are ready once the child has unshared its mounts.
    std::string mnt = "/proc/" + std::to_string(pid) + "/ns/mnt";
    char self_mnt[64] = {}, child_mnt[64] = {};
    readlink("/proc/self/ns/mnt", self_mnt, sizeof self_mnt - 1);
    for (int i = 0; i < 2000; ++i) {
        memset(child_mnt, 0, sizeof child_mnt);
        readlink(mnt.c_str(), child_mnt, sizeof child_mnt - 1);
        if (child_mnt[0] && strcmp(child_mnt, self_mnt) != 0) break;
        usleep(500);
    }
    init_mnt_fd = open(mnt.c_str(), O_RDONLY | O_CLOEXEC);
    init_pid_fd = open(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    return init_pid;
}

namespace {

int spawn_now(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd, int status_pipe);

// The kill-on-parent-death signal follows the thread that forked, not the
// process: helpers are forked from one thread that lives as long as the
// simulator, or a helper would die with the control connection that asked
// for it.
struct SpawnJob {
    const std::vector<std::string> *args;
    int fds[4];
    int pid = 0;
    bool done = false;
};
std::mutex spawn_mu;
std::condition_variable spawn_cv;
std::deque<SpawnJob *> spawn_queue;

void spawner() {
    for (;;) {
        std::unique_lock<std::mutex> g(spawn_mu);
        spawn_cv.wait(g, [] { return !spawn_queue.empty(); });
        SpawnJob *job = spawn_queue.front();
        spawn_queue.pop_front();
        g.unlock();
        int pid = spawn_now(*job->args, job->fds[0], job->fds[1], job->fds[2], job->fds[3]);
        g.lock();
        job->pid = pid;
        job->done = true;
        spawn_cv.notify_all();
    }
}

}  // namespace

int sandbox_spawn(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
                  int status_pipe) {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(spawner).detach(); });
    SpawnJob job{&args, {in_fd, out_fd, err_fd, status_pipe}};
    std::unique_lock<std::mutex> g(spawn_mu);
    spawn_queue.push_back(&job);
    spawn_cv.notify_all();
    spawn_cv.wait(g, [&] { return job.done; });
    return job.pid;
}

namespace {

int spawn_now(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd, int status_pipe) {
    if (args.empty()) return -1;
    // An armel program runs behind the emulator; one that cannot is refused.
    std::string armel_err;
    const std::vector<std::string> cmd = armel_command(args, &armel_err);
    if (cmd.empty()) {
        log_add(-2, armel_err);
        errno = ENOEXEC;
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : cmd) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int parent = getpid();
    // Joining a mount namespace moves the root to the namespace's own; when
    // the board runs in a chroot, the command goes back to the board's root.
    int root_fd = init_pid > 0 ? open(("/proc/" + std::to_string(init_pid) + "/root").c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : -1;
    pid_t pid = fork();
    if (pid != 0) {
        if (root_fd >= 0) close(root_fd);
        return pid;
    }

    // Child: only async-signal-safe calls from here on. It keeps nothing of
    // the simulator's descriptors but the ones it needs, so that no control
    // connection or pipe stays open for the life of the command.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int keep[] = {in_fd, out_fd, err_fd, status_pipe, init_mnt_fd, init_pid_fd, root_fd};
    constexpr int kBase = 1000;
    for (int i = 0; i < 7; ++i)
        if (keep[i] >= 0) dup2(keep[i], kBase + i);
    syscall(SYS_close_range, 3, kBase - 1, 0);
    syscall(SYS_close_range, kBase + 7, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (init_mnt_fd >= 0 && setns(kBase + 4, CLONE_NEWNS) == 0 && root_fd >= 0) {
        if (fchdir(kBase + 6) != 0 || chroot(".") != 0) _exit(127);
    }
    if (init_pid_fd >= 0) setns(kBase + 5, CLONE_NEWPID);
    const int status_fd = status_pipe >= 0 ? kBase + 3 : -1;
    pid_t inner = fork();
    if (inner == 0) {
        setsid();
        dup2(kBase, 0);
        dup2(kBase + 1, 1);
        dup2(kBase + 2, 2);
        syscall(SYS_close_range, 3, ~0u, 0);
        signal(SIGPIPE, SIG_DFL);
        if (chdir("/") != 0) _exit(127);
        execvpe(argv[0], argv.data(), const_cast<char *const *>(kEnv));
        _exit(127);
    }
    syscall(SYS_close_range, 0, kBase + 2, 0);
    syscall(SYS_close_range, kBase + 4, ~0u, 0);
    int status = inner < 0 ? (127 << 8) : 0;
    if (inner > 0) {
        if (status_fd >= 0) {
            int ipid = inner;
            (void)!write(status_fd, &ipid, sizeof ipid);
        }
        while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (status_fd >= 0) {
        int none_pid = -1;
        (void)!write(status_fd, &none_pid, sizeof none_pid);
    }
    if (status_fd >= 0) (void)!write(status_fd, &status, sizeof status);
    _exit(0);
}

}  // namespace

}  // namespace vb
