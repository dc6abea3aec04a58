// Internals of the event monitors, shared with their tests and fuzzers:
// the pure walks of one received datagram.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag_monitor.h"

// Applies one uevent datagram to usbStatus; returns the matched index or -1.
int usb_event_apply(const char *buf, std::size_t len);
// Walks one rtnetlink datagram and applies it to diagNetLinkstatus.
void netif_datagram_apply(const void *buf, std::size_t len);
// The route monitor's intake: a datagram from netlink port `nl_pid` is
// walked only when it comes from the kernel (0); returns 1 if walked.
int netif_datagram_from(uint32_t nl_pid, const void *buf, std::size_t len);
