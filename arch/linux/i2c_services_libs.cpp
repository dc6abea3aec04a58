// I2C SMBus services on bus 0.
//
// Every transfer of every process on the board goes through I2cTransfer():
// lock "/i2c_sem", select the device with I2C_SLAVE_FORCE on the one shared
// descriptor, issue one I2C_SMBUS request, settle after data writes, unlock.
// Address selection is state of the open file, shared by every thread and by
// forked children, so selection and request must be one unit under the lock.
#include "i2c_services_libs.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "native_tlog.h"
#include "platform_lock.h"

namespace {

constexpr const char *kSource = "arch/linux/i2c_services_libs";

#define I2C_LOG(level, ...) tlog_print(kSource, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

// One supported device. busFd is the only field that changes; it is atomic
// because the LED engine's timer thread transfers alongside the main thread.
struct I2cDevInfo {
    int32_t handle;
    int32_t addrType;   // 1: one-byte internal addresses, 2: two-byte
    int32_t maxBytes;   // selective writes accept offsets below this
    int32_t slaveAddr;  // 7-bit address
    std::atomic<int32_t> busFd;
};

I2cDevInfo i2cDevTbl[] = {
    {0, 1, 256, 0x18, -1},  // SE97B temperature sensor
    {1, 1, 256, 0x50, -1},
    {2, 1, 256, 0x60, -1},
    {3, 1, 1, 0x58, -1},  // MAX7325 O port (bar)
    {4, 1, 1, 0x68, -1},  // MAX7325 P port
    {5, 1, 1, 0x59, -1},  // MAX7325 O port
    {6, 1, 1, 0x69, -1},  // MAX7325 P port
};

// Module state. It only changes inside I2cInit, and I2cInit returns at once
// once the services are ready, so after a successful start-up these words are
// read-only and any thread may transfer. Before that, a transfer on another
// thread may run I2cInit concurrently: initMutex serialises the bodies (it is
// never held during a transfer, so it cannot nest with "/i2c_sem"), and the
// descriptor is published last, only once the semaphore is known to be open,
// so no thread ever sees the services ready with a descriptor that a failed
// sem_open is about to close.
std::atomic<int32_t> i2cFd{-1};
std::atomic<sem_t *> i2cSem{nullptr};
std::mutex initMutex;

struct FuncCheck {
    unsigned long bit;
    const char *text;
};

constexpr FuncCheck kRequiredFuncs[] = {
    {I2C_FUNC_SMBUS_READ_BYTE, "\nError: I2C_FUNC_SMBUS_READ_BYTE i2c function is required in kernel driver\n"},
    {I2C_FUNC_SMBUS_WRITE_BYTE, "\nError: I2C_FUNC_SMBUS_WRITE_BYTE i2c function is required in kernel driver\n"},
    {I2C_FUNC_SMBUS_READ_BYTE_DATA,
     "\nError: I2C_FUNC_SMBUS_READ_BYTE_DATA i2c function is required in kernel driver\n"},
    {I2C_FUNC_SMBUS_WRITE_BYTE_DATA,
     "\nError: I2C_FUNC_SMBUS_WRITE_BYTE_DATA i2c function is required in kernel driver\n"},
    {I2C_FUNC_SMBUS_READ_WORD_DATA,
     "\nError: I2C_FUNC_SMBUS_READ_WORD_DATA i2c function is required in kernel driver\n"},
    {I2C_FUNC_SMBUS_WRITE_WORD_DATA,
     "\nError: I2C_FUNC_SMBUS_WRITE_WORD_DATA i2c function is required in kernel driver\n"},
};

int I2cGetDevHandle(int32_t addr) {
    for (const I2cDevInfo &dev : i2cDevTbl) {
        if (dev.slaveAddr == addr) return dev.handle;
    }
    return -1;
}

// Opens the bus and checks the adapter's SMBus functions; -1 on failure.
int i2c_dev_open(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        I2C_LOG(TLOG_CRIT, "open(%s) i2c dev error: %s", path, strerror(errno));
        return -1;
    }
    unsigned long funcs = 0;
    if (ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        I2C_LOG(TLOG_CRIT, "ioctl(I2C_FUNCS) fd: %d error: %s", fd, strerror(errno));
        close(fd);
        return -1;
    }
    // A missing function is the kernel driver's problem, not a reason to stay
    // closed: the transfers that need it will fail and say so.
    for (const FuncCheck &check : kRequiredFuncs) {
        if ((funcs & check.bit) == 0) fputs(check.text, stderr);
    }
    I2C_LOG(TLOG_DEBUG, "i2c_dev_open(%s) success fd: %d", path, fd);
    return fd;
}

