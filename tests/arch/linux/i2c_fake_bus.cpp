/*
 * Simulates an I2C adapter inside the test process. The linker sends ioctl and the blocking calls
 * to the wrappers at the end, which pass requests on bus descriptors to the model and others to
 * the kernel. An I2C_SLAVE_FORCE stores the address and the selecting thread; a later I2C_SMBUS
 * uses that address to reach the register model or the port model, and the transfer is logged.
 * Model state lives in shared memory created before main(), so forked children change the same
 * bus, while the call counters belong to each process.
 */
#include "i2c_fake_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "sandbox.h"

extern "C" {
// With --wrap=ioctl the linker binds calls of ioctl to __wrap_ioctl and __real_ioctl to the C
// library's own. C linkage keeps these names unmangled so that they match.
int __real_ioctl(int fd, unsigned long request, ...);
int __real_sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *at);
int __wrap_ioctl(int fd, unsigned long request, ...);
int __wrap_sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *at);
unsigned __wrap_sleep(unsigned seconds);
int __wrap_nanosleep(const struct timespec *req, struct timespec *rem);
int __wrap_usleep(useconds_t usec);
}

namespace {

// Threads of one process count apart: the bus lock serialises them too.
int Tid() { return static_cast<int>(syscall(SYS_gettid)); }

FakeBus *bus = nullptr;
FakeCalls calls;
bool sandboxOk = false;

int PortIndex(int addr) {
    switch (addr) {
        case 0x58: return 0;
        case 0x59: return 1;
        case 0x68: return 2;
        case 0x69: return 3;
        default: return -1;
    }
}

// Identifies the bus by the path behind the descriptor, so reopened or duplicated descriptors
// count too. A closed or negative one yields false and gets its error from the real ioctl.
bool IsBusFd(int fd) {
    if (fd < 0) return false;
    char link[64];
    char target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return strcmp(target, "/dev/i2c-0") == 0;
}

void Record(int addr, bool read, bool ok, std::initializer_list<int> bytes) {
    if (!bus->record) return;
    // The atomic increment gives each transfer its own slot, even between processes. The count
    // runs on past the end of the log, so readers must clamp it.
    int i = bus->count.fetch_add(1);
    if (i >= static_cast<int>(sizeof bus->log / sizeof bus->log[0])) return;
    FakeXfer &x = bus->log[i];
    x.addr = static_cast<uint8_t>(addr);
    x.read = read;
    x.ok = ok;
    x.n = 0;
    for (int b : bytes) x.bytes[x.n++] = static_cast<uint8_t>(b);
}

// Finds the calling thread's slot or claims a free one by swapping 0 for its id. Slots stay
// claimed until fake_bus_reset().
FakeBus::Reader &ReaderSlot() {
    int pid = Tid();
    for (auto &r : bus->readers) {
        int expected = 0;
        if (r.pid.load() == pid || r.pid.compare_exchange_strong(expected, pid)) return r;
    }
    return bus->readers[0];
}

int Fail(int err) {
    errno = err;
    return -1;
}

int Se97b(const i2c_smbus_ioctl_data &req) {
    const int reg = req.command;
    if (req.size == I2C_SMBUS_WORD_DATA) {
        if (req.read_write == I2C_SMBUS_READ) {
            uint16_t v = reg < 8 ? bus->se97b[reg] : 0;
            // Most significant byte first: it lands in the low half of word.
            req.data->word = static_cast<uint16_t>((v >> 8) | (v << 8));
            // Logged in bus order, not in host order: register 5 holding 0x0190 gives the caller
            // word 0x9001 and the log "18 R 05 01 90".
            Record(0x18, true, true, {reg, v >> 8, v & 0xFF});
        } else {
            uint16_t w = req.data->word;
            uint16_t v = static_cast<uint16_t>((w >> 8) | (w << 8));
            // Only registers 1 to 4 take a write; one to another register still succeeds and is
            // logged, but changes nothing.
            if (reg >= 1 && reg <= 4) bus->se97b[reg] = v;
            Record(0x18, false, true, {reg, w & 0xFF, w >> 8});
        }
        return 0;
    }
    if (req.size == I2C_SMBUS_BYTE_DATA) {
        if (req.read_write == I2C_SMBUS_READ) {
            req.data->byte = static_cast<uint8_t>(reg < 8 ? bus->se97b[reg] >> 8 : 0);
            Record(0x18, true, true, {reg, req.data->byte});
        } else {
            Record(0x18, false, true, {reg, req.data->byte});
        }
        return 0;
    }
    Record(0x18, req.read_write == I2C_SMBUS_READ, false, {reg});
    return Fail(EIO);
}

int Port(int addr, const i2c_smbus_ioctl_data &req) {
    const int i = PortIndex(addr);
    // Ports have no registers: only plain byte transfers work, and a written value travels in the
    // command field.
    if (req.size != I2C_SMBUS_BYTE) {
        Record(addr, req.read_write == I2C_SMBUS_READ, false, {req.command});
        return Fail(EIO);
    }
    FakeBus::Reader &me = ReaderSlot();
    if (req.read_write == I2C_SMBUS_READ) {
        int v = bus->ports[i] | bus->readOr[i];
        // Compares the stored port value, before readOr is applied, and disarms itself after one
        // wrong answer.
        if (bus->corruptAddr == addr && bus->ports[i] == bus->corruptWhen) {
            v = bus->corruptAnswer;
            bus->corruptAddr = -1;
        }
        req.data->byte = static_cast<uint8_t>(v);
        me.readVersion[i] = bus->portVersion[i];
        Record(addr, true, true, {v});
    } else {
        // Example: two threads read a port at version 4. The first write makes it 5; the second
        // writer still has 4, so its write counts as a lost update. A writer's own version moves
        // along, so it may write again without reading.
        if (me.readVersion[i] != bus->portVersion[i]) bus->lostUpdates++;
        bus->ports[i] = req.command;
        me.readVersion[i] = ++bus->portVersion[i];
        Record(addr, false, true, {req.command});
    }
    return 0;
}

int Smbus(const i2c_smbus_ioctl_data &req) {
    const int addr = bus->selected.load();
    if (bus->selectedBy.load() != Tid()) bus->crossedRequests++;
    const bool read = req.read_write == I2C_SMBUS_READ;
    if (addr < 0 || addr > 127) return Fail(ENXIO);
    // Checked before the device is chosen, so an injected error reaches neither registers nor
    // ports.
    if (bus->failErrno[addr] != 0) {
        Record(addr, read, false, {req.command});
        return Fail(bus->failErrno[addr]);
    }
    if (addr == 0x18) return Se97b(req);
    if (PortIndex(addr) >= 0) return Port(addr, req);
    Record(addr, read, false, {req.command});
    return Fail(ENXIO);
}

// Runs as a static constructor, so the mapping exists before a test can fork and children inherit
// it.
struct Init {
    Init() {
        void *m = mmap(nullptr, sizeof(FakeBus), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        bus = m == MAP_FAILED ? nullptr : new (m) FakeBus();
        fake_bus_reset();
        sandboxOk = sandbox_enter() && sandbox_private_dev();
    }
} init;

}  // namespace

FakeBus &fake_bus() { return *bus; }

// Old log entries stay in memory; a count of 0 hides them. Likewise corruptAddr -1 is enough to
// disarm the read-back fault. Reader slots and port versions must be cleared together, or the
// first writes would look like lost updates.
void fake_bus_reset() {
    bus->funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA;
    bus->funcsErrno = 0;
    bus->selected = -1;
    bus->selectedBy = 0;
    bus->crossedRequests = 0;
    bus->lostUpdates = 0;
    // SE97B at power-on, 25 degrees: config 0, limits 0, NXP and SE97B IDs.
    const uint16_t regs[8] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0190, 0x1131, 0xA203};
    memcpy(bus->se97b, regs, sizeof regs);
    for (int i = 0; i < 4; ++i) {
        bus->ports[i] = 0xFF;
        bus->readOr[i] = 0;
        bus->portVersion[i] = 0;
    }
    for (auto &r : bus->readers) {
        r.pid = 0;
        memset(r.readVersion, 0, sizeof r.readVersion);
    }
    memset(bus->failErrno, 0, sizeof bus->failErrno);
    bus->corruptAddr = -1;
    bus->ioctls = 0;
    bus->record = true;
    bus->count = 0;
}

