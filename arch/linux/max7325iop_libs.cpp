#include "max7325iop_libs.h"

DIAGHW_API void max7325_Init(void) {}
DIAGHW_API void max7325Write(int32_t, int32_t) {}
DIAGHW_API int32_t max7325Read(int32_t) { return -1; }
DIAGHW_API int32_t max7325_read_bits(int32_t, int32_t) { return -1; }
DIAGHW_API void max7325_signal_bar(uint32_t) {}
DIAGHW_API void max7325_usb_power(uint32_t, int32_t) {}
DIAGHW_API void max7325_usb_led(uint32_t, int32_t) {}
DIAGHW_API void max7325_eth_fd_led(int32_t) {}
DIAGHW_API void max7325_relay(int32_t) {}
DIAGHW_API void max7325_p_bits56(int32_t) {}
DIAGHW_API void max7325_chan_mode(uint32_t, int32_t) {}
DIAGHW_API void max7325_chan_bit4(uint32_t, int32_t) {}
DIAGHW_API void max7325_chan_bit5(uint32_t, int32_t) {}
DIAGHW_API void max7325_o_bit3(int32_t) {}
DIAGHW_API void max7325_test(void) {}
DIAGHW_API void max7325_test_P(int32_t) {}
DIAGHW_API void max7325_test_O(int32_t) {}
DIAGHW_API void max7325_test_P_data(int32_t, int32_t) {}
DIAGHW_API void max7325_test_O_data(int32_t, int32_t) {}
