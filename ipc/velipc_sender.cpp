// Placeholder bodies; the real ones follow.
#include "velipc.h"

int32_t velipc_sender_init(velipc_sender *handle, int32_t port) {
    (void)handle;
    (void)port;
    return VELIPC_FAILED;
}

int32_t velipc_sender_init_domain(velipc_sender *handle, const char *path) {
    (void)handle;
    (void)path;
    return VELIPC_FAILED;
}

int32_t velipc_sender_send(velipc_sender *handle, const velipc_msg *msg) {
    (void)handle;
    (void)msg;
    return VELIPC_FAILED;
}

int32_t velipc_sender_wait(velipc_sender *handle, int32_t seconds) {
    (void)handle;
    (void)seconds;
    return VELIPC_FAILED;
}

int32_t velipc_sender_receive(velipc_sender *handle, velipc_msg *msg) {
    (void)handle;
    (void)msg;
    return VELIPC_FAILED;
}

int32_t velipc_sender_close(velipc_sender *handle) {
    (void)handle;
    return VELIPC_FAILED;
}

int32_t velipc_send_msg(velipc_sender *handle, const velipc_msg *msg, const char *endpoint) {
    (void)handle;
    (void)msg;
    (void)endpoint;
    return VELIPC_FAILED;
}

int32_t velipc_send_and_get_msg(velipc_sender *handle, const velipc_msg *request, velipc_msg *reply, const char *endpoint) {
    (void)handle;
    (void)request;
    (void)reply;
    (void)endpoint;
    return VELIPC_FAILED;
}
