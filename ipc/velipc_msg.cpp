// Placeholder bodies; the real ones follow.
#include "velipc.h"

int32_t velipc_sender_id_set(int32_t id) {
    (void)id;
    return VELIPC_FAILED;
}

int32_t velipc_sender_id_get(void) {
    return VELIPC_FAILED;
}

int32_t velipc_filter_register(const velipc_filter *filter) {
    (void)filter;
    return VELIPC_FAILED;
}

void velipc_filter_unregister(void) {
}
