// diag-selftest: runs the hardware self-tests of the board's I2C chips on a
// technician's request. Records go to the system logger as usual and also to
// standard error, so the person at the console sees them as they happen.
//
//   diag-selftest max7325            the whole expander sequence (~146 s)
//   diag-selftest max7325-port ADDR  bit walk and patterns on one port
//   diag-selftest se97b              the sensor test; runs until interrupted
//   diag-selftest --version
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag_version.h"
#include "i2c_services_libs.h"
#include "max7325iop_libs.h"
#include "native_tlog.h"
#include "se97b_sensor_libs.h"

namespace {

constexpr int kExitUsage = 2;

void Usage(const char *prog) {
    fprintf(stderr,
            "usage: %s max7325\n"
            "       %s max7325-port ADDR   (ADDR: 0x58, 0x59, 0x68 or 0x69)\n"
            "       %s se97b               (runs until interrupted)\n"
            "       %s --version\n",
            prog, prog, prog, prog);
}

// One port's test: the P test on 0x68/0x69, the O test on 0x58/0x59.
struct PortTest {
    int32_t addr;
    void (*run)(int32_t addr);
};

constexpr PortTest kPortTests[] = {
    {MAX7325_O_PORT_BAR, max7325_test_O},
    {MAX7325_O_PORT_CTL, max7325_test_O},
    {MAX7325_P_PORT_LED, max7325_test_P},
    {MAX7325_P_PORT_CTL, max7325_test_P},
};

const PortTest *FindPort(const char *text) {
    char *end = nullptr;
    const long addr = strtol(text, &end, 0);
    if (end == text || *end != '\0') return nullptr;
    for (const PortTest &t : kPortTests) {
        if (t.addr == addr) return &t;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "diag-selftest";
    const char *cmd = argc > 1 ? argv[1] : "";
    if (argc == 2 && strcmp(cmd, "--version") == 0) {
        printf("diag-selftest %s\n", DIAG_VERSION);
        return 0;
    }
    const PortTest *port = nullptr;
    const bool wholeExpander = argc == 2 && strcmp(cmd, "max7325") == 0;
    const bool sensor = argc == 2 && strcmp(cmd, "se97b") == 0;
    if (argc == 3 && strcmp(cmd, "max7325-port") == 0) port = FindPort(argv[2]);
    if (!wholeExpander && !sensor && port == nullptr) {
        Usage(prog);
        return kExitUsage;
    }

    tlog_set_outputs(TLOG_TO_SYSLOG | TLOG_TO_STREAM);
    tlog_set_stream("stderr");

    I2cInit();
    if (sensor) {
        se97b_init();
        se97b_test();  // never returns
    }
    max7325_Init();
    if (port != nullptr) {
        port->run(port->addr);
    } else {
        max7325_test();
    }
    return 0;
}
