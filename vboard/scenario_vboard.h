// The virtual board's side of scenario files: `vboard test` and
// `vboard run --record`.
#pragma once

#include <string>

namespace sc {

// vboard test [-j N] [--junit FILE] [--out DIR] [--daemon PATH] FILE...
// Exit status 0 all passed, 1 something failed, 2 a file could not be used.
int scenario_test_main(int argc, char **argv, const std::string &default_daemon);

}  // namespace sc
