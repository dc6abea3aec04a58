// Shell command runner and whole-file reader used by the daemon's probes.
#pragma once

// Runs "command 2>&1" through the shell and packs its output lines into
// `output`, each followed by a NUL. 0 when the command ended normally; -1
// when it could not start, was ended by a signal, or ran past its time
// limit (it is then killed with every process it started).
int exec_system_cmd_print(const char *command, char *output, int capacity);

// exec_system_cmd_print with a time limit of the caller's, in milliseconds.
int exec_system_cmd_print_within(const char *command, char *output, int capacity, int limit_ms);

// The Wi-Fi status tool asks the supplicant over its control socket and
// waits up to 10 s for the answer (the control interface's own request
// limit); during a scan or a WPS exchange the supplicant answers late but
// within that wait. Starting the shell, the tool and its text filters on a
// loaded ARM9 adds up to about 2 s. 20 s is two thirds above the longest
// run that still answers. A hung tool costs a pass at most six runs of
// 20 s, each ended within 2 s more, and their six 1-s pauses: 138 s.
inline constexpr int STATUS_TOOL_TIME_LIMIT_MS = 20000;

// Reads a whole regular file, opened read-only and not through a symbolic
// link, under its writers' lock (waited for a bounded time) into a new
// NUL-terminated buffer that the caller frees. 0 on success, -1 (outputs
// untouched) else.
int read_file_content(const char *path, char **buffer, int *length);

// read_file_content for the WPS markers: -2 when the writers' lock was not
// granted within its limit (the marker may well be there), -1 when the file
// is absent or cannot be read.
inline constexpr int READ_FILE_LOCKED = -2;
int read_marker_file(const char *path, char **buffer, int *length);
