// The virtual board's side of scenario files: `vboard test` and
// `vboard run --record`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sc {

// vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...
// Exit status 0 all passed, 1 something failed, 2 a file could not be used.
int scenario_test_main(int argc, char **argv, const std::string &default_daemon);

// vboard run --record FILE: the board commands from now on are kept, with
// the LEDs' state before each; the daemon's start is time zero.
void record_start(const std::vector<std::string> &set_commands);
void record_daemon_started(int64_t t_ns);
// Writes the session as a scenario to `fd` and closes it.
bool record_write(int fd, std::string *err);

}  // namespace sc