// Takes the bus lock when the services are ready. Returns what it holds
// (empty when not ready: the frame then runs unlocked on descriptor -1)
// through *held, and -1 when the wait failed.
//
// The wait is bounded and retried on signals (platform_lock). Any other
// failure gives the transfer up without touching the bus and, above all,
// without a later post: posting a semaphore we never obtained would raise
// its count above 1 and end mutual exclusion for every process.
int I2cLock(PlatformHold *held) {
    held->sem = nullptr;
    if (!I2cIsReady()) return 0;
    sem_t *sem = i2cSem.load(std::memory_order_acquire);
    if (platform_lock(platform_bus_lock, sem, held) != 0) {
        I2C_LOG(TLOG_CRIT, "sem_wait(%s) error: %s", I2C_SEM_NAME, strerror(errno));
        return -1;
    }
    return 0;
}

// Posts only what I2cLock actually obtained, so a transfer that started
// while the services were not ready never posts because another thread
// made them ready meanwhile.
void I2cUnlock(PlatformHold *held) {
    if (platform_unlock(platform_bus_lock, held) != 0) {
        I2C_LOG(TLOG_CRIT, "sem_post(%s) error: %s", I2C_SEM_NAME, strerror(errno));
    }
}

// The device settles for 10 us after a byte-data or word-data write before the
// next transfer from any process may reach it.
void I2cSettle() {
    struct timespec left = {0, 10 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// One SMBus request, as filled by an operation before the frame runs.
struct SmbusRequest {
    uint8_t readWrite;  // I2C_SMBUS_READ or I2C_SMBUS_WRITE
    uint8_t command;
    uint32_t size;  // I2C_SMBUS_BYTE, _BYTE_DATA or _WORD_DATA
    i2c_smbus_data data;
    bool settle;  // pause after a successful write
};

// Logs a failed request with the operation's own message.
using RequestFailure = void (*)(int fd, const I2cDevInfo &dev, const SmbusRequest &req, int err);
// Refuses the request after the device is selected (the one late check); the
// refusal logs its own message. Null when there is no such check.
using LateCheck = bool (*)(const I2cDevInfo &dev);

// The transfer frame: the only place that issues I2C_SMBUS. Arguments have
// been checked by the caller, which never touches the bus or the lock itself.
int32_t I2cTransfer(int handle, SmbusRequest *req, RequestFailure onFailure, LateCheck lateCheck) {
    const I2cDevInfo &dev = i2cDevTbl[handle];
    PlatformHold held;
    if (I2cLock(&held) != 0) return -1;
    // The shared descriptor is only used under the lock; unlocked (services
    // not ready) the selection runs on -1 and fails, as a closed bus should.
    const int fd = held.sem != nullptr ? dev.busFd.load(std::memory_order_relaxed) : -1;
    int32_t result = -1;
    if (ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(dev.slaveAddr)) < 0) {
        I2C_LOG(TLOG_CRIT, "ioctl(I2C_SLAVE_FORCE) fd: %d address: 0x%x error: %s", fd, dev.slaveAddr,
                strerror(errno));
    } else if (lateCheck == nullptr || lateCheck(dev)) {
        i2c_smbus_ioctl_data block{};
        block.read_write = req->readWrite;
        block.command = req->command;
        block.size = req->size;
        block.data = &req->data;
        const int rc = ioctl(fd, I2C_SMBUS, &block);
        const bool ok = req->readWrite == I2C_SMBUS_READ ? rc == 0 : rc >= 0;
        if (ok) {
            result = 0;
            if (req->settle) I2cSettle();
        } else {
            onFailure(fd, dev, *req, errno);
        }
    }
    I2cUnlock(&held);
    return result;
}

void EnsureReady() {
    if (!I2cIsReady()) I2cInit();
}

uint16_t SwapBytes(uint16_t w) { return static_cast<uint16_t>((w >> 8) | (w << 8)); }

}  // namespace

