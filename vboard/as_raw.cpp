// A second `as` service for the board, chosen with VBOARD_AS=raw: it speaks
// the message record on the stream itself, byte by byte, and shares no code
// with the IPC library the daemon sends through. A fault common to both
// sides of that library (a field moved, a record of the wrong size) passes
// between the library's own two ends but not here. Every query is checked
// field by field; one that is not what the daemon must send is logged
// ("as stand-in: ...") and refused.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"

namespace vb {
namespace {

// The record as it travels: a 308-byte header, then 24576 bytes of data,
// 32-bit fields in the host's byte order.
constexpr size_t kRecord = 24884;
constexpr size_t kSenderId = 0, kPid = 4, kTid = 8, kReserved1 = 12, kType = 28, kReserved2 = 32, kParam = 36,
                 kFilePath = 40, kAux = 296, kFlags = 300, kDataLen = 304, kData = 308;
constexpr uint32_t kFlagDone = 0x100, kFlagError = 0x400;
constexpr int32_t kAsQuery = 0x5012;
constexpr int32_t kDefaultSenderId = 4096;
constexpr const char *kDir = "/tmp/ipc";
constexpr const char *kPath = "/tmp/ipc/as.ipc";
constexpr int kMaxClients = 50;

std::mutex mu;
std::condition_variable cv;
AsMode want_mode = AsMode::Answer;
int want_byte = 0;
uint64_t want_gen = 0, done_gen = 0;
AsInfo info;

int32_t get32(const uint8_t *r, size_t at) {
    int32_t v;
    memcpy(&v, r + at, 4);
    return v;
}
void put32(uint8_t *r, size_t at, int32_t v) { memcpy(r + at, &v, 4); }

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// What is wrong with a query as the daemon must send it; "" when nothing.
std::string malformed(const uint8_t *r) {
    char s[160];
    if (get32(r, kType) != kAsQuery) snprintf(s, sizeof s, "msg_type 0x%x", unsigned(get32(r, kType)));
    else if (get32(r, kSenderId) != kDefaultSenderId) snprintf(s, sizeof s, "sender_id %d", get32(r, kSenderId));
    else if (get32(r, kPid) <= 0 || get32(r, kTid) <= 0) snprintf(s, sizeof s, "pid %d tid %d", get32(r, kPid), get32(r, kTid));
    else if (!all_zero(r + kReserved1, 16) || !all_zero(r + kReserved2, 4)) snprintf(s, sizeof s, "reserved bytes set");
    else if (get32(r, kParam) || get32(r, kAux) || r[kFilePath]) snprintf(s, sizeof s, "param, aux or file_path set");
    else if (get32(r, kFlags)) snprintf(s, sizeof s, "flags 0x%x", unsigned(get32(r, kFlags)));
    else if (get32(r, kDataLen)) snprintf(s, sizeof s, "data_len %d", get32(r, kDataLen));
    else return "";
    return s;
}

struct Client {
    int fd = -1;
    std::vector<uint8_t> rec = std::vector<uint8_t>(kRecord);
    size_t have = 0;
};

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= size_t(w);
    }
    return true;
}

// A whole request is in: counted, checked, answered by the mode in force.
// False when the connection is to be dropped.
bool serve(Client *c) {
    AsMode mode;
    int byte;
    const std::string bad = malformed(c->rec.data());
    {
        std::lock_guard<std::mutex> g(mu);
        mode = info.mode;
        byte = info.byte;
        ++info.requests;
        if (get32(c->rec.data(), kType) == kAsQuery) ++info.queries;
        if (mode == AsMode::Silent) ++info.unanswered;
    }
    change_notify();
    if (!bad.empty()) log_add(-2, "as stand-in: malformed query: " + bad);
    c->have = 0;
    if (mode == AsMode::Silent) return true;   // read, never answered; the connection stays
    // The reply is the request with the service's own fields: its process
    // and thread, the status, and the answer.
    uint8_t *r = c->rec.data();
    put32(r, kPid, int32_t(getpid()));
    put32(r, kTid, int32_t(syscall(SYS_gettid)));
    const bool refuse = mode == AsMode::Error || !bad.empty();
    put32(r, kFlags, int32_t(refuse ? kFlagError : kFlagDone));
    memset(r + kData, 0, kRecord - kData);
    put32(r, kDataLen, refuse ? 0 : 1);
    if (!refuse) r[kData] = uint8_t(byte);
    return write_all(c->fd, r, kRecord);
}

int listen_on_path() {
    mkdir(kDir, 0755);
    chmod(kDir, 0755);   // whatever the umask: receivers require it
    unlink(kPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, kPath, sizeof a.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, kMaxClients) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void service_thread() {
    int lfd = -1;
    std::vector<Client> clients;
    for (;;) {
        AsMode mode;
        uint64_t gen;
        {
            std::lock_guard<std::mutex> g(mu);
            mode = want_mode;
            gen = want_gen;
            info.byte = want_byte;
        }
        if (mode == AsMode::Off && lfd >= 0) {
            close(lfd);
            lfd = -1;
            unlink(kPath);   // absent: no socket file, as with no service running
            for (Client &c : clients) close(c.fd);
            clients.clear();
        } else if (mode != AsMode::Off && lfd < 0) {
            lfd = listen_on_path();
            if (lfd < 0 && gen != done_gen) log_add(-2, std::string("as stand-in: cannot listen on ") + kPath + ": " + strerror(errno));
        }
        {
            std::lock_guard<std::mutex> g(mu);
            info.mode = mode;
            info.listening = lfd >= 0;
            done_gen = gen;
        }
        cv.notify_all();
        if (lfd < 0) {
            std::unique_lock<std::mutex> g(mu);
            cv.wait_for(g, std::chrono::milliseconds(50), [&] { return want_gen != gen; });
            continue;
        }
        std::vector<pollfd> p = {{lfd, POLLIN, 0}};
        for (const Client &c : clients) p.push_back({c.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        for (size_t i = p.size(); i-- > 1;) {
            if (!p[i].revents) continue;
            Client &c = clients[i - 1];
            ssize_t n = read(c.fd, c.rec.data() + c.have, kRecord - c.have);
            bool keep = n > 0 || (n < 0 && errno == EINTR);
            if (n > 0 && (c.have += size_t(n)) == kRecord) keep = serve(&c);
            if (!keep) {
                close(c.fd);
                clients.erase(clients.begin() + long(i - 1));
            }
        }
        if (p[0].revents) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && int(clients.size()) >= kMaxClients) close(fd);
            else if (fd >= 0) clients.push_back(Client{fd});
        }
    }
}

}  // namespace

bool as_raw_start(std::string *err) {
    std::thread(service_thread).detach();
    if (as_raw_set(AsMode::Answer, 0) != 0) {
        *err = "the as stand-in did not start";
        return false;
    }
    return true;
}

int as_raw_set(AsMode mode, int byte) {
    uint64_t gen;
    {
        std::unique_lock<std::mutex> g(mu);
        want_mode = mode;
        if (mode == AsMode::Answer) want_byte = byte & 0xff;
        gen = ++want_gen;
        cv.notify_all();
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done_gen >= gen; })) return ETIMEDOUT;
        if (mode != AsMode::Off && !info.listening) return EADDRNOTAVAIL;
    }
    change_notify();
    return 0;
}

AsInfo as_raw_info() {
    std::lock_guard<std::mutex> g(mu);
    return info;
}

}  // namespace vb
