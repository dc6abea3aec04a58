#include "se97b_sensor_libs.h"

#include <unistd.h>

DIAGHW_API void se97b_init(void) {}
DIAGHW_API int32_t se97b_is_init(void) { return 0; }
DIAGHW_API int32_t se97b_read_temperature(int32_t *, uint8_t *) { return -1; }
DIAGHW_API int32_t se97b_read_limit(int32_t, int32_t *) { return -1; }
DIAGHW_API int32_t se97b_set_limit(int32_t, int32_t) { return -1; }
DIAGHW_API void se97b_shutdown(int32_t) {}
DIAGHW_API void se97b_hysteresis(int32_t) {}
DIAGHW_API void se97b_event_output(int32_t) {}
DIAGHW_API int32_t se97b_manufacturer_id(uint16_t *) { return -1; }
DIAGHW_API int32_t se97b_device_id(uint16_t *) { return -1; }
DIAGHW_API int32_t se97b_reg_read(uint32_t, uint16_t *) { return -1; }
DIAGHW_API int32_t se97b_reg_write(uint32_t, uint16_t) { return -1; }
DIAGHW_API void se97b_temp_print(int32_t, uint8_t) {}
DIAGHW_API void se97b_limit_print(int32_t, int32_t) {}
DIAGHW_API void se97b_test(void) {
    for (;;) pause();
}
