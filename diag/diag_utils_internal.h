// Internals of the shell runner and the file reader, shared with their
// unit tests: the same operations with the time limits as arguments.
#pragma once

#include "diag_utils.h"

// Every command the runner starts may run this long. The slowest healthy
// command is the Wi-Fi status tool's pipeline: a shell and four processes
// started on the board's ARM9 and one question to the Wi-Fi supplicant,
// some 0.1 to 0.3 s. Five seconds is more than ten times that, and the tool
// gives up on a silent supplicant later than that anyway, which its callers
// would take as a failed attempt too. A hung status tool then costs a pass
// at most six attempts of 5 s and their pauses, instead of stopping it.
inline constexpr int RUNNER_TIME_LIMIT_MS = 5000;

// The writers of the marker files hold their lock for one small write;
// waiting 200 ms for it is far more than that and keeps a pass near its
// one-second pace.
inline constexpr int MARKER_LOCK_LIMIT_MS = 200;

// exec_system_cmd_print with its time limit in milliseconds: a command
// still running then is killed with its whole process group, logged at
// error level, and the call returns -1.
int exec_system_cmd_print_within(const char *command, char *output, int capacity, int limit_ms);

// read_file_content waiting at most `lock_limit_ms` for the file's lock;
// a lock not granted by then fails the call as an unreadable file does.
int read_file_content_within(const char *path, char **buffer, int *length, int lock_limit_ms);
