/* Log facility: every module of the system reports through tlog_print().
 * By default records go to the system logger only; a process may add a
 * stream (stdout, stderr or a file) with tlog_set_stream/tlog_set_outputs. */
#ifndef NATIVE_TLOG_H
#define NATIVE_TLOG_H

#include <stdint.h>
#include "diaghw_export.h"

DIAGHW_BEGIN_DECLS

/* Levels; each becomes syslog priority level-1 (1..7), anything else 7. */
#define TLOG_CRIT    3
#define TLOG_ERROR   4
#define TLOG_WARNING 5
#define TLOG_INFO    7
#define TLOG_DEBUG   8

/* Output selection bits for tlog_set_outputs(). */
#define TLOG_TO_SYSLOG 1
#define TLOG_TO_STREAM 2

/* Facility code passed by every module of the system (syslog "user"). */
#define TLOG_FACILITY_USER 1

DIAGHW_API void tlog_print(const char *file, int32_t line, int32_t facility,
                           int32_t level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
DIAGHW_API void tlog_write(const char *file, int32_t line, int32_t facility,
                           int32_t level, const char *text);
DIAGHW_API void tlog_print_line(const char *text);
DIAGHW_API void tlog_open(const char *ident);
DIAGHW_API void tlog_open_default(void);
DIAGHW_API void tlog_set_max_priority(int32_t priority);
DIAGHW_API void tlog_set_outputs(uint32_t bits);
DIAGHW_API void tlog_set_stream(const char *name);
DIAGHW_API void tlog_close_stream(void);

DIAGHW_END_DECLS

#endif
