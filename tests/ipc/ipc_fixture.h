// Test helpers for the IPC library: a private /tmp (and /dev, for syslog)
// so that the well-known endpoints under /tmp/ipc never touch the host, a
// toy service running a real receiver loop on a thread, and descriptor
// accounting to catch leaks.
#pragma once

#include "velipc.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Enters the sandbox once: own mount namespace, tmpfs on /tmp, private /dev.
// Called from a static initialiser, before any thread exists.
bool ipc_sandbox();

// Answers one request: fill `reply` (already a copy of the request) and
// return true to send it, false to stay silent.
using IpcRule = std::function<bool(const velipc_msg &req, velipc_msg &reply)>;

struct IpcService {
    // Binds `path` (or a loopback port when path is empty) and serves on a
    // thread until stop(); a running service is stopped and its record of
    // requests cleared first. Returns the set-up result.
    int32_t start(const std::string &path, IpcRule rule, int32_t port = 0);
    void stop();
    ~IpcService() { stop(); }

    std::vector<velipc_msg> requests();  // copies of every request read
    // Waits (bounded, generously) until `n` requests have been read.
    bool await_requests(size_t n);
    int get_data_results(int32_t code);  // how many get-data calls gave code

    velipc_receiver rcv{};
    IpcRule rule;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<velipc_msg> seen;
    std::vector<int32_t> results;
};

// Replies carrying flags and data; a table-friendly rule builder.
IpcRule reply_with(uint32_t flags, const std::string &data, int32_t data_len = -1);
IpcRule silent();

int open_fd_count();
velipc_msg *new_msg();  // cleared, heap (the record is too big for small stacks)
