// The board's emulation layer for armel programs: qemu-arm in front of an
// armel executable, with the interposer preloaded, and the native bridge
// that performs the ioctl requests the emulator cannot.
#pragma once

#include <string>
#include <vector>

#include "bridge_proto.h"

namespace vb {

// Listens for the interposer's requests in the board's network namespace.
bool armel_bridge_start(std::string *err);

// True when `path` is a 32-bit little-endian ARM ELF file.
bool armel_is_armel(const std::string &path);

// `args` as the board runs it: unchanged for a native program, behind the
// emulator for an armel one. Empty, with `err` set, when an armel program
// cannot run here (no emulator or no interposer was built).
std::vector<std::string> armel_command(const std::vector<std::string> &args, std::string *err);

// Performs one bridged request on `fd` (the caller's own open file) and
// fills the answer; refuses anything but the four bridged requests.
void armel_bridge_perform(int fd, const vb_bridge_request &rq, vb_bridge_answer *an);

}  // namespace vb
