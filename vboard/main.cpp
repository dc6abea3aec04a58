// vboard: runs the unmodified daemon on a simulated device.
//   vboard run [--daemon PATH] [--lines|--quiet] [--hold] [--name N|--sock P] [--vcd FILE] [--record FILE]
//              [--set "CMD"]...
//   vboard ctl [--name N|--sock P] CMD...
//   vboard exec [--name N|--sock P] CMD...
//   vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "armel.h"
#include "board.h"
#include "proto.h"
#include "scenario_vboard.h"
#include "vcd.h"

#ifndef VBOARD_DEFAULT_DAEMON
// Command-line entry for the board. The run command builds it in this process, serves its control
// socket and waits for a stop signal; ctl and exec are clients of a running board, and test passes
// its arguments to the scenario runner. Order matters in run: output files and the host socket are
// opened before the sandbox is entered, the FUSE mount precedes the binds that use it, and --set
// commands run before the daemon starts.
#define VBOARD_DEFAULT_DAEMON "diag"
#endif

namespace {

int usage() {
    fprintf(stderr,
            "usage: vboard run [--daemon PATH] [--lines|--quiet] [--hold] [--name NAME|--sock PATH] [--vcd FILE]\n"
            "                  [--record FILE] [--set \"CMD\"]...\n"
            "       vboard ctl [--name NAME|--sock PATH] CMD...   (help lists them: state, usb plug 1, as silent, ...)\n"
            "       vboard exec [--name NAME|--sock PATH] CMD...  (runs CMD inside the board)\n"
            "       vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...  (scenario files)\n"
            "Inside the board, \"vboard ctl --sock @vboard CMD...\" reaches the board as well.\n");
    return 2;
}

// Splits on whitespace with no quoting, so a word of a --set command cannot contain a space.
std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Returns the exit status instead of exiting, which lets callers release things first.
int die(const std::string &what) {
    fprintf(stderr, "vboard: %s\n", what.c_str());
    return 1;
}

int run(int argc, char **argv) {
    std::string daemon = VBOARD_DEFAULT_DAEMON, name = "board", sock;
    // Line output is the default when standard output is not a terminal.
    bool lines = !isatty(1), quiet = false, hold = false;
    std::vector<std::string> sets;
    std::string vcd, record;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value matches only if an argument follows, so a trailing
        // "--daemon" ends in the usage text.
        bool has = i + 1 < argc;
        if (a == "--daemon" && has) daemon = argv[++i];
        else if (a == "--name" && has) name = argv[++i];
        else if (a == "--sock" && has) sock = argv[++i];
        else if (a == "--set" && has) sets.push_back(argv[++i]);
        else if (a == "--vcd" && has) vcd = argv[++i];
        else if (a == "--record" && has) record = argv[++i];
        else if (a == "--lines") lines = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "--hold") hold = true;
        else return usage();
    }
    // An explicit --sock wins over --name, in whatever order they were given.
    if (sock.empty()) sock = vb::default_socket_path(name);
    char real[PATH_MAX];
    if (!realpath(daemon.c_str(), real) || access(real, X_OK) != 0)
        return die("daemon not found or not executable: " + daemon + " (build it: ninja diag)");
    vb::g_daemon_path = real;
    std::string armel_err;
    // The command built here is discarded; the call just reports early whether the daemon can be
    // run.
    if (vb::armel_command({real}, &armel_err).empty()) return die(armel_err);
    std::string err;
    // Opened now, while the path still refers to the host's files, and written after the stop
    // signal. A bad path thus fails before the board is built.
    int vcd_fd = vcd.empty() ? -1 : vb::vcd_open(vcd, &err);
    if (!vcd.empty() && vcd_fd < 0) return die("--vcd: " + err);
    // The recording replays from the daemon's start, which a held board
    // leaves to a later command.
    if (!record.empty() && hold) return die("--record needs the daemon started by the board (no --hold)");
    int record_fd = record.empty() ? -1 : vb::vcd_open(record, &err);
    if (!record.empty() && record_fd < 0) return die("--record: " + err);

    // Every thread starts with the stop signals blocked; one waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, s);
    // Must come before the first thread is created, since threads inherit the mask. A thread with
    // SIGTERM unblocked could take it and end the process before the cleanup after sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A client that hangs up early then causes a write error instead of killing the board.
    signal(SIGPIPE, SIG_IGN);
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);

    // Clients are served only from control_serve on, once the board is complete.
    int listen_fd = vb::control_listen(sock, &err);
    if (listen_fd < 0) return die(err);
    // The socket's directory as the host sees it, to remove the socket at the end.
    std::string dir = sock.substr(0, sock.rfind('/') + 1), base = sock.substr(sock.rfind('/') + 1);
    // "/tmp/b.sock" splits into "/tmp/" and "b.sock". Without a slash, rfind gives npos, and npos
    // + 1 is 0, so the directory is empty and "." is opened.
    int host_dir = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto cleanup_socket = [&] {
        if (host_dir >= 0) unlinkat(host_dir, base.c_str(), 0);
    };

    vb::gpio_set_input(vb::kPowerBarrelLine, 1);
    vb::gpio_set_input(vb::kPowerTerminalLine, 1);
    int64_t start_ns = vb::mono_ns();   // --vcd: the board as powered up
    // The chain stops at the first step that fails, leaving that step's message in err.
    bool ok = vb::sandbox_enter(&err) && vb::sandbox_setup_fs(&err) &&
              vb::fuse_start(vb::g_run_dir + "/fs", &err) &&
              vb::sandbox_bind(vb::g_run_dir + "/fs/gpio", "/sys/class/gpio", &err) &&
              vb::sandbox_bind(vb::g_run_dir + "/fs/i2c-0", "/dev/i2c-0", &err) && vb::net_setup(&err) &&
              vb::armel_bridge_start(&err) &&
              vb::usb_setup(&err) && vb::wifi_setup(&err) && vb::as_start(&err);
    if (ok && !vb::syslog_start("/dev/log")) ok = false, err = "cannot bind /dev/log";
    if (ok && vb::sandbox_start_init() < 0) ok = false, err = "cannot start the board's pid namespace";
    // Commands run in the order given, and the first that returns an error text stops the start.
    for (size_t i = 0; ok && i < sets.size(); ++i) {
        std::string out;
        std::vector<std::string> words = split_words(sets[i]);
        if (words.empty()) continue;
        std::string e = vb::board_command(words, &out);
        if (!e.empty()) ok = false, err = "--set \"" + sets[i] + "\": " + e;
    }
    if (!ok) {
        // die does not remove the socket, so it has to go first.
        cleanup_socket();
        return die(err);
    }
    vb::control_serve(listen_fd);
    // This second socket is for processes inside the board. Failing to create it is not fatal.
    int inside_fd = ok ? vb::control_listen(vb::kInsideSocket, &err) : -1;
    if (inside_fd >= 0) vb::control_serve(inside_fd);
    if (record_fd >= 0) sc::record_start(sets);
    if (!hold) {
        // Stamped before the start, so that the daemon's actions fall after it.
        if (record_fd >= 0) sc::record_daemon_started(vb::mono_ns());
        int e = vb::daemon_start();
        if (e) {
            cleanup_socket();
            return die(std::string("cannot start the daemon: ") + strerror(e));
        }
    }
    if (!quiet) fprintf(stderr, "vboard: board ready; control socket %s\n", sock.c_str());
    std::thread(vb::panel_run, lines, quiet).detach();

    int sig = 0;
    // The main thread sleeps here while the other threads run the board; the signal is consumed
    // without a handler.
    sigwait(&stop, &sig);
    cleanup_socket();
    if (!lines && !quiet) (void)!write(1, "\x1b[?25h\n", 7);
    // Needed because _exit below does not flush stdio buffers.
    fflush(stdout);
    // A failed write is reported, but the exit status stays 0.
    if (vcd_fd >= 0 && !vb::vcd_write(vcd_fd, start_ns, &err)) fprintf(stderr, "vboard: --vcd %s: %s\n", vcd.c_str(), err.c_str());
    if (record_fd >= 0 && !sc::record_write(record_fd, &err))
        fprintf(stderr, "vboard: --record %s: %s\n", record.c_str(), err.c_str());
    // Our namespaces, mounts and the board's processes go with us.
    _exit(0);
}