DIAGHW_API void I2cInit(void) {
    if (I2cIsReady()) return;
    std::lock_guard<std::mutex> guard(initMutex);
    if (I2cIsReady()) return;

    int fd = i2cFd.load(std::memory_order_acquire);
    const bool opened = fd == -1;
    if (opened) {
        fd = i2c_dev_open(I2C_DEV_PATH);
        if (fd == -1) I2C_LOG(TLOG_ERROR, "I2cInit() fail to open i2c device %s", I2C_DEV_PATH);
    }

    sem_t *sem = platform_sem_open(I2C_SEM_NAME);
    if (sem == SEM_FAILED) {
        I2C_LOG(TLOG_CRIT, "sem_open(%s) error: %s", I2C_SEM_NAME, strerror(errno));
        i2cSem.store(nullptr, std::memory_order_release);
        i2cFd.store(-1, std::memory_order_release);
        for (I2cDevInfo &dev : i2cDevTbl) dev.busFd.store(-1, std::memory_order_relaxed);
        if (fd != -1) close(fd);
        return;
    }
    i2cSem.store(sem, std::memory_order_release);
    if (opened && fd != -1) {
        for (I2cDevInfo &dev : i2cDevTbl) dev.busFd.store(fd, std::memory_order_relaxed);
        i2cFd.store(fd, std::memory_order_release);  // last: this makes the services ready
    }
}

DIAGHW_API int32_t I2cIsReady(void) {
    return i2cFd.load(std::memory_order_acquire) != -1 && i2cSem.load(std::memory_order_acquire) != nullptr;
}

DIAGHW_API int32_t I2cWriteByte(int32_t addr, int32_t value) {
    EnsureReady();
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cWriteByte() dev addr 0x%2x is not supported", addr);
        return -1;
    }
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_WRITE;
    req.command = static_cast<uint8_t>(value);
    req.size = I2C_SMBUS_BYTE;
    return I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &, const SmbusRequest &, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_write_byte() fd: %d error: %s", fd, strerror(err));
        },
        nullptr);
}

DIAGHW_API int32_t I2cSelectiveWriteByte(int32_t addr, uint32_t offset, int32_t value) {
    EnsureReady();
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteByte() dev addr 0x%x is not supported", addr);
        return -1;
    }
    const I2cDevInfo &dev = i2cDevTbl[handle];
    if (offset >= static_cast<uint32_t>(dev.maxBytes)) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteByte() offset: %d exceed maximum bytes %d", static_cast<int>(offset),
                dev.maxBytes);
        return -1;
    }
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_WRITE;
    req.settle = true;
    if (dev.addrType == 2) {
        // Offset high byte as the command, then offset low byte and the value.
        req.command = static_cast<uint8_t>(offset >> 8);
        req.size = I2C_SMBUS_WORD_DATA;
        req.data.word = static_cast<uint16_t>((static_cast<uint32_t>(value) << 8) | (offset & 0xFF));
        return I2cTransfer(
            handle, &req,
            [](int fd, const I2cDevInfo &, const SmbusRequest &r, int err) {
                I2C_LOG(TLOG_CRIT, "i2c_smbus_write_word_data() dev: %d data 0x%x 0x%x error: %s", fd, r.command,
                        r.data.word, strerror(err));
            },
            nullptr);
    }
    req.command = static_cast<uint8_t>(offset);
    req.size = I2C_SMBUS_BYTE_DATA;
    req.data.byte = static_cast<uint8_t>(value);
    return I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &, const SmbusRequest &r, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_write_byte_data() dev: %d data: 0x%x 0x%x  error: %s", fd, r.command,
                    r.data.byte, strerror(err));
        },
        [](const I2cDevInfo &d) {
            if (d.addrType == 1) return true;
            I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteByte() dev handle: %d  invalid internal address type %d", d.handle,
                    d.addrType);
            return false;
        });
}

