// Internals of the shell runner and the file reader, shared with their
// unit tests: the same operations with the time limits as arguments.
#pragma once

#include "diag_utils.h"

// Every command the runner starts may run this long. Each is a shell and
// up to four short-lived processes; the slowest, the Wi-Fi status tool's
// pipeline, also asks the Wi-Fi supplicant once. A PC starts one of them in
// 30 to 60 ms, the board's ARM9 in some tenths of a second: five seconds is
// about ten times a healthy run. A status tool that takes longer has lost
// its supplicant, and what it would print then fails the callers' parse
// anyway. A hung status tool costs a pass at most six attempts of 5 s and
// their 1-s pauses (some 36 s) instead of stopping the main loop for ever.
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