// Consumes leading options by moving the caller's argc and argv on to the command. It stops at the
// first word without a dash, so "--name b ls -l" leaves "ls -l" intact. An unknown option, or no
// command left, gives false.
bool client_opts(int &argc, char **&argv, std::string *sock) {
    std::string name = "board";
    while (argc > 0 && argv[0][0] == '-') {
        std::string a = argv[0];
        if ((a == "--name" || a == "--sock") && argc > 1) {
            (a == "--name" ? name : *sock) = argv[1];
            argc -= 2, argv += 2;
        } else {
            return false;
        }
    }
    if (sock->empty()) *sock = vb::default_socket_path(name);
    return argc > 0;
}

int ctl(int argc, char **argv) {
    std::string sock;
    if (!client_opts(argc, argv, &sock)) return usage();
    std::vector<std::string> args(argv, argv + argc);
    // Unlike the other commands, watch has no single reply: it copies text until the board closes
    // the connection.
    if (args.size() == 1 && args[0] == "watch") {
        int fd = vb::proto_connect(sock);
        if (fd < 0 || !vb::proto_send(fd, args, nullptr, 0)) return die("no board answers on " + sock);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) (void)!write(1, buf, size_t(n));
        return 0;
    }
    std::string out;
    bool ok = vb::proto_request(sock, args, &out);
    // On failure, out holds the message rather than the reply.
    if (!ok) return die(out);
    fputs(out.c_str(), stdout);
    return 0;
}

int exec_cmd(int argc, char **argv) {
    std::string sock;
    if (!client_opts(argc, argv, &sock)) return usage();
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), argv, argv + argc);
    int fd = vb::proto_connect(sock);
    // The client's own standard streams are sent along for the command to use; the socket then
    // brings back its result.
    int fds[3] = {0, 1, 2};
    if (fd < 0 || !vb::proto_send(fd, args, fds, 3)) return die("no board answers on " + sock);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    // "EXIT 3" makes the client return 3. Other text is an error message, and no text means the
    // connection closed without an answer.
    if (text.rfind("EXIT ", 0) == 0) return atoi(text.c_str() + 5);
    return die(text.empty() ? "no answer" : text);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "run") return run(argc - 2, argv + 2);
    if (cmd == "ctl") return ctl(argc - 2, argv + 2);
    if (cmd == "exec") return exec_cmd(argc - 2, argv + 2);
    if (cmd == "test") return sc::scenario_test_main(argc - 2, argv + 2, VBOARD_DEFAULT_DAEMON);
    return usage();
}
