// The daemon's shared device state, the rule tables that map conditions to
// LEDs, and the conditions of the dedicated and shared tables.
#pragma once

#include <atomic>
#include <cstdint>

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
// The WPS rows carry no condition: the main loop's WPS step picks one.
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

// ---- Temperature reader ----------------------------------------------------

// The sensor is on the shared bus, and another process may hold the bus
// for as long as the bus lock's limit: the main loop never reads it. A
// thread of its own reads it (over_temperature_reading, one second apart)
// and check_over_temperature takes its latest verdict. Started once, before
// the main loop; false when the thread cannot be started, and then
// check_over_temperature reads the sensor itself.
bool temperature_reader_start();
void *temperature_reader(void *);

// Three attempts at the sensor, one second apart after each failure: 1 above
// 85 degrees or when unreadable three times, else 0.
int over_temperature_reading();

// A verdict older than this counts as an unreadable sensor.
int32_t temperature_stale_limit_ms();
