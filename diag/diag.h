// The status daemon: start-up, main loop, rule tables and their conditions,
// kernel event monitors and the Wi-Fi evaluations.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>

// ---- Rule tables ---------------------------------------------------------

struct LedDiagRule {
    uint32_t mask;
    int32_t led;
    int32_t pattern;
    int32_t duration;
    int (*check)();
};

inline constexpr int DEDICATE_ROWS = 3;
inline constexpr int SHARE_ROWS = 5;
inline constexpr int WPS_ROWS = 3;

extern const LedDiagRule dedicate_led_diag[DEDICATE_ROWS];
extern const LedDiagRule share_led_diag[SHARE_ROWS];
extern const LedDiagRule wps_led_diag[WPS_ROWS];

inline constexpr uint16_t SHARE_CLEAR_MASK = 0xff07;
inline constexpr uint16_t WPS_CLEAR_MASK = 0xf8ff;
inline constexpr uint16_t WPS_BITS = 0x0700;

// ---- Shared state --------------------------------------------------------

inline constexpr uint32_t LINK_ETH0_EXIST = 0x001;
inline constexpr uint32_t LINK_WLAN0_EXIST = 0x002;
inline constexpr uint32_t LINK_ETH0_UP = 0x004;
inline constexpr uint32_t LINK_WLAN0_UP = 0x008;
inline constexpr uint32_t LINK_ETH0_ADDR = 0x010;
inline constexpr uint32_t LINK_WLAN0_ADDR = 0x020;
inline constexpr uint32_t LINK_ETH0_HALF_DUPLEX = 0x040;
inline constexpr uint32_t LINK_ETH0_SPEED = 0x180;
inline constexpr uint32_t LINK_ETH0_SPEED_100 = 0x080;
inline constexpr uint32_t LINK_ETH0_SPEED_1000 = 0x100;
inline constexpr uint32_t LINK_ETH0_SPEED_10000 = 0x180;

extern std::atomic<uint32_t> diagNetLinkstatus;
extern std::atomic<uint32_t> usbStatus[2];
extern std::atomic<uint8_t> wifi_check_enabled;
extern int ext_power_terminal_fd;
extern int ext_power_barrel_fd;
extern int hotplug_sock;
extern int netif_sock;
extern int fd_ethtool;

inline void link_bits_set(uint32_t bits) { diagNetLinkstatus.fetch_or(bits); }
inline void link_bits_clear(uint32_t bits) { diagNetLinkstatus.fetch_and(~bits); }

// ---- Conditions ----------------------------------------------------------

uint32_t interface_exist(const char *name);
int check_eth_full_duplex();
int check_usb1_present();
int check_usb2_present();
int check_eth_no_link();
int check_over_temperature();
int check_under_voltage();

// ---- Event monitors ------------------------------------------------------

int init_hotplug_sock();
int init_netif_sock();
void *usb_monitor(void *arg);
void *netif_monitor(void *arg);

// Pure walks, exposed for tests and fuzzers.
// Applies one uevent datagram to usbStatus; returns the matched index or -1.
int usb_event_apply(const char *buf, std::size_t len);
// Walks one rtnetlink datagram and applies it to diagNetLinkstatus.
void netif_datagram_apply(const void *buf, std::size_t len);
// The route monitor's intake: a datagram from netlink port `nl_pid` is
// walked only when it comes from the kernel (0); returns 1 if walked.
int netif_datagram_from(uint32_t nl_pid, const void *buf, std::size_t len);
// Asks the kernel, on the route socket, for the current links and then the
// IPv4 addresses; the route monitor takes the answers as notifications.
// Call once the socket is open. 0, or -1 when the request cannot be sent.
int netif_request_dump(int sock);

// ---- Wi-Fi ---------------------------------------------------------------

inline constexpr int WPS_ROW_NONE = -1;

uint8_t query_as_state();
int check_wlan_not_running();
int check_wlan_no_address();
int get_wps_row();        // 0..2 or WPS_ROW_NONE
int get_signal_level();   // 0..5

// Parsers of the Wi-Fi status tool's output, exposed for tests and fuzzers.
// `out` is the runner's packed output (lines each ending in a NUL) of `cap`
// bytes; nothing beyond it is read. True when the Topology, Channel and RSSI
// lines all match; the topology word is stored only if it fits `topo_cap`.
bool wifi_parse_signal(const char *out, std::size_t cap, char *topology, std::size_t topo_cap,
                       int *channel, int *rssi);
// 1 when the first line (within `cap` bytes) contains "Yes".
int wifi_wps_in_progress(const char *out, std::size_t cap);
// The row for a NUL-terminated failure marker: 1 for code 4 or 5, else 2.
int wifi_wps_failure_row(const char *content);

extern const int32_t rssi_bar_tbl_5GHZ[5];
extern const int32_t rssi_bar_tbl_2GHZ[5];

// ---- Start-up and main loop ----------------------------------------------

// 1 if `ifconfig` lists an interface of exactly that name.
int interface_probe(const char *name);
// Probes one USB port (1 or 2) as start-up does: 1 if a device is present.
uint32_t usb_port_probe(int port);
// Probes eth0's link through ethtool and sets or clears LINK_ETH0_UP.
void eth_link_probe();

// Start-up steps 1..13; returns 0, or the process exit status on failure.
int diag_startup();
// One pass of the main loop after its one-second pause.
void diag_main_pass(uint16_t *shown_mask);
// The same pass over any three tables (diag_main_pass gives the built-in ones).
void diag_main_pass_tables(uint16_t *shown_mask, const LedDiagRule *dedicated, int n_dedicated,
                           const LedDiagRule *wps, int n_wps, const LedDiagRule *shared,
                           int n_shared);
// The whole daemon: start-up, then the main loop for ever.
int diag_main();
