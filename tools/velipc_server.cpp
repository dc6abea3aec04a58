// velipc-server: a toy IPC service that prints each request and answers it
// by one rule.
//   velipc-server ENDPOINT [--reply-byte N | --error | --silent | --echo] [--count N]
//   velipc-server --version
// ENDPOINT is a UNIX-domain path, or a number for a loopback TCP port.
#include "velipc.h"

#include "diag_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes requests from one endpoint until the count is reached, passing each through print, answer
// and reply in a single message buffer. The options are first folded into a velipc_tool_rule,
// which velipc_tool_answer applies to every request. The struct and both functions are declared
// here by hand, so the layout, the signatures and the kind numbers have to stay equal to those in
// velipc_tools.cpp and velipc_print.cpp.
struct velipc_tool_rule {
    int32_t kind;
    uint8_t byte;
};
bool velipc_tool_answer(const velipc_tool_rule *rule, const velipc_msg *req, velipc_msg *reply);
void velipc_tool_print(FILE *out, const char *tag, const velipc_msg *m);

static int usage() {
    std::fprintf(stderr,
                 "usage: velipc-server ENDPOINT [--reply-byte N | --error | --silent | --echo]\n"
                 "                     [--count N]\n"
                 "       velipc-server --version\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velipc-server %s\n", DIAG_VERSION);
        return 0;
    }
    if (argc < 2) return usage();
    const char *endpoint = argv[1];
    // Without options the answer is one zero byte, as with --reply-byte 0.
    velipc_tool_rule rule{0, 0};
    long count = -1;  // requests to serve before leaving; -1 for ever
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        // The numbers are those of the VELIPC_TOOL_ enum in velipc_tools.cpp. If several rule
        // options are given, the last one sets the kind.
        if (!std::strcmp(a, "--error")) rule.kind = 1;
        else if (!std::strcmp(a, "--silent")) rule.kind = 2;
        else if (!std::strcmp(a, "--echo")) rule.kind = 3;
        else if (!std::strcmp(a, "--reply-byte") && i + 1 < argc) {
            rule.kind = 0;
            rule.byte = static_cast<uint8_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (!std::strcmp(a, "--count") && i + 1 < argc) {
            count = std::strtol(argv[++i], nullptr, 0);
        } else {
            return usage();
        }
    }
    velipc_receiver rcv;
    char *end = nullptr;
    long port = std::strtol(endpoint, &end, 0);
    int32_t rc = (end && *end == '\0' && end != endpoint)
                     ? velipc_receiver_init(&rcv, static_cast<int32_t>(port))
                     : velipc_receiver_init_domain(&rcv, endpoint);
    if (rc != VELIPC_OK) {
        std::fprintf(stderr, "velipc-server: %s: set-up failed with %d\n", endpoint, rc);
        return 1;
    }
    std::printf("listening on %s\n", endpoint);
    // Output to a pipe is buffered, so without the flush a program waiting for this line would not
    // see it before the first request.
    std::fflush(stdout);
    velipc_msg *msg = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    if (!msg) return 1;
    long served = 0;
    while (count < 0 || served < count) {
        if (velipc_receiver_wait(&rcv, VELIPC_WAIT_FOREVER, 0) != VELIPC_READY) continue;
        for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
            // A wait does not say which channel is ready, so all are tried and those that yield no
            // message are skipped.
            if (velipc_receiver_get_data(&rcv, msg, i) != VELIPC_OK) continue;
            char tag[32];
            std::snprintf(tag, sizeof tag, "request[%d]", i);
            velipc_tool_print(stdout, tag, msg);
            // Request and reply share one buffer, so header fields the rule leaves alone go back
            // as they came, and an echo needs no copying. A silent rule returns false and sends
            // nothing, but the request still counts as served.
            if (velipc_tool_answer(&rule, msg, msg))
                velipc_receiver_reply(&rcv, msg, VELIPC_CURRENT_CHANNEL);
            std::fflush(stdout);
            ++served;
        }
    }
    std::free(msg);
    velipc_receiver_close(&rcv);
    return 0;
}
