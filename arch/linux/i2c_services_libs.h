/* I2C SMBus services on bus 0 (/dev/i2c-0). Every transfer selects its
 * device with I2C_SLAVE_FORCE and issues one I2C_SMBUS request, serialised
 * across all processes by the named semaphore "/i2c_sem". Devices are named
 * by their 7-bit address; only the board's table of devices is accepted. */
#ifndef I2C_SERVICES_LIBS_H
#define I2C_SERVICES_LIBS_H

#include <stdint.h>
#include "diaghw_export.h"

DIAGHW_BEGIN_DECLS

#define I2C_DEV_PATH "/dev/i2c-0"
#define I2C_SEM_NAME "/i2c_sem"

DIAGHW_API void I2cInit(void);
DIAGHW_API int32_t I2cIsReady(void);
/* Transfers: 0 on success, -1 on failure. */
DIAGHW_API int32_t I2cWriteByte(int32_t addr, int32_t value);
DIAGHW_API int32_t I2cSelectiveWriteByte(int32_t addr, uint32_t offset, int32_t value);
DIAGHW_API int32_t I2cSelectiveWriteWord(int32_t addr, uint32_t offset, uint16_t value);
DIAGHW_API int32_t I2cReadByte(int32_t addr, uint8_t *data);
DIAGHW_API int32_t I2cSelectiveReadByte(int32_t addr, uint32_t offset, uint8_t *data);
DIAGHW_API int32_t I2cSelectiveReadWord(int32_t addr, uint32_t offset, uint16_t *data);

DIAGHW_END_DECLS

#endif
