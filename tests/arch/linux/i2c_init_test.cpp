// Start-up of the I2C services and the drivers: a missing bus device, an
// adapter that lacks SMBus functions or refuses I2C_FUNCS, and a semaphore
// that cannot be created. The library keeps its state for the life of the
// process, so every case runs in a child of a parent that never used it.
#include <fcntl.h>
#include <linux/i2c.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "i2c_fake_bus.h"
#include "sandbox.h"

namespace {

using Strings = std::vector<std::string>;

// Runs `body` in a child with a fresh library; its EXPECT failures are
// printed by the child and reported here through its exit status.
void InChild(void (*body)()) {
    if (!fake_sandbox_ready()) GTEST_SKIP() << "no private mount namespace";
    fake_bus_reset();
    fake_calls_reset();
    for (const char *name : {I2C_SEM_NAME, MAX7325_SEM_NAME, SE97B_SEM_NAME}) sem_unlink(name);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, see its output above";
}

// Everything the child writes on standard error while `fn` runs.
std::string Stderr(void (*fn)()) {
    char path[] = "/tmp/i2c-stderr-XXXXXX";
    int fd = mkstemp(path);
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = read_text(path);
    unlink(path);
    return text;
}

TEST(I2cInit, MissingBusDeviceKeepsRetryingAndRecovers) {
    InChild([] {
        unlink("/dev/i2c-0");
        {
            LogCapture log;
            I2cInit();
            EXPECT_EQ(log.messages(), (Strings{"open(/dev/i2c-0) i2c dev error: No such file or directory",
                                               "I2cInit() fail to open i2c device /dev/i2c-0"}));
            EXPECT_EQ(I2cIsReady(), 0);
            EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);  // the lock is opened all the same
        }
        {
            // A transfer retries the open, then fails at address selection.
            LogCapture log;
            uint8_t byte = 0x77;
            EXPECT_EQ(I2cReadByte(0x58, &byte), -1);
            EXPECT_EQ(byte, 0x77);
            EXPECT_EQ(log.messages(),
                      (Strings{"open(/dev/i2c-0) i2c dev error: No such file or directory",
                               "I2cInit() fail to open i2c device /dev/i2c-0",
                               "ioctl(I2C_SLAVE_FORCE) fd: -1 address: 0x58 error: Bad file descriptor"}));
            EXPECT_EQ(fake_calls().semWaits, 0);
            EXPECT_EQ(sem_value(I2C_SEM_NAME), 1);
        }
        {
            // The drivers only try to bring the services up: no driver lock yet.
            LogCapture log;
            max7325_Init();
            se97b_init();
            EXPECT_EQ(se97b_is_init(), 0);
            EXPECT_EQ(sem_value(MAX7325_SEM_NAME), -1);
            EXPECT_EQ(log.count("max7325Read() fail to read addr: 0x59"), 1);
            EXPECT_EQ(log.messages().back(), "I2cInit() fail to open i2c device /dev/i2c-0");
            EXPECT_EQ(log.count("max7325_Init() success"), 1);
        }
        // The device appears: the next operation opens it and works.
        write_text("/dev/i2c-0", "");
        fake_set_port(0x58, 0xE5);
        uint8_t byte = 0;
        EXPECT_EQ(I2cReadByte(0x58, &byte), 0);
        EXPECT_EQ(byte, 0xE5);
        EXPECT_EQ(I2cIsReady(), 1);
        max7325_signal_bar(0);  // creates the driver lock on its way
        EXPECT_EQ(sem_value(MAX7325_SEM_NAME), 1);
        EXPECT_EQ(fake_port(0x58), 0xFF);
    });
}

TEST(I2cInit, MissingSmbusFunctionsAreNamedOnStandardError) {
    InChild([] {
        write_text("/dev/i2c-0", "");
        fake_bus().funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
                           I2C_FUNC_SMBUS_WRITE_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA;
        LogCapture log;
        const std::string err = Stderr([] { I2cInit(); });
        EXPECT_EQ(err,
                  "\nError: I2C_FUNC_SMBUS_READ_BYTE_DATA i2c function is required in kernel driver\n"
                  "\nError: I2C_FUNC_SMBUS_WRITE_WORD_DATA i2c function is required in kernel driver\n");
        EXPECT_EQ(I2cIsReady(), 1);
        const Strings messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("i2c_dev_open(/dev/i2c-0) success fd: ", 0), 0u);
    });
}

TEST(I2cInit, RefusedFunctionQueryClosesTheDevice) {
    InChild([] {
        write_text("/dev/i2c-0", "");
        fake_bus().funcsErrno = EIO;
        LogCapture log;
        I2cInit();
        EXPECT_EQ(I2cIsReady(), 0);
        const Strings messages = log.messages();
        ASSERT_EQ(messages.size(), 2u);
        int fd = -1;
        EXPECT_EQ(sscanf(messages[0].c_str(), "ioctl(I2C_FUNCS) fd: %d error: Input/output error", &fd), 1);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed again
        EXPECT_EQ(messages[1], "I2cInit() fail to open i2c device /dev/i2c-0");
    });
}

TEST(I2cInit, SemaphoreThatCannotBeCreatedClosesTheBus) {
    InChild([] {
        write_text("/dev/i2c-0", "");
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/dev/shm", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        LogCapture log;
        I2cInit();
        EXPECT_EQ(I2cIsReady(), 0);
        const Strings messages = log.messages();
        ASSERT_EQ(messages.size(), 2u);
        int fd = -1;
        EXPECT_EQ(sscanf(messages[0].c_str(), "i2c_dev_open(/dev/i2c-0) success fd: %d", &fd), 1);
        EXPECT_EQ(messages[1], "sem_open(/i2c_sem) error: Read-only file system");
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        // With no lock, transfers are not attempted on the shared descriptor.
        uint8_t byte = 0;
        EXPECT_EQ(I2cReadByte(0x58, &byte), -1);
        EXPECT_TRUE(fake_bus_log().empty());
        EXPECT_EQ(fake_bus().selected, -1);
    });
}

// Whatever the umask of the program that creates them, the three locks are
// open to every user of the platform; the bus descriptor does not leak into
// programs started later.
TEST(I2cInit, LocksAreSharedWhateverTheUmaskAndTheBusIsCloseOnExec) {
    InChild([] {
        write_text("/dev/i2c-0", "");
        // A fresh shm mount: another case of this program remounts it read-only.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
        umask(077);
        I2cInit();
        se97b_init();
        max7325_Init();
        for (const char *file : {"/dev/shm/sem.i2c_sem", "/dev/shm/sem.se97b_sem", "/dev/shm/sem.max7325_sem"}) {
            struct stat st {};
            ASSERT_EQ(stat(file, &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, 0666u) << file;
        }
        EXPECT_EQ(I2cWriteByte(0x58, 0xFE), 0);
        const std::string fdDir = "/proc/self/fd";
        int busFds = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char target[64] = "";
            const std::string link = fdDir + "/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::string(target) != "/dev/i2c-0") continue;
            ++busFds;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
        EXPECT_EQ(busFds, 1);
    });
}

}  // namespace
