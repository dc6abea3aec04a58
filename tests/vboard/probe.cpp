// A small client run inside the virtual board by the tests: raw file
// operations that report the errno name, and a uevent listener.
//   vboard_probe write PATH TEXT    (\0 in TEXT is a NUL byte) -> "ok N" | "err ENAME"
//   vboard_probe read PATH          -> "ok <content>" | "err ENAME"
//   vboard_probe uevents MS CMD...  -> one header line per uevent received while
//                                      CMD runs and for MS milliseconds after
//   vboard_probe ipc PATH TYPE S    -> one request of TYPE to the IPC endpoint,
//                                      waiting S seconds for the reply:
//                                      "reply flags=0x.. len=N data0=N" | "result N"
//   vboard_probe semtry NAME        -> "taken" (and given back) | "busy" | "err ENAME";
//                                      the semaphore is created with value 1 if missing
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velipc.h"

static int fail(int e) {
    printf("err %s\n", strerrorname_np(e));
    return 0;
}

static long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "write")) {
        std::string text;
        for (const char *p = argv[3]; *p; ++p) {
            if (p[0] == '\\' && p[1] == '0') {
                text.push_back('\0');
                ++p;
            } else {
                text.push_back(*p);
            }
        }
        int fd = open(argv[2], O_WRONLY);
        if (fd < 0) return fail(errno);
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) return fail(errno);
        printf("ok %zd\n", n);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "read")) {
        int fd = open(argv[2], O_RDONLY);
        if (fd < 0) return fail(errno);
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) return fail(errno);
        printf("ok %.*s", int(n), buf);
        return 0;
    }
    if (argc >= 4 && !strcmp(argv[1], "uevents")) {
        int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_groups = 1;
        int big = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fail(errno);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execvp(argv[3], argv + 3);
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        long long end = now_ms() + atoi(argv[2]);
        char buf[8192];
        for (long long left; (left = end - now_ms()) > 0;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n <= 0) continue;
            buf[n] = 0;
            // Header, then the keys the kernel always sends.
            std::string line = buf;
            for (size_t off = strlen(buf) + 1; off < size_t(n); off += strlen(buf + off) + 1)
                if (!strncmp(buf + off, "ACTION=", 7) || !strncmp(buf + off, "SEQNUM=", 7) ||
                    !strncmp(buf + off, "SUBSYSTEM=", 10))
                    line += std::string(" ") + (buf + off);
            printf("%s\n", line.c_str());
        }
        return 0;
    }
    if (argc == 5 && !strcmp(argv[1], "ipc")) {
        static velipc_msg msg;
        msg.msg_type = int32_t(strtol(argv[3], nullptr, 0));
        velipc_sender h;
        int32_t rc = velipc_sender_init_domain(&h, argv[2]);
        if (rc == VELIPC_OK) rc = velipc_sender_send(&h, &msg);
        // A reply, or the service closing the connection, makes the wait
        // return early; only a service that keeps the connection and says
        // nothing lets it run out.
        if (rc == VELIPC_OK) rc = velipc_sender_wait(&h, atoi(argv[4]));
        if (rc == VELIPC_READY) rc = velipc_sender_receive(&h, &msg);
        velipc_sender_close(&h);
        if (rc != VELIPC_OK) {
            printf("result %d\n", rc);
            return 0;
        }
        printf("reply flags=0x%x len=%d data0=%d\n", msg.flags, msg.data_len, msg.data[0]);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "semtry")) {
        sem_t *sem = sem_open(argv[2], O_CREAT, 0666, 1);
        if (sem == SEM_FAILED) return fail(errno);
        if (sem_trywait(sem) != 0) {
            if (errno != EAGAIN) return fail(errno);
            printf("busy\n");
            return 0;
        }
        sem_post(sem);
        printf("taken\n");
        return 0;
    }
    fprintf(stderr, "usage: vboard_probe write PATH TEXT | read PATH | uevents MS CMD... | ipc PATH TYPE S | semtry NAME\n");
    return 2;
}
