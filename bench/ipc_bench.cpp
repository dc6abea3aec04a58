// IPC library speed, each case beside a baseline of ours that moves the same
// 24884-byte record over a UNIX stream socket with plain blocking
// read/write and nothing else:
//   HeldHandle   send/wait/receive on one connection   vs  blocking echo
//   OneShot      velipc_send_and_get_msg(NULL, ...)     vs  connect/echo/close
//   FiftyClients one receiver, 50 connections           vs  select echo server
// A summary of the ratios follows the benchmark table.
#include "velipc.h"

#include <benchmark/benchmark.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// FiftyClients sends exactly this many raw bytes to both kinds of server, so it has to equal the
// record the velipc receiver takes off the stream.
constexpr size_t MSG = VELIPC_MSG_SIZE;
constexpr int CLIENTS = VELIPC_MAX_CHANNELS;

// Set by main before the benchmarks run; path_for reads it each time a benchmark builds its socket
// path.
std::string bench_dir;

std::string path_for(const char *name) { return bench_dir + "/" + name; }

// A stream socket may take only part of a record, so the loop goes on from where write stopped: if
// 20000 of 24884 bytes are taken, c moves on by 20000 and n falls to 4884. An error or a zero
// return gives false, with part of the record perhaps already sent.
bool write_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        // Zero means the peer has closed. BaselineServer relies on this false result to notice
        // that a client has gone and drop its connection.
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

