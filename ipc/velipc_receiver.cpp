// Placeholder bodies; the real ones follow.
#include "velipc.h"

int32_t velipc_receiver_init(velipc_receiver *rcv, int32_t port) {
    (void)rcv;
    (void)port;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_init_domain(velipc_receiver *rcv, const char *path) {
    (void)rcv;
    (void)path;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_wait(velipc_receiver *rcv, int32_t seconds, int32_t microseconds) {
    (void)rcv;
    (void)seconds;
    (void)microseconds;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_get_data(velipc_receiver *rcv, velipc_msg *msg, int32_t index) {
    (void)rcv;
    (void)msg;
    (void)index;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_reply(velipc_receiver *rcv, velipc_msg *msg, int32_t index) {
    (void)rcv;
    (void)msg;
    (void)index;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_close_channel(velipc_receiver *rcv, int32_t index) {
    (void)rcv;
    (void)index;
    return VELIPC_FAILED;
}

int32_t velipc_receiver_close(velipc_receiver *rcv) {
    (void)rcv;
    return VELIPC_FAILED;
}
