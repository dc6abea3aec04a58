/*
 * Carries one request per connection over a Unix stream socket. The client calls frame a word
 * list, send it, and read the answer until the peer closes, so the end of the stream marks the end
 * of the answer. The receiving side undoes the same framing and collects any descriptors that came
 * with it. The length goes out in the host's byte order, which is enough because both ends share a
 * kernel.
 */
#include "proto.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vb {

std::string default_socket_path(const std::string &name) {
    const char *env = getenv("VBOARD_SOCK");
    if (env && *env) return env;
    return "/tmp/vboard-" + name + ".sock";
}

// The caller passes a zeroed struct, so a file path stays NUL-terminated after the copy.
socklen_t proto_address(const std::string &path, sockaddr_un *a) {
    a->sun_family = AF_UNIX;
    strncpy(a->sun_path, path.c_str(), sizeof a->sun_path - 1);
    if (path[0] != '@') return sizeof *a;
    a->sun_path[0] = '\0';
    // Every byte counted here belongs to an abstract name, trailing zeros included, so the length
    // stops at the name's end: "@vboard" gives 2 + 7 = 9.
    return socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
}

int proto_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    socklen_t len = proto_address(path, &a);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The words "exec" and "ls" make a payload of 5 + 3 = 8 bytes and a frame of 12. At most three
// descriptors fit the control buffer.
bool proto_send(int fd, const std::vector<std::string> &args, const int *fds, int nfds) {
    std::string payload;
    for (const std::string &a : args) {
        payload += a;
        payload.push_back('\0');
    }
    uint32_t len = uint32_t(payload.size());
    std::string frame(reinterpret_cast<char *>(&len), 4);
    frame += payload;
    iovec iov{frame.data(), frame.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    char ctrl[CMSG_SPACE(3 * sizeof(int))] = {};
    if (nfds > 0) {
        m.msg_control = ctrl;
        m.msg_controllen = CMSG_SPACE(size_t(nfds) * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(size_t(nfds) * sizeof(int));
        memcpy(CMSG_DATA(c), fds, size_t(nfds) * sizeof(int));
    }
    // The descriptors travel with the first bytes. Whatever a short write leaves over goes out
    // through plain send, so they are not passed twice. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) return false;
    size_t done = size_t(n);
    while (done < frame.size()) {
        ssize_t k = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += size_t(k);
    }
    return true;
}

bool proto_recv(int fd, std::vector<std::string> *args, std::vector<int> *fds) {
    uint32_t len = 0;
    iovec iov{&len, 4};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    char ctrl[CMSG_SPACE(3 * sizeof(int))] = {};
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    // Descriptors arrive with the length's bytes, so this read must be the one with a control
    // buffer.
    if (recvmsg(fd, &m, MSG_CMSG_CLOEXEC | MSG_WAITALL) != 4) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int f;
            memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            // The caller owns these from here on, even if a later check returns false.
            fds->push_back(f);
        }
    }
    // Caps the payload at 1 MiB before memory is allocated for it.
    if (len > (1u << 20)) return false;
    std::string payload(len, '\0');
    size_t done = 0;
    while (done < len) {
        ssize_t k = recv(fd, payload.data() + done, len - done, 0);
        if (k <= 0) return false;
        done += size_t(k);
    }
    size_t pos = 0;
    while (pos < payload.size()) {
        size_t end = payload.find('\0', pos);
        // A last word without its NUL still counts; empty words are kept.
        if (end == std::string::npos) end = payload.size();
        args->push_back(payload.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

bool proto_request(const std::string &path, const std::vector<std::string> &args, std::string *out) {
    int fd = proto_connect(path);
    if (fd < 0) {
        if (out) *out = "no board answers on " + path;
        return false;
    }
    std::string text;
    bool ok = proto_send(fd, args, nullptr, 0);
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fd);
    if (!ok) {
        if (out) *out = "cannot send to the board";
        return false;
    }
    // With "a\nOK\n" the final newline goes first, so the last line is "OK" and the body "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t nl = text.rfind('\n');
    std::string status = nl == std::string::npos ? text : text.substr(nl + 1);
    std::string body = nl == std::string::npos ? "" : text.substr(0, nl + 1);
    if (status == "OK") {
        if (out) *out = body;
        return true;
    }
    if (out) *out = status.rfind("ERR ", 0) == 0 ? status.substr(4) : status;
    return false;
}

int proto_exec(const std::string &path, const std::vector<std::string> &argv, std::string *output, std::string *why) {
    int fd = proto_connect(path);
    int p[2];
    if (fd < 0 || pipe2(p, O_CLOEXEC) != 0) {
        if (fd >= 0) close(fd);
        *why = "no board";
        return -1;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), argv.begin(), argv.end());
    int fds[3] = {devnull, p[1], p[1]};
    bool sent = proto_send(fd, args, fds, 3);
    close(devnull);
    // While this copy of the write end stays open, the read loop below never sees end of file.
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while (sent && (n = read(p[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    // Output is drained before the reply is read, so a command that fills the pipe can't stall.
    close(p[0]);
    std::string reply;
    while (sent && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    close(fd);
    if (reply.rfind("EXIT ", 0) != 0) {
        *why = sent ? reply : "cannot send to the board";
        return -1;
    }
    // atoi stops at the newline: "EXIT 3\n" gives 3.
    return atoi(reply.c_str() + 5);
}

}  // namespace vb
