// Arbitrary datagrams into the route monitor's walk and the uevent match.
// The first byte picks the walk; for the route walk the next four give the
// sender's port id.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diag_monitor_internal.h"
#include "diag_rules.h"
#include "native_tlog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tlog_set_outputs(0);  // the walk logs unknown types; keep the host's logger quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    // An exact-size copy: any read past the datagram is a heap overflow.
    std::vector<uint8_t> copy(data, data + size);
    if (pick & 1) {
        usb_event_apply(reinterpret_cast<const char *>(copy.data()), copy.size());
    } else if (pick & 2) {
        netif_datagram_apply(copy.data(), copy.size());
    } else if (size >= 4) {
        uint32_t pid;
        std::memcpy(&pid, data, 4);
        std::vector<uint8_t> rest(data + 4, data + size);
        netif_datagram_from(pid & 1, rest.data(), rest.size());
    }
    return 0;
}
