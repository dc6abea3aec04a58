#include "i2c_services_libs.h"

DIAGHW_API void I2cInit(void) {}
DIAGHW_API int32_t I2cIsReady(void) { return 0; }
DIAGHW_API int32_t I2cWriteByte(int32_t, int32_t) { return -1; }
DIAGHW_API int32_t I2cSelectiveWriteByte(int32_t, uint32_t, int32_t) { return -1; }
DIAGHW_API int32_t I2cSelectiveWriteWord(int32_t, uint32_t, uint16_t) { return -1; }
DIAGHW_API int32_t I2cReadByte(int32_t, uint8_t *) { return -1; }
DIAGHW_API int32_t I2cSelectiveReadByte(int32_t, uint32_t, uint8_t *) { return -1; }
DIAGHW_API int32_t I2cSelectiveReadWord(int32_t, uint32_t, uint16_t *) { return -1; }