void fake_bus_clear_log() {
    bus->count = 0;
    bus->ioctls = 0;
}

std::vector<std::string> fake_bus_log() {
    std::vector<std::string> out;
    int n = bus->count.load();
    if (n > static_cast<int>(sizeof bus->log / sizeof bus->log[0])) n = sizeof bus->log / sizeof bus->log[0];
    for (int i = 0; i < n; ++i) {
        const FakeXfer &x = bus->log[i];
        char text[64];
        int len = snprintf(text, sizeof text, "%02X %c", x.addr, x.read ? 'R' : 'W');
        for (int b = 0; b < x.n; ++b) len += snprintf(text + len, sizeof text - len, " %02X", x.bytes[b]);
        if (!x.ok) snprintf(text + len, sizeof text - len, " FAIL");
        out.push_back(text);
    }
    return out;
}

int fake_port(int addr) { return bus->ports[PortIndex(addr)]; }
// Leaves portVersion alone, so a value set by a test is not taken for a competing write. The
// address must be one of the four ports.
void fake_set_port(int addr, int value) { bus->ports[PortIndex(addr)] = static_cast<uint8_t>(value); }

FakeCalls &fake_calls() { return calls; }
void fake_calls_reset() {
    calls.semWaits = 0;
    calls.semFailures = 0;
    calls.semFailErrno = 0;
    calls.sleptSeconds = 0;
    calls.sleeps.clear();
    calls.settles = 0;
    calls.exitAtSleep = 0;
    calls.exitAtSleepSeconds = 0;
}

