// Shell command runner and whole-file reader used by the daemon's probes.
#pragma once

#include <cstddef>

// Runs "command 2>&1" through the shell and packs its output lines into
// `output`, each followed by a NUL. 0 when the command ended normally.
int exec_system_cmd_print(const char *command, char *output, int capacity);

// Reads a whole file under an exclusive flock into a new NUL-terminated
// buffer that the caller frees. 0 on success, -1 (outputs untouched) else.
int read_file_content(const char *path, char **buffer, int *length);
