/* Sysfs GPIO access under /sys/class/gpio: one-shot operations by line
 * number, and handle operations on a line's value file kept open. */
#ifndef GPIO_LIBS_H
#define GPIO_LIBS_H

#include <stdint.h>
#include "diaghw_export.h"

DIAGHW_BEGIN_DECLS

/* All return 0 on success and -1 on failure unless noted. */
DIAGHW_API int32_t gpio_export(int32_t gpio);
DIAGHW_API int32_t gpio_unexport(int32_t gpio);
DIAGHW_API int32_t gpio_set_direction(int32_t gpio, int32_t output);
DIAGHW_API int32_t gpio_set_edge(int32_t gpio, const char *edge);
DIAGHW_API int32_t gpio_set_value(int32_t gpio, int32_t value);
DIAGHW_API int32_t gpio_get_value(int32_t gpio, int32_t *value_out);
/* Returns the open value-file handle, or -1. */
DIAGHW_API int32_t gpio_open(int32_t gpio, int32_t output);
DIAGHW_API int32_t gpio_write(int32_t handle, int32_t value);
DIAGHW_API int32_t gpio_read(int32_t handle, int32_t *value_out);
DIAGHW_API void gpio_close(int32_t handle);

DIAGHW_END_DECLS

#endif
