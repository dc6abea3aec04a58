/* SE97B temperature sensor (JC-42.4 register map) at I2C address 0x18.
 * Temperatures are signed millidegrees Celsius. */
#ifndef SE97B_SENSOR_LIBS_H
#define SE97B_SENSOR_LIBS_H

#include <stdint.h>
#include "diaghw_export.h"

DIAGHW_BEGIN_DECLS

#define SE97B_I2C_ADDR 0x18
#define SE97B_SEM_NAME "/se97b_sem"

/* Limit selectors. */
#define SE97B_LIMIT_UPPER    1
#define SE97B_LIMIT_LOWER    2
#define SE97B_LIMIT_CRITICAL 3

/* Alarm flag bits (register 5 bits 15..13 shifted down). */
#define SE97B_ALARM_BELOW_LOWER 0x01
#define SE97B_ALARM_ABOVE_UPPER 0x02
#define SE97B_ALARM_ABOVE_CRIT  0x04

DIAGHW_API void se97b_init(void);
DIAGHW_API int32_t se97b_is_init(void);
/* Register 5 holds the alarm bits above the temperature, and they come back shifted down by 13:
   bits 15 and 14 set (0xC000) give flags 0x06, above critical and above upper. */
DIAGHW_API int32_t se97b_read_temperature(int32_t *millidegrees, uint8_t *alarm_flags);
/* Selectors are plain numbers, unlike the alarm bits: 3 picks the critical limit, not upper and
   lower together. */
DIAGHW_API int32_t se97b_read_limit(int32_t selector, int32_t *millidegrees);
/* The limit is in signed millidegrees, so -5 °C is passed as -5000. */
DIAGHW_API int32_t se97b_set_limit(int32_t selector, int32_t millidegrees);
DIAGHW_API void se97b_shutdown(int32_t on);
DIAGHW_API void se97b_hysteresis(int32_t mode);
DIAGHW_API void se97b_event_output(int32_t mode);
DIAGHW_API int32_t se97b_manufacturer_id(uint16_t *id);
DIAGHW_API int32_t se97b_device_id(uint16_t *id);
DIAGHW_API int32_t se97b_reg_read(uint32_t reg, uint16_t *value);
DIAGHW_API int32_t se97b_reg_write(uint32_t reg, uint16_t value);
/* Expects flags already shifted down; a raw register 5 word would lose its alarm bits in the
   uint8_t. */
DIAGHW_API void se97b_temp_print(int32_t millidegrees, uint8_t alarm_flags);
DIAGHW_API void se97b_limit_print(int32_t label, int32_t millidegrees);

/* Self-test: never returns. */
DIAGHW_API void se97b_test(void);

DIAGHW_END_DECLS

#endif
