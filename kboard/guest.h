// The kernel board seen from the host: a QEMU guest running Debian's kernel
// with the daemon, driven through the QEMU monitor (QMP) and the guest
// agent's control port, and the LED changes the agent reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pattern.h"

namespace kb {

struct GuestPaths {
    std::string build_script;   // build-guest.sh
    std::string work;           // guest build and run directory
    std::string diag, agent, as_service;
    // "x86_64": Debian's amd64 kernel on qemu-system-x86_64, programs of
    // the host's architecture. "arm": Debian's armmp kernel on
    // qemu-system-arm -M virt (Cortex-A15), armel programs.
    std::string arch = "x86_64";
    std::string tools = "";         // a tools directory (diag-selftest, velipc-*) to carry, or ""
    std::string init_script = "";   // installed as /etc/init.d/diag, or ""
    std::string share = "";         // host directory the guest mounts read-only at the same path, or ""
    // Hands the guest over to systemd on a Debian root once the board is
    // set up (x86_64 only); the daemon then comes from its package.
    bool systemd = false;
};

// guest_boot's error when the systemd guest's Debian root does not exist
// and this user cannot make it (debootstrap needs root).
constexpr const char *kNoRootError = "no Debian root for the systemd guest, and making one needs root";

// Builds the guest (cached), boots it and waits for its agent. Everything
// the guest says on its console lands in <work>/console.log.
bool guest_boot(const GuestPaths &p, std::string *err);
void guest_shutdown();

// A script run by the guest's /bin/sh; its exit status (-1 when the agent
// did not answer within `timeout_ms`), output in `out`.
int guest_sh(const std::string &script, std::string *out = nullptr, int timeout_ms = 60000);
// The guest's CLOCK_MONOTONIC now, as estimated from the last exchange.
int64_t guest_now();

// A QMP command ("set_link", {"name":"net0","up":false} as JSON text); the
// reply's text, or "" with `err` set when QMP answered an error.
bool qmp(const std::string &command, const std::string &args_json, std::string *err);
// Waits for a QMP event naming `needle` in its text.
bool qmp_wait_event(const std::string &needle, int timeout_ms);

// LED changes so far (guest clock), in time order.
std::vector<vb::LedEvent> timeline();
// The reading of `led` now.
vb::LedReading reading(int led);
int bar_level_now();

}  // namespace kb
