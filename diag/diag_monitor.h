// Kernel event monitors: the uevent socket and the USB monitor thread, the
// route socket and the route monitor thread.
#pragma once

int init_hotplug_sock();
int init_netif_sock();
void *usb_monitor(void *arg);
void *netif_monitor(void *arg);

// Asks the kernel, on the route socket, for the current links and then the
// IPv4 addresses; the route monitor takes the answers as notifications.
// Call once the socket is open. 0, or -1 when the request cannot be sent.
int netif_request_dump(int sock);
