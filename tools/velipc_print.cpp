// Printing of a message for the IPC tools: header fields, then the data as
// text when it is printable, else as hex.
//
//   void velipc_tool_print(FILE *out, const char *tag, const velipc_msg *m);
#include "velipc.h"

#include <cctype>
#include <cstdio>

void velipc_tool_print(FILE *out, const char *tag, const velipc_msg *m) {
    int32_t len = m->data_len;
    if (len < 0) len = 0;
    if (len > VELIPC_DATA_MAX) len = VELIPC_DATA_MAX;
    std::fprintf(out,
                 "%s sender_id=%d pid=%d tid=%d msg_type=0x%04x param=%d aux=%d flags=0x%x "
                 "data_len=%d file_path=\"%.*s\"\n",
                 tag, m->sender_id, m->pid, m->tid, static_cast<unsigned>(m->msg_type), m->param,
                 m->aux, m->flags, m->data_len, VELIPC_FILE_PATH_MAX, m->file_path);
    bool text = true;
    int32_t end = len;
    while (end > 0 && m->data[end - 1] == 0) --end;  // a trailing NUL is still text
    for (int32_t i = 0; i < end && text; ++i)
        text = std::isprint(m->data[i]) || m->data[i] == '\n' || m->data[i] == '\t';
    if (len == 0) return;
    if (text) {
        std::fprintf(out, "%s data: %.*s\n", tag, static_cast<int>(end), m->data);
        return;
    }
    std::fprintf(out, "%s data:", tag);
    for (int32_t i = 0; i < len; ++i) std::fprintf(out, "%s%02x", i % 32 ? " " : "\n  ", m->data[i]);
    std::fprintf(out, "\n");
}
