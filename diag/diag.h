// The daemon's start-up, its one-second main loop, and the start-up probes
// (USB ports, interfaces, Ethernet link).
#pragma once

#include <cstdint>

// 1 if `ifconfig` lists an interface of exactly that name.
int interface_probe(const char *name);
// Probes one USB port (1 or 2) as start-up does: 1 if a device is present.
// Also called by the USB monitor after lost events.
uint32_t usb_port_probe(int port);
// Probes eth0's link through ethtool and sets or clears LINK_ETH0_UP.
void eth_link_probe();

// Start-up steps 1..13; returns 0, or the process exit status on failure.
int diag_startup();
// One pass of the main loop after its one-second pause.
void diag_main_pass(uint16_t *shown_mask);
// The whole daemon: start-up, then the main loop for ever.
int diag_main();