sockaddr_un addr_of(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The size limit keeps the path inside sun_path and terminated; a longer path would be cut
    // short. The longest one built here, ending in oneshot.base, has 34 characters.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

int listen_on(const std::string &path) {
    // bind fails if the path already exists. The benchmark library may call a benchmark function
    // several times while it settles the iteration count, and each call makes a new server on the
    // same path, whose socket file BaselineServer leaves behind.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = addr_of(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = addr_of(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ------------------------------------------------------------ servers

// The velipc service loop: answers every request by echoing it.
struct VelipcServer {
    // The receiver is initialised before the constructor returns, so a client may connect straight
    // away. If that fails, ok stays false and no thread starts. The thread holds this, so the
    // object must stay where it was built.
    explicit VelipcServer(const std::string &path) {
        if (velipc_receiver_init_domain(&rcv, path.c_str()) != VELIPC_OK) return;
        ok = true;
        th = std::thread([this] {
            velipc_msg *m = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
            while (!stop) {
                // The wait is bounded so that the loop gets back to testing stop even when no
                // client sends anything.
                if (velipc_receiver_wait(&rcv, 0, 100000) != VELIPC_READY) continue;
                for (int32_t i = 0; i < VELIPC_MAX_CHANNELS; ++i)
                    if (velipc_receiver_get_data(&rcv, m, i) == VELIPC_OK)
                        velipc_receiver_reply(&rcv, m, VELIPC_CURRENT_CHANNEL);
            }
            std::free(m);
        });
    }
    ~VelipcServer() {
        // The order matters: the thread uses rcv until it is joined, so the receiver may be closed
        // only afterwards.
        stop = true;
        if (th.joinable()) th.join();
        if (ok) velipc_receiver_close(&rcv);
    }
    velipc_receiver rcv{};
    std::atomic<bool> stop{false};
    bool ok = false;
    std::thread th;
};

// Baseline: select over the listening socket and every connection; a ready
// connection is read whole with blocking reads and echoed with blocking
// writes. A one-shot client is served until it closes.
struct BaselineServer {
    explicit BaselineServer(const std::string &path) {
        lfd = listen_on(path);
        if (lfd < 0) return;
        th = std::thread([this] {
            std::vector<int> conns;
            std::vector<char> buf(MSG);
            while (!stop) {
                // select overwrites the set with the ready descriptors, and Linux also changes the
                // timeout, so both are built afresh on every pass.
                fd_set set;
                FD_ZERO(&set);
                FD_SET(lfd, &set);
                int maxfd = lfd;
                for (int c : conns) {
                    FD_SET(c, &set);
                    if (c > maxfd) maxfd = c;
                }
                timeval tv{0, 100000};
                if (select(maxfd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
                // One connection is accepted per pass; others stay in the backlog and keep lfd
                // readable. The new descriptor was not in the set given to select, so its first
                // request is read on a later pass.
                if (FD_ISSET(lfd, &set)) conns.push_back(accept(lfd, nullptr, nullptr));
                // There is no increment here because erasing moves the next connection into slot
                // i: with three connections, dropping index 1 puts the third at index 1, and
                // stepping on would skip it.
                for (size_t i = 0; i < conns.size();) {
                    int c = conns[i];
                    if (FD_ISSET(c, &set) && !(read_all(c, buf.data(), MSG) && write_all(c, buf.data(), MSG))) {
                        close(c);
                        conns.erase(conns.begin() + long(i));
                        continue;
                    }
                    ++i;
                }
            }
            for (int c : conns) close(c);
        });
    }
    ~BaselineServer() {
        stop = true;
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
    }
    int lfd = -1;
    std::atomic<bool> stop{false};
    std::thread th;
};

// ------------------------------------------------------------ 1: held handle

void HeldHandle_Velipc(benchmark::State &state) {
    // Server and connection are set up ahead of the state loop, so their cost stays out of the
    // measured time. srv is destroyed last, after the sender has closed.
    VelipcServer srv(path_for("held.ipc"));
    velipc_sender h;
    if (!srv.ok || velipc_sender_init_domain(&h, path_for("held.ipc").c_str()) != VELIPC_OK) {
        state.SkipWithError("set-up failed");
        return;
    }
    velipc_msg *m = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    for (auto _ : state) {
        // The reply lands in the same m that carried the request, so each round sends back what
        // the last one received.
        if (velipc_sender_send(&h, m) != VELIPC_OK || velipc_sender_wait(&h, 5) != VELIPC_READY ||
            velipc_sender_receive(&h, m) != VELIPC_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    velipc_sender_close(&h);
    std::free(m);
}

void HeldHandle_Baseline(benchmark::State &state) {
    BaselineServer srv(path_for("held.base"));
    int fd = connect_to(path_for("held.base"));
    if (fd < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<char> buf(MSG);
    for (auto _ : state) {
        if (!write_all(fd, buf.data(), MSG) || !read_all(fd, buf.data(), MSG)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    close(fd);
}

// ------------------------------------------------------------ 2: one-shot

void OneShot_Velipc(benchmark::State &state) {
    VelipcServer srv(path_for("oneshot.ipc"));
    const std::string p = path_for("oneshot.ipc");
    velipc_msg *m = static_cast<velipc_msg *>(std::calloc(1, sizeof(velipc_msg)));
    for (auto _ : state) {
        if (velipc_send_and_get_msg(nullptr, m, m, p.c_str()) != VELIPC_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    std::free(m);
}

void OneShot_Baseline(benchmark::State &state) {
    BaselineServer srv(path_for("oneshot.base"));
    const std::string p = path_for("oneshot.base");
    std::vector<char> buf(MSG);
    for (auto _ : state) {
        // Connecting and closing belong inside the loop here, because the one-shot case measures
        // the whole life of a connection.
        int fd = connect_to(p);
        bool ok = fd >= 0 && write_all(fd, buf.data(), MSG) && read_all(fd, buf.data(), MSG);
        if (fd >= 0) close(fd);
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

// ------------------------------------------------------------ 3: fifty clients

// One round: every one of the 50 connections sends a request, then every
// reply is read. The server sees 50 concurrent clients.
template <bool UseVelipc>
void FiftyClients(benchmark::State &state) {
    const std::string p = path_for(UseVelipc ? "fifty.ipc" : "fifty.base");
    VelipcServer *vs = nullptr;
    BaselineServer *bs = nullptr;
    if (UseVelipc) vs = new VelipcServer(p);
    else bs = new BaselineServer(p);
    std::vector<int> fds;
    for (int i = 0; i < CLIENTS; ++i) fds.push_back(connect_to(p));
    std::vector<char> buf(MSG);
    bool ok = true;
    for (int fd : fds) ok = ok && fd >= 0;
    for (auto _ : state) {
        if (!ok) break;
        // No reply is read until all requests are written, so early replies wait in the kernel's
        // socket buffers. After the first failure, ok short-circuits the remaining calls.
        for (int fd : fds) ok = ok && write_all(fd, buf.data(), MSG);
        for (int fd : fds) ok = ok && read_all(fd, buf.data(), MSG);
    }
    if (!ok) state.SkipWithError("exchange failed");
    // A round counts as CLIENTS exchanges: 200 iterations with 50 clients give 10000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * CLIENTS);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    delete vs;
    delete bs;
}

// The servers work in their own threads, so wall time is measured rather than the calling thread's
// CPU time. This also adds the "/real_time" suffix that the summary looks up.
BENCHMARK(HeldHandle_Velipc)->UseRealTime();
BENCHMARK(HeldHandle_Baseline)->UseRealTime();
BENCHMARK(OneShot_Velipc)->UseRealTime();
BENCHMARK(OneShot_Baseline)->UseRealTime();
// Name replaces the template spelling, so that main can find the result under the key it passes to
// ratio.
BENCHMARK(FiftyClients<true>)->Name("FiftyClients_Velipc")->UseRealTime();
BENCHMARK(FiftyClients<false>)->Name("FiftyClients_Baseline")->UseRealTime();

// Keeps the real time per iteration of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Repetitions share a name, so the last one overwrites the others, while the median arrives
    // under a name of its own. The base class call still prints the usual table.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred && r.iterations > 0)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();  // ns
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/bench_ipc_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    bench_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Gives time a over time b, so 30000 ns against 24000 ns is 1.25. It gives -1 when either
    // result is absent, as when a filter left it out or the run failed.
    auto ratio = [&](const char *a, const char *b) {
        // With --benchmark_repetitions the median is used, else the one run.
        auto pick = [&](const char *n) {
            auto it = rep.ns.find(std::string(n) + "/real_time_median");
            return it != rep.ns.end() ? it : rep.ns.find(std::string(n) + "/real_time");
        };
        auto x = pick(a);
        auto y = pick(b);
        return (x == rep.ns.end() || y == rep.ns.end() || y->second == 0) ? -1.0 : x->second / y->second;
    };
    double held = ratio("HeldHandle_Velipc", "HeldHandle_Baseline");
    double one = ratio("OneShot_Velipc", "OneShot_Baseline");
    double fifty_time = ratio("FiftyClients_Velipc", "FiftyClients_Baseline");
    std::printf("\nSummary (velipc / baseline):\n");
    std::printf("  held handle exchange time  %.3fx  (goal <= 1.25)\n", held);
    std::printf("  one-shot exchange time     %.3fx  (goal <= 1.25)\n", one);
    // Both servers handle the same number of exchanges per round, so relative throughput is the
    // inverse of relative time: 1.25 times the time is 0.80 of the throughput.
    std::printf("  fifty clients throughput   %.3fx  (goal >= 0.80)\n",
                fifty_time > 0 ? 1.0 / fifty_time : -1.0);
    // rmdir removes only an empty directory, so the socket files go first; unlink simply fails for
    // those a filtered run never created.
    for (const char *f : {"held.ipc", "held.base", "oneshot.ipc", "oneshot.base", "fifty.ipc", "fifty.base"})
        unlink(path_for(f).c_str());
    rmdir(tmpl);
    benchmark::Shutdown();
    return 0;
}
