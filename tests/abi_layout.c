/* The exported C records keep one layout on every target and whether or
 * not a program is built with 64-bit time: a program built against the
 * shared libraries by other means (no _TIME_BITS, an older toolchain) must
 * see the records as the libraries do. Compiled twice, with and without
 * the 64-bit time definitions; a layout change fails the build. */
#include <stddef.h>
#include <sys/select.h>

#include "velipc.h"

#define SAME(expr, value) _Static_assert((expr) == (value), #expr)

SAME(sizeof(velipc_msg), VELIPC_MSG_SIZE);
SAME(offsetof(velipc_msg, file_path), 40);
SAME(offsetof(velipc_msg, aux), 296);
SAME(offsetof(velipc_msg, flags), 300);
SAME(offsetof(velipc_msg, data_len), 304);
SAME(offsetof(velipc_msg, data), 308);

SAME(offsetof(velipc_sender, fd), 0);
SAME(offsetof(velipc_sender, state), 4);
SAME(offsetof(velipc_sender, name), 8);
SAME(sizeof(velipc_sender), 8 + VELIPC_NAME_MAX);

/* fd_set is 128 bytes of longs on both targets; it starts on an 8-byte
 * boundary, so its alignment (4 on armel, 8 on x86_64) moves nothing. */
SAME(sizeof(fd_set), 128);
SAME(offsetof(velipc_receiver, channels), 0);
SAME(offsetof(velipc_receiver, listen_fd), 4 * VELIPC_MAX_CHANNELS);
SAME(offsetof(velipc_receiver, current), 4 * VELIPC_MAX_CHANNELS + 4);
SAME(offsetof(velipc_receiver, state), 4 * VELIPC_MAX_CHANNELS + 8);
SAME(offsetof(velipc_receiver, max_fd), 4 * VELIPC_MAX_CHANNELS + 12);
SAME(offsetof(velipc_receiver, ready_set), 4 * VELIPC_MAX_CHANNELS + 16);
SAME(offsetof(velipc_receiver, last_pid), 4 * VELIPC_MAX_CHANNELS + 16 + 128);
SAME(offsetof(velipc_receiver, last_tid), 4 * VELIPC_MAX_CHANNELS + 20 + 128);
SAME(sizeof(velipc_receiver), 4 * VELIPC_MAX_CHANNELS + 24 + 128);

SAME(sizeof(velipc_filter), 4 * sizeof(velipc_hook));

int diag_abi_layout_checked(void);
int diag_abi_layout_checked(void) { return 1; }
