/* Calls into both libraries: the log facility to standard output and the
 * IPC library's process state. */
#include <gpio_libs.h>
#include <native_tlog.h>
#include <velipc.h>

int main(void) {
    tlog_set_outputs(TLOG_TO_STREAM);
    tlog_set_stream("stdout");
    tlog_print("consumer.c", __LINE__, TLOG_FACILITY_USER, TLOG_DEBUG, "found by %s", "cmake");
    return velipc_sender_id_get() == VELIPC_DEFAULT_SENDER_ID ? 0 : 1;
}