int sem_value(const char *name) {
    // Opened without O_CREAT, so asking for the value never creates the semaphore.
    sem_t *sem = sem_open(name, 0);
    if (sem == SEM_FAILED) return -1;
    int v = -1;
    sem_getvalue(sem, &v);
    sem_close(sem);
    return v;
}

bool fake_sandbox_ready() { return sandboxOk && bus != nullptr; }

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const bool i2c = request == I2C_FUNCS || request == I2C_SLAVE_FORCE || request == I2C_SMBUS;
    // The request is tested first, so unrelated ioctls skip the readlink.
    if (!i2c || !IsBusFd(fd)) return __real_ioctl(fd, request, arg);
    bus->ioctls++;
    if (request == I2C_FUNCS) {
        if (bus->funcsErrno != 0) return Fail(bus->funcsErrno);
        *static_cast<unsigned long *>(arg) = bus->funcs;
        return 0;
    }
    if (request == I2C_SLAVE_FORCE) {
        // This request carries the address itself in the pointer-sized argument, not a pointer to
        // it. A refused address leaves the earlier selection in place.
        const unsigned long addr = reinterpret_cast<unsigned long>(arg);
        if (addr > 0x7F) return Fail(EINVAL);
        bus->selected = static_cast<int>(addr);
        bus->selectedBy = Tid();
        return 0;
    }
    return Smbus(*static_cast<i2c_smbus_ioctl_data *>(arg));
}

int __wrap_sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *at) {
    calls.semWaits++;
    // Two threads may both see 1 here: the one whose fetch_sub returns 1 fails, the other gets 0
    // and waits for real.
    if (calls.semFailures.load() > 0 && calls.semFailures.fetch_sub(1) > 0) {
        errno = calls.semFailErrno;
        return -1;
    }
    return __real_sem_clockwait(sem, clock, at);
}

unsigned __wrap_sleep(unsigned seconds) {
    calls.sleptSeconds += seconds;
    calls.sleeps.push_back(seconds);
    // Only sleeps of the chosen length count down: with exitAtSleep 2 and 5 seconds, the second
    // sleep(5) ends the process, without running destructors or flushing stdio.
    if (calls.exitAtSleep > 0 && seconds == calls.exitAtSleepSeconds && --calls.exitAtSleep == 0) _exit(0);
    return 0;
}

int __wrap_nanosleep(const struct timespec *, struct timespec *) {
    calls.settles++;
    return 0;
}

int __wrap_usleep(useconds_t) {
    calls.settles++;
    return 0;
}

void FakeBusTest::write_text_file(const char *path) { write_text(path, ""); }