DIAGHW_API int32_t I2cSelectiveWriteWord(int32_t addr, uint32_t offset, uint16_t value) {
    EnsureReady();
    if (offset > 255) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteWord() offset: %d exceed maximun offset", static_cast<int>(offset));
        return -1;
    }
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteWord() dev addr 0x%x is not supported", addr);
        return -1;
    }
    const I2cDevInfo &dev = i2cDevTbl[handle];
    if (offset >= static_cast<uint32_t>(dev.maxBytes)) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveWriteWord() offset: %d exceed maximum bytes %d", static_cast<int>(offset),
                dev.maxBytes);
        return -1;
    }
    // SMBus sends the low byte of a word first; the devices want the high
    // byte of their register first.
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_WRITE;
    req.command = static_cast<uint8_t>(offset);
    req.size = I2C_SMBUS_WORD_DATA;
    req.data.word = SwapBytes(value);
    req.settle = true;
    return I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &d, const SmbusRequest &r, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_write_word_data() dev: %d addr: 0x%x data 0x%x 0x%x error: %s", fd,
                    d.slaveAddr, r.command, r.data.word, strerror(err));
        },
        nullptr);
}

DIAGHW_API int32_t I2cReadByte(int32_t addr, uint8_t *data) {
    EnsureReady();
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cReadByte() dev addr 0x%x is not supported", addr);
        return -1;
    }
    if (data == nullptr) {
        I2C_LOG(TLOG_ERROR, "I2cReadByte() pData: NULL pointer");
        return -1;
    }
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_READ;
    req.size = I2C_SMBUS_BYTE;
    const int32_t rc = I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &, const SmbusRequest &, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_read_byte() fd: %d error: %s", fd, strerror(err));
        },
        nullptr);
    if (rc == 0) *data = req.data.byte;
    return rc;
}

DIAGHW_API int32_t I2cSelectiveReadByte(int32_t addr, uint32_t offset, uint8_t *data) {
    EnsureReady();
    if (offset > 255) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadByte() offset: %d exceed maximun offset", static_cast<int>(offset));
        return -1;
    }
    if (data == nullptr) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadByte() pData: NULL pointer");
        return -1;
    }
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadByte() dev addr 0x%x is not supported", addr);
        return -1;
    }
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_READ;
    req.command = static_cast<uint8_t>(offset);
    req.size = I2C_SMBUS_BYTE_DATA;
    const int32_t rc = I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &d, const SmbusRequest &r, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_read_byte_data() fd: %d addr: 0x%x offset: 0x%0x error: %s", fd,
                    d.slaveAddr, r.command, strerror(err));
        },
        nullptr);
    if (rc == 0) *data = req.data.byte;
    return rc;
}

DIAGHW_API int32_t I2cSelectiveReadWord(int32_t addr, uint32_t offset, uint16_t *data) {
    EnsureReady();
    if (offset > 255) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadWord() offset: %d exceed maximun offset", static_cast<int>(offset));
        return -1;
    }
    if (data == nullptr) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadWord() pwData: NULL pointer");
        return -1;
    }
    const int handle = I2cGetDevHandle(addr);
    if (handle < 0) {
        I2C_LOG(TLOG_ERROR, "I2cSelectiveReadWord() dev addr 0x%x is not supported", addr);
        return -1;
    }
    SmbusRequest req{};
    req.readWrite = I2C_SMBUS_READ;
    req.command = static_cast<uint8_t>(offset);
    req.size = I2C_SMBUS_WORD_DATA;
    const int32_t rc = I2cTransfer(
        handle, &req,
        [](int fd, const I2cDevInfo &d, const SmbusRequest &r, int err) {
            I2C_LOG(TLOG_CRIT, "i2c_smbus_read_word_data() fd: %d addr: 0x%x offset: 0x%0x error: %s", fd,
                    d.slaveAddr, r.command, strerror(err));
        },
        nullptr);
    // The first byte on the bus arrives in the low half: make it the high one.
    if (rc == 0) *data = SwapBytes(req.data.word);
    return rc;
}
