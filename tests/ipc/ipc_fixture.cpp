/*
 * Serves scripted IPC requests on a background thread: it waits for traffic, tries the channels,
 * records each result and lets the rule decide whether a reply goes out. The test thread and the
 * serving thread share the records under one lock and the stop flag as an atomic. The receiver and
 * the rule have no lock, so they are set before the thread starts, and the receiver is closed
 * after it has ended.
 */
#include "ipc_fixture.h"

#include "sandbox.h"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

bool ipc_sandbox() {
    static const bool ok = sandbox_enter() && sandbox_tmpfs("/tmp") && sandbox_private_dev();
    return ok;
}

int32_t IpcService::start(const std::string &path, IpcRule r, int32_t port) {
    // Must come first: assigning to a std::thread that is still joinable ends the program.
    stop();
    rule = std::move(r);
    {
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
        results.clear();
    }
    int32_t rc = path.empty() ? velipc_receiver_init(&rcv, port)
                              : velipc_receiver_init_domain(&rcv, path.c_str());
    if (rc != VELIPC_OK) return rc;
    stopping = false;
    thread = std::thread([this] {
        velipc_msg *msg = new_msg();
        while (!stopping) {
            // Bounded so that stop() is seen; nothing is asserted on timing.
            if (velipc_receiver_wait(&rcv, 0, 20000) != VELIPC_READY) continue;
            for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i) {
                int32_t got = velipc_receiver_get_data(&rcv, msg, i);
                {
                    std::lock_guard<std::mutex> g(lock);
                    results.push_back(got);
                    // Recorded before the reply is sent, so a client that has its answer finds its
                    // request here. The lock is released before the rule runs.
                    if (got == VELIPC_OK) seen.push_back(*msg);
                }
                if (got != VELIPC_OK) continue;
                velipc_msg *reply = new_msg();
                *reply = *msg;
                if (rule(*msg, *reply)) velipc_receiver_reply(&rcv, reply, VELIPC_CURRENT_CHANNEL);
                std::free(reply);
            }
        }
        std::free(msg);
    });
    return VELIPC_OK;
}

void IpcService::stop() {
    // Makes a second call, or one after a failed start(), do nothing.
    if (!thread.joinable()) return;
    stopping = true;
    thread.join();
    velipc_receiver_close(&rcv);
}

std::vector<velipc_msg> IpcService::requests() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

bool IpcService::await_requests(size_t n) {
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (seen.size() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int IpcService::get_data_results(int32_t code) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (int32_t r : results) n += r == code;
    return n;
}

IpcRule reply_with(uint32_t flags, const std::string &data, int32_t data_len) {
    return [=](const velipc_msg &, velipc_msg &reply) {
        std::memset(reply.data, 0, sizeof reply.data);
        std::memcpy(reply.data, data.data(), data.size());
        // A length of 0 or more is sent as given, even if it disagrees with the data.
        reply.data_len = data_len < 0 ? static_cast<int32_t>(data.size()) : data_len;
        reply.flags = flags;
        return true;
    };
}

IpcRule silent() {
    return [](const velipc_msg &, velipc_msg &) { return false; };
}

int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    // Includes "." and ".." and the descriptor of this listing, so compare two counts rather than
    // using one alone.
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

velipc_msg *new_msg() {
    return static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
}
