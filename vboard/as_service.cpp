// The platform's `as` service as the board offers it: a receiver of our own
// IPC library on "/tmp/ipc/as.ipc", served by one thread of the simulator
// (the simulator lives in the board's mount namespace, so the socket file
// lands in the board's private /tmp). A board command chooses how it
// answers: with a byte, not at all, with a refusal, or by being absent.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "board.h"
#include "velipc.h"

namespace vb {
namespace {

std::mutex mu;
std::condition_variable cv;
AsMode want_mode = AsMode::Answer;
int want_byte = 0;
uint64_t want_gen = 0;      // bumped by every change asked for
uint64_t done_gen = 0;      // the change the service thread has applied
AsInfo info;                // what the service does now

// The receiver is polled in short slices so that a change of mode is taken
// up quickly; the answer itself goes out as soon as a request is read.
constexpr int kSliceUs = 50 * 1000;

void apply(velipc_receiver *rcv, bool *open, AsMode mode, bool asked) {
    if (mode != AsMode::Off && !*open) {
        int32_t rc = velipc_receiver_init_domain(rcv, VELIPC_EP_AS);
        *open = rc == VELIPC_OK;
        if (!*open && asked) log_add(-2, "as service: cannot listen on " VELIPC_EP_AS ", result " + std::to_string(rc));
    } else if (mode == AsMode::Off && *open) {
        velipc_receiver_close(rcv);
        unlink(VELIPC_EP_AS);   // absent: no socket file, as with no service running
        *open = false;
    }
}

// One request: counted, then answered by the mode in force.
void serve(velipc_receiver *rcv, velipc_msg *msg) {
    AsMode mode;
    int byte;
    {
        std::lock_guard<std::mutex> g(mu);
        mode = info.mode;
        byte = info.byte;
        ++info.requests;
        if (msg->msg_type == VELIPC_AS_QUERY) ++info.queries;
        if (mode == AsMode::Silent) ++info.unanswered;
    }
    change_notify();
    if (mode == AsMode::Silent) return;   // read, never answered; the connection stays
    msg->flags = mode == AsMode::Error ? VELIPC_FLAG_ERROR : VELIPC_FLAG_DONE;
    memset(msg->data, 0, sizeof msg->data);
    msg->data_len = 0;
    if (mode == AsMode::Answer) {
        msg->data[0] = uint8_t(byte);
        msg->data_len = 1;
    }
    velipc_receiver_reply(rcv, msg, VELIPC_CURRENT_CHANNEL);
}

void service_thread() {
    velipc_receiver rcv{};
    rcv.listen_fd = -1;
    rcv.state = VELIPC_NOT_OPEN;
    bool open = false;
    auto *msg = static_cast<velipc_msg *>(calloc(1, sizeof(velipc_msg)));
    for (;;) {
        AsMode mode;
        uint64_t gen;
        {
            std::unique_lock<std::mutex> g(mu);
            mode = want_mode;
            gen = want_gen;
            info.byte = want_byte;
        }
        if (gen != done_gen || (mode != AsMode::Off && !open)) apply(&rcv, &open, mode, gen != done_gen);
        {
            std::lock_guard<std::mutex> g(mu);
            info.mode = mode;
            info.listening = open;
            done_gen = gen;
        }
        cv.notify_all();
        if (!open || !msg) {
            std::unique_lock<std::mutex> g(mu);
            cv.wait_for(g, std::chrono::milliseconds(kSliceUs / 1000), [&] { return want_gen != gen; });
            continue;
        }
        if (velipc_receiver_wait(&rcv, 0, kSliceUs) != VELIPC_READY) continue;
        for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i)
            if (velipc_receiver_get_data(&rcv, msg, i) == VELIPC_OK) serve(&rcv, msg);
    }
}

}  // namespace

const char *as_mode_name(AsMode m) {
    switch (m) {
    case AsMode::Answer: return "answer";
    case AsMode::Silent: return "silent";
    case AsMode::Error: return "error";
    case AsMode::Off: return "off";
    }
    return "?";
}

// VBOARD_AS=raw in the board's environment puts the stand-in of as_raw.cpp
// in this service's place.
bool raw() {
    static const bool r = [] {
        const char *v = getenv("VBOARD_AS");
        return v && strcmp(v, "raw") == 0;
    }();
    return r;
}

bool as_start(std::string *err) {
    if (raw()) return as_raw_start(err);
    std::thread(service_thread).detach();
    if (as_set(AsMode::Answer, 0) != 0) {
        *err = "the as service did not start";
        return false;
    }
    return true;
}

int as_set(AsMode mode, int byte) {
    if (raw()) return as_raw_set(mode, byte);
    uint64_t gen;
    {
        std::unique_lock<std::mutex> g(mu);
        want_mode = mode;
        if (mode == AsMode::Answer) want_byte = byte & 0xff;
        gen = ++want_gen;
        cv.notify_all();
        // The change is in force when the command returns: the socket file is
        // there (or gone) and the next request gets the new answer.
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done_gen >= gen; })) return ETIMEDOUT;
        if (mode != AsMode::Off && !info.listening) return EADDRNOTAVAIL;
    }
    inputs_touched();
    return 0;
}

AsInfo as_info() {
    if (raw()) return as_raw_info();
    std::lock_guard<std::mutex> g(mu);
    return info;
}

}  // namespace vb
