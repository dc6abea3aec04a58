// Kernel event monitors (work in progress).
#include "diag.h"


int init_hotplug_sock() { return -1; }
int init_netif_sock() { return -1; }
void *usb_monitor(void *) { return nullptr; }
void *netif_monitor(void *) { return nullptr; }
int usb_event_apply(const char *, std::size_t) { return -1; }
void netif_datagram_apply(const void *, std::size_t) {}
