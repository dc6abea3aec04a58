// The answering rule of the toy IPC service, kept apart from the program so
// that other test services can answer the same way.
//
//   struct velipc_tool_rule { int32_t kind; uint8_t byte; };
//   bool velipc_tool_answer(const velipc_tool_rule *rule, const velipc_msg *req,
//                           velipc_msg *reply);
#include "velipc.h"

#include <cstring>

enum : int32_t {
    VELIPC_TOOL_REPLY_BYTE = 0,  // done, data = one byte
    VELIPC_TOOL_ERROR = 1,       // refused
    VELIPC_TOOL_SILENT = 2,      // no reply at all
    VELIPC_TOOL_ECHO = 3,        // done, the request's data sent back
};

struct velipc_tool_rule {
    int32_t kind;
    uint8_t byte;
};

// Fills `reply` from `req` by the rule; false means: send nothing.
bool velipc_tool_answer(const velipc_tool_rule *rule, const velipc_msg *req, velipc_msg *reply) {
    if (rule->kind == VELIPC_TOOL_SILENT) return false;
    if (reply != req) std::memcpy(reply, req, sizeof *reply);
    reply->flags = 0;
    switch (rule->kind) {
    case VELIPC_TOOL_ERROR:
        reply->flags = VELIPC_FLAG_ERROR;
        reply->data_len = 0;
        std::memset(reply->data, 0, sizeof reply->data);
        break;
    case VELIPC_TOOL_ECHO:
        reply->flags = VELIPC_FLAG_DONE;
        break;
    default:
        reply->flags = VELIPC_FLAG_DONE;
        std::memset(reply->data, 0, sizeof reply->data);
        reply->data[0] = rule->byte;
        reply->data_len = 1;
        break;
    }
    return true;
}
