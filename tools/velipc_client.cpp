// velipc-client: send one typed request to an IPC endpoint and print the
// reply.
//   velipc-client ENDPOINT --type N [--param N] [--data TEXT] [--timeout S] [--no-reply]
//   velipc-client --version
// ENDPOINT is a UNIX-domain path, or a number for a loopback TCP port.
// Exit status: 0 on a reply, else the library's result code.
#include "velipc.h"

#include "diag_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the command line into one velipc_msg, sends it over TCP or a UNIX-domain socket, and
// reuses the same buffer for the reply. A single result code runs through set-up, send, wait and
// receive: each step happens only if the one before succeeded, and the final code becomes the exit
// status. The printing function is declared here by hand, so this line has to match its definition
// in velipc_print.cpp.
void velipc_tool_print(FILE *out, const char *tag, const velipc_msg *m);

static int usage() {
    std::fprintf(stderr,
                 "usage: velipc-client ENDPOINT --type N [--param N] [--aux N] [--data TEXT]\n"
                 "                     [--file-path PATH] [--timeout S] [--no-reply]\n"
                 "       velipc-client --version\n");
    return 2;
}

// Accepts a number only if it fills the whole string, so "12x" and "" fail. Base 0 takes C
// notation: 0x10 is 16 and 010 is 8. *out is written even on failure.
static bool parse_num(const char *s, long *out) {
    char *end = nullptr;
    *out = std::strtol(s, &end, 0);
    return end && end != s && *end == '\0';
}

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velipc-client %s\n", DIAG_VERSION);
        return 0;
    }
    if (argc < 2) return usage();
    const char *endpoint = argv[1];
    // -1 marks the type as not given; the check after the loop makes --type the one required
    // option.
    long type = -1, param = 0, aux = 0, timeout = VELIPC_REPLY_TIMEOUT;
    const char *data = nullptr;
    const char *file_path = nullptr;
    bool want_reply = true;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Handled before the value check because it is the only option without a value, and so may
        // stand last.
        if (!std::strcmp(a, "--no-reply")) {
            want_reply = false;
            continue;
        }
        if (!v) return usage();
        bool ok = true;
        if (!std::strcmp(a, "--type")) ok = parse_num(v, &type);
        else if (!std::strcmp(a, "--param")) ok = parse_num(v, &param);
        else if (!std::strcmp(a, "--aux")) ok = parse_num(v, &aux);
        else if (!std::strcmp(a, "--timeout")) ok = parse_num(v, &timeout);
        else if (!std::strcmp(a, "--data")) data = v;
        else if (!std::strcmp(a, "--file-path")) file_path = v;
        else return usage();
        if (!ok) return usage();
        // Steps over the value just used, so it is not read as an option.
        ++i;
    }
    if (type < 0) return usage();

    velipc_msg *msg = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    if (!msg) return VELIPC_FAILED;
    msg->msg_type = static_cast<int32_t>(type);
    msg->param = static_cast<int32_t>(param);
    msg->aux = static_cast<int32_t>(aux);
    if (file_path) std::snprintf(msg->file_path, sizeof msg->file_path, "%s", file_path);
    if (data) {
        // Longer text is cut to leave room for a final NUL, which calloc has already put there.
        // The length counts it: "abc" is sent with data_len 4.
        size_t n = strnlen(data, VELIPC_DATA_MAX - 1);
        std::memcpy(msg->data, data, n);
        msg->data_len = static_cast<int32_t>(n + 1);
    }

    velipc_sender h;
    long port;
    // "5000" is taken as a port, while "/tmp/x.sock" does not parse as a number and is used as a
    // path.
    int32_t rc = parse_num(endpoint, &port) ? velipc_sender_init(&h, static_cast<int32_t>(port))
                                            : velipc_sender_init_domain(&h, endpoint);
    if (rc == VELIPC_OK) rc = velipc_sender_send(&h, msg);
    if (rc == VELIPC_OK && want_reply) {
        rc = velipc_sender_wait(&h, static_cast<int32_t>(timeout));
        // Any other wait result, such as a timeout, skips the receive and stays in rc as the exit
        // status.
        if (rc == VELIPC_READY) rc = velipc_sender_receive(&h, msg);
        if (rc == VELIPC_OK) velipc_tool_print(stdout, "reply", msg);
    }
    velipc_sender_close(&h);
    std::free(msg);
    if (rc != VELIPC_OK) std::fprintf(stderr, "velipc-client: %s: result %d\n", endpoint, rc);
    return rc;
}
