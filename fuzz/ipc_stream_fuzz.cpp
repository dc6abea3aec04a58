// Arbitrary byte streams from a peer into both ends of the IPC protocol.
// The first input byte picks the end and whether the peer hangs up:
//   bit 0: 0 = a client talks to a real receiver, 1 = a service answers a sender
//   bit 1: the peer closes its writing side after the bytes
//   bit 2: zero-pad the bytes up to a whole number of records, so that short
//          inputs still reach the complete-message paths
// Every wait polls (no time limit is ever waited out), so each input runs
// in bounded time; descriptors are all closed again before returning.
#include "velipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MAX_BYTES = 3 * VELIPC_MSG_SIZE;  // fits a socket's send buffer

char endpoint[108];
velipc_msg *msg;

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void fuzz_receiver(const uint8_t *data, size_t size, bool hang_up) {
    static velipc_receiver rcv;
    static bool ready = false;
    if (!ready) {
        std::snprintf(endpoint, sizeof endpoint, "/tmp/velipc_fuzz_%d/r.ipc", getpid());
        if (velipc_receiver_init_domain(&rcv, endpoint) != VELIPC_OK) abort();
        ready = true;
    }
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, endpoint, std::strlen(endpoint));
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
    if (size && send(c, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
    if (hang_up) shutdown(c, SHUT_WR);
    // Accept, then serve what is there; a channel that fails is dropped.
    for (int round = 0; round < 6; ++round) {
        int32_t w = velipc_receiver_wait(&rcv, 0, 0);
        if (w == VELIPC_TIMEOUT) break;
        for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
            int32_t rc = velipc_receiver_get_data(&rcv, msg, i);
            if (rc != VELIPC_OK) continue;
            if (msg->data_len < 0 || msg->data_len > VELIPC_DATA_MAX) msg->flags |= VELIPC_FLAG_ERROR;
            velipc_receiver_reply(&rcv, msg, VELIPC_CURRENT_CHANNEL);
        }
        drain(c);
    }
    close(c);
    for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) velipc_receiver_close_channel(&rcv, i);
}

void fuzz_sender(const uint8_t *data, size_t size, bool hang_up) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    velipc_sender h{sv[0], VELIPC_OK, ""};
    if (velipc_sender_send(&h, msg) == VELIPC_OK) drain(sv[1]);
    if (size && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
    if (hang_up) shutdown(sv[1], SHUT_WR);
    // Read replies while a whole one is known to be there, or the peer is gone.
    for (size_t left = size; h.fd >= 0;) {
        if (left < VELIPC_MSG_SIZE && !hang_up) break;
        if (velipc_sender_wait(&h, 0) != VELIPC_READY) break;
        if (velipc_sender_receive(&h, msg) != VELIPC_OK) break;
        left -= VELIPC_MSG_SIZE;
    }
    velipc_sender_close(&h);
    if (h.fd >= 0) close(h.fd);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (!msg) msg = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (size > MAX_BYTES) size = MAX_BYTES;
    static uint8_t padded[MAX_BYTES];
    if (mode & 4) {
        size_t whole = (size + VELIPC_MSG_SIZE - 1) / VELIPC_MSG_SIZE * VELIPC_MSG_SIZE;
        if (whole == 0) whole = VELIPC_MSG_SIZE;
        std::memset(padded, 0, whole);
        std::memcpy(padded, data, size);
        data = padded;
        size = whole;
    }
    if (mode & 1) fuzz_sender(data, size, mode & 2);
    else fuzz_receiver(data, size, mode & 2);
    return 0;
}
