// The platform's `as` service for the kernel board's guest: answers every
// association query on "/tmp/ipc/as.ipc" with the byte held in
// /run/kb/as_byte (0 when the file is missing), read afresh per query so
// that the host changes the answer by writing the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velipc.h"

namespace {

constexpr const char *kAnswerFile = "/run/kb/as_byte";

int answer_byte() {
    int fd = open(kAnswerFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? atoi(text) & 0xff : 0;
}

}  // namespace

int main() {
    velipc_receiver rcv{};
    rcv.listen_fd = -1;
    rcv.state = VELIPC_NOT_OPEN;
    int32_t rc = velipc_receiver_init_domain(&rcv, VELIPC_EP_AS);
    if (rc != VELIPC_OK) {
        fprintf(stderr, "kb-as: cannot listen on %s (%d)\n", VELIPC_EP_AS, int(rc));
        return 1;
    }
    auto *msg = static_cast<velipc_msg *>(calloc(1, sizeof(velipc_msg)));
    if (!msg) return 1;
    for (;;) {
        if (velipc_receiver_wait(&rcv, 1, 0) != VELIPC_READY) continue;
        for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
            if (velipc_receiver_get_data(&rcv, msg, i) != VELIPC_OK) continue;
            msg->flags = VELIPC_FLAG_DONE;
            memset(msg->data, 0, sizeof msg->data);
            msg->data_len = 1;
            msg->data[0] = uint8_t(answer_byte());
            velipc_receiver_reply(&rcv, msg, VELIPC_CURRENT_CHANNEL);
        }
    }
}
