// Shell command runner and whole-file reader used by the daemon's probes.
#pragma once

// Runs "command 2>&1" through the shell and packs its output lines into
// `output`, each followed by a NUL. 0 when the command ended normally; -1
// when it could not start, was ended by a signal, or ran past its time
// limit (it is then killed with every process it started).
int exec_system_cmd_print(const char *command, char *output, int capacity);

// Reads a whole regular file, opened read-only and not through a symbolic
// link, under its writers' lock (waited for a bounded time) into a new
// NUL-terminated buffer that the caller frees. 0 on success, -1 (outputs
// untouched) else.
int read_file_content(const char *path, char **buffer, int *length);
