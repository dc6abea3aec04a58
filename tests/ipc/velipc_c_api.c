/* The public header compiles as C and the shared library links from C. */
#include "velipc.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Pins the record's size and field offsets as a C compiler sees them, then calls a handful of API
   functions and compares their results. A failed CHECK prints its expression and adds to a counter
   instead of stopping, so one run reports each mismatch and main returns 1 if there was one. */
_Static_assert(sizeof(velipc_msg) == VELIPC_MSG_SIZE, "record size");
_Static_assert(offsetof(velipc_msg, data) == VELIPC_HEADER_SIZE, "data offset");
_Static_assert(offsetof(velipc_msg, flags) == 300, "flags offset");

static int failures;
#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                          \
        }                                                        \
    } while (0)

int main(void) {
    velipc_sender h;
    velipc_receiver r;
    velipc_filter f;
    memset(&f, 0, sizeof f);
    CHECK(velipc_sender_id_get() == VELIPC_DEFAULT_SENDER_ID);
    CHECK(velipc_sender_id_set(12) == 12);
    CHECK(velipc_filter_register(&f) == 0);
    velipc_filter_unregister();
    /* The directory must not exist, so that the open fails; the next check then shows that a
       failed init still fills in h. */
    CHECK(velipc_sender_init_domain(&h, "/nonexistent/velipc/c.ipc") == VELIPC_NOT_OPEN);
    CHECK(h.fd == -1 && h.state == VELIPC_NOT_OPEN);
    CHECK(velipc_sender_close(NULL) == VELIPC_ERR_ARG);
    CHECK(velipc_receiver_close(NULL) == VELIPC_ERR_ARG);
    memset(&r, 0, sizeof r);
    CHECK(velipc_proxy_shell_cmd(NULL, NULL) == -2);
    return failures ? 1 : 0;
}
