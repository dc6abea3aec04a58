/* The library's public headers compiled as strict C, and a C program linked
 * against the shared library that logs and calls into the GPIO module. It
 * checks its own output and exits non-zero on any difference. */
#define _POSIX_C_SOURCE 200809L

#include "native_tlog.h"
#include "gpio_libs.h"
#include "i2c_services_libs.h"
#include "max7325iop_libs.h"
#include "se97b_sensor_libs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int contains(const char *text, const char *part) {
    if (strstr(text, part) != NULL) return 1;
    fprintf(stderr, "missing \"%s\" in:\n%s", part, text);
    return 0;
}

int main(void) {
    char path[] = "/tmp/c-api-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    close(fd);

    tlog_set_stream(path);
    tlog_set_outputs(TLOG_TO_STREAM);
    tlog_print("tests/c_api.c", 12, TLOG_FACILITY_USER, TLOG_INFO, "from C %d %s", 42, "ok");

    int32_t value = 0;
    int32_t rc = gpio_read(-1, &value);
    gpio_close(-1);
    tlog_close_stream();

    char text[4096];
    FILE *f = fopen(path, "r");
    if (f == NULL) return 2;
    size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    fclose(f);
    unlink(path);

    int ok = rc == -1 && value == 0;
    ok = contains(text, "        c_api.c:12   from C 42 ok\n") && ok;
    ok = contains(text, "      gpio_libs:") && ok;
    ok = contains(text, " Error gpio_read fd: -1 value: 0x") && ok;
    ok = contains(text, " Error gpio_close fd: -1\n") && ok;
    return ok ? 0 : 1;
}
