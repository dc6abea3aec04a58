// Internals of the shell runner and the file reader, shared with their
// unit tests: the same operations with the time limits as arguments.
#pragma once

#include "diag_utils.h"

// Every command the runner starts may run this long, unless its caller
// gives a limit of its own. Each is a shell and up to four short-lived
// processes (ls, ifconfig, ethtool and text filters). A PC starts one of
// them in 30 to 60 ms, the board's ARM9 in some tenths of a second, a few
// at boot under load: five seconds is about ten times a healthy run. A
// start-up probe that runs past it is tried again on later passes.
inline constexpr int RUNNER_TIME_LIMIT_MS = 5000;

// The writers of the marker files hold their lock for one small write;
// waiting 200 ms for it is far more than that and keeps a pass near its
// one-second pace.
inline constexpr int MARKER_LOCK_LIMIT_MS = 200;

// exec_system_cmd_print with its time limit in milliseconds: a command
// still running then gets SIGTERM, and SIGKILL a second later, with its
// whole process group; this is logged at error level and the call returns
// -1. (Declared in diag_utils.h.)

// The same with the grace between SIGTERM and SIGKILL and the wait for the
// killed shell as arguments. A shell not reaped by then is reaped by a
// later call of the runner.
int exec_system_cmd_print_ending(const char *command, char *output, int capacity, int limit_ms,
                                 int grace_ms, int reap_ms);

// Shells left behind after SIGKILL and not yet reaped.
int runner_left_behind();

// Reaps those of them that have ended (every runner call does so first).
void runner_reap_left_behind();

// read_file_content waiting at most `lock_limit_ms` for the file's lock;
// a lock not granted by then fails the call with READ_FILE_LOCKED.
int read_file_content_within(const char *path, char **buffer, int *length, int lock_limit_ms);
