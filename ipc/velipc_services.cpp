// Placeholder bodies; the real ones follow.
#include "velipc.h"

int32_t velipc_get_cfg(velipc_sender *handle, int32_t id, int32_t item, void *buf, int32_t len) {
    (void)handle;
    (void)id;
    (void)item;
    (void)buf;
    (void)len;
    return VELIPC_FAILED;
}

int32_t velipc_set_cfg(velipc_sender *handle, int32_t id, int32_t item, const void *buf, int32_t len) {
    (void)handle;
    (void)id;
    (void)item;
    (void)buf;
    (void)len;
    return VELIPC_FAILED;
}

int32_t velipc_delete_cfg(velipc_sender *handle, int32_t id, int32_t item, const void *buf, int32_t len, const char *endpoint) {
    (void)handle;
    (void)id;
    (void)item;
    (void)buf;
    (void)len;
    (void)endpoint;
    return VELIPC_FAILED;
}

int32_t velipc_notify_as(velipc_sender *handle, int32_t code, const void *data, int32_t len) {
    (void)handle;
    (void)code;
    (void)data;
    (void)len;
    return VELIPC_FAILED;
}

int32_t velipc_notify_orb(velipc_sender *handle, int32_t code, const void *data, int32_t len) {
    (void)handle;
    (void)code;
    (void)data;
    (void)len;
    return VELIPC_FAILED;
}

int32_t velipc_proxy_shell_cmd(const char *cmd, char *path_buf) {
    (void)cmd;
    (void)path_buf;
    return VELIPC_FAILED;
}

int32_t velipc_lock_orb_ser_port_access(velipc_sender *handle, int32_t lock, int32_t id, const char *text) {
    (void)handle;
    (void)lock;
    (void)id;
    (void)text;
    return VELIPC_FAILED;
}

int32_t velipc_unlock_orb_ser_port_access(velipc_sender *handle, uint32_t value, int32_t id) {
    (void)handle;
    (void)value;
    (void)id;
    return VELIPC_FAILED;
}

int32_t velipc_execute_command(int32_t code, const char *endpoint, const void *data, int32_t len, char **out, int32_t *out_len, velipc_exec_callback callback, void *user) {
    (void)code;
    (void)endpoint;
    (void)data;
    (void)len;
    (void)out;
    (void)out_len;
    (void)callback;
    (void)user;
    return VELIPC_FAILED;
}

int32_t velipc_send_trigger(int32_t code, const char *endpoint, const void *data, int32_t len) {
    (void)code;
    (void)endpoint;
    (void)data;
    (void)len;
    return VELIPC_FAILED;
}
