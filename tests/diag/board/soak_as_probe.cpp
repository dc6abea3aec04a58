// Run inside the board by soak_as_test: sends one association query to the
// `as` endpoint, built byte by byte from the record layout (not with the IPC
// library), with one field spoiled as the first argument says, and prints
// the reply's flags, data_len and first data byte.
//   soak_as_probe good|sender|type|reserved|flags|data_len
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecord = 24884;

void put32(std::vector<uint8_t> *r, size_t at, int32_t v) { memcpy(r->data() + at, &v, 4); }
int32_t get32(const std::vector<uint8_t> &r, size_t at) {
    int32_t v;
    memcpy(&v, r.data() + at, 4);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string fault = argc > 1 ? argv[1] : "good";
    std::vector<uint8_t> r(kRecord);
    put32(&r, 0, 4096);                              // sender_id
    put32(&r, 4, int32_t(getpid()));
    put32(&r, 8, int32_t(syscall(SYS_gettid)));
    put32(&r, 28, 0x5012);                           // msg_type: the association query
    if (fault == "sender") put32(&r, 0, 0);
    else if (fault == "type") put32(&r, 28, 0x4001);
    else if (fault == "reserved") r[20] = 1;
    else if (fault == "flags") put32(&r, 300, 0x100);
    else if (fault == "data_len") put32(&r, 304, 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, "/tmp/ipc/as.ipc", sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return perror("connect"), 2;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (write(fd, r.data(), kRecord) != ssize_t(kRecord)) return perror("write"), 2;
    size_t have = 0;
    while (have < kRecord) {
        ssize_t n = read(fd, r.data() + have, kRecord - have);
        if (n <= 0) return fprintf(stderr, "reply: %zu bytes\n", have), 3;
        have += size_t(n);
    }
    printf("flags=0x%x data_len=%d data0=%d\n", unsigned(get32(r, 300)), get32(r, 304), r[308]);
    return 0;
}
