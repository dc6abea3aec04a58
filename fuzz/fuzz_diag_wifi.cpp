// Arbitrary Wi-Fi status tool output into the signal and WPS parsers, laid
// out as the shell runner packs it (NUL-separated lines, not necessarily
// terminated inside the buffer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diag_wifi_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> out(data, data + size);
    char topology[32];
    int channel = 0;
    int rssi = 0;
    if (wifi_parse_signal(out.data(), out.size(), topology, sizeof topology, &channel, &rssi)) {
        // The word must be terminated inside its buffer.
        std::string word(topology);
        if (word.size() >= sizeof topology) __builtin_trap();
    }
    wifi_wps_in_progress(out.data(), out.size());
    std::string marker(out.begin(), out.end());  // the reader NUL-terminates
    int row = wifi_wps_failure_row(marker.c_str());
    if (row != 1 && row != 2) __builtin_trap();
    return 0;
}
