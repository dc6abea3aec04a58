// Value Change Dumps (IEEE 1364) of the board's record, for waveform viewers
// (GTKWave, PulseView, sigrok-cli): the five LEDs, the power inputs and the
// I2C transfers on the bar's port, redrawn as SCL and SDA at 100 kHz.
#pragma once

#include <cstdint>
#include <string>

namespace vb {

// The dump of what the board recorded in [from_ns, to_ns] (monotonic clock):
// every signal starts at #0 with its value at from_ns; times are in
// microseconds from there; a comment names from_ns.
std::string vcd_text(int64_t from_ns, int64_t to_ns);
// Opens `path` for the dump, replacing it: done before the board's private
// /tmp hides the caller's. -1 with `err`.
int vcd_open(const std::string &path, std::string *err);
// Writes vcd_text(from_ns, now) to `fd` and closes it; false with `err`.
bool vcd_write(int fd, int64_t from_ns, std::string *err);

}  // namespace vb
