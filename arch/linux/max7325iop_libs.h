/* MAX7325 port expander driver: the O ports at 0x58/0x59 and the P ports at
 * 0x68/0x69, one byte each. Bit operations are read-modify-writes under the
 * cross-process driver lock "/max7325_sem"; the bar port is written whole. */
#ifndef MAX7325IOP_LIBS_H
#define MAX7325IOP_LIBS_H

#include <stdint.h>
#include "diaghw_export.h"

DIAGHW_BEGIN_DECLS

#define MAX7325_O_PORT_BAR 0x58
#define MAX7325_O_PORT_CTL 0x59
#define MAX7325_P_PORT_LED 0x68
#define MAX7325_P_PORT_CTL 0x69
#define MAX7325_SEM_NAME "/max7325_sem"

DIAGHW_API void max7325_Init(void);
DIAGHW_API void max7325Write(int32_t addr, int32_t value);
DIAGHW_API int32_t max7325Read(int32_t addr);
DIAGHW_API int32_t max7325_read_bits(int32_t addr, int32_t mask);
DIAGHW_API void max7325_signal_bar(uint32_t level);
DIAGHW_API void max7325_usb_power(uint32_t port, int32_t on);
DIAGHW_API void max7325_usb_led(uint32_t led, int32_t on);
DIAGHW_API void max7325_eth_fd_led(int32_t on);
DIAGHW_API void max7325_relay(int32_t open);
DIAGHW_API void max7325_p_bits56(int32_t mode);
DIAGHW_API void max7325_chan_mode(uint32_t channel, int32_t mode);
DIAGHW_API void max7325_chan_bit4(uint32_t channel, int32_t on);
DIAGHW_API void max7325_chan_bit5(uint32_t channel, int32_t on);
DIAGHW_API void max7325_o_bit3(int32_t flag);

/* Self-test: exercises the outputs in a fixed sequence and reads back. */
DIAGHW_API void max7325_test(void);
DIAGHW_API void max7325_test_P(int32_t addr);
DIAGHW_API void max7325_test_O(int32_t addr);
DIAGHW_API void max7325_test_P_data(int32_t addr, int32_t pattern);
DIAGHW_API void max7325_test_O_data(int32_t addr, int32_t pattern);

DIAGHW_END_DECLS

#endif
