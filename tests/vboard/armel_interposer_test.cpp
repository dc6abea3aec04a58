// The board's armel interposer, built natively and linked into this test
// (its ioctl then stands in front of the C library's, as it does when
// preloaded): what it hands to the bridge, what it copies back into the
// caller's memory, and how it fails. A scripted bridge listens in a private
// network namespace, where the interposer looks for the real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "bridge_proto.h"
#include "sandbox.h"

namespace {

// Before any thread: a user, mount and network namespace of our own.
const bool isolated = sandbox_enter() && unshare(CLONE_NEWNET) == 0;

// One connection's worth of bridge: records the request and the identity
// of the descriptor that came with it, then answers as scripted, or never.
struct Bridge {
    bool silent = false;
    vb_bridge_answer answer{};
    // What it saw, valid after finish():
    int requests = 0;
    vb_bridge_request request{};
    ino_t ino = 0;

    bool start() {
        listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, VB_BRIDGE_NAME, sizeof VB_BRIDGE_NAME - 1);
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof VB_BRIDGE_NAME);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listen_fd, 4) != 0)
            return false;
        thread = std::thread([this] { serve(); });
        return true;
    }
    void finish() {
        if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (listen_fd >= 0) close(listen_fd);
        listen_fd = -1;
    }
    ~Bridge() { finish(); }

private:
    void serve() {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        iovec iov{&request, sizeof request};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        if (recvmsg(c, &mh, MSG_CMSG_CLOEXEC) == ssize_t(sizeof request)) {
            ++requests;
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            int fd = -1;
            if (cm && cm->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(cm), sizeof fd);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0) ino = st.st_ino;
            if (fd >= 0) close(fd);
            char b;
            if (silent) (void)!recv(c, &b, 1, 0);  // until the caller gives up
            else (void)!send(c, &answer, sizeof answer, MSG_NOSIGNAL);
        }
        close(c);
    }
    int listen_fd = -1;
    std::thread thread;
};

class Interposer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolated) GTEST_SKIP() << "no private network namespace";
        fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fstat(fd, &st);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    struct stat st {};
};

TEST_F(Interposer, SmbusCarriesWhatTheKernelWouldCopyEachWay) {
    struct Case {
        const char *what;
        uint8_t read_write;
        uint32_t size;
        uint16_t sent;     // bytes of the caller's data sent along
        size_t written;    // bytes of the caller's data overwritten
    };
    const Case cases[] = {
        {"read byte data", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 0, 1},
        {"read word data", I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, 0, 2},
        {"write byte data", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, 1, 0},
        {"write word data", I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, 2, 0},
        {"process call", I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, 2, 2},
        {"read block", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, 0, sizeof(i2c_smbus_data)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bridge b;
        b.answer.data_len = sizeof(i2c_smbus_data);
        memset(b.answer.data, 0xAB, sizeof b.answer.data);
        ASSERT_TRUE(b.start());
        // The caller's union sits in a larger buffer: nothing past what the
        // kernel would write may change.
        uint8_t buf[sizeof(i2c_smbus_data) + 8];
        for (size_t i = 0; i < sizeof buf; ++i) buf[i] = uint8_t(0x10 + i);
        uint8_t before[sizeof buf];
        memcpy(before, buf, sizeof buf);
        i2c_smbus_ioctl_data args{c.read_write, 0x07, c.size, reinterpret_cast<i2c_smbus_data *>(buf)};
        EXPECT_EQ(ioctl(fd, I2C_SMBUS, &args), 0);
        b.finish();
        EXPECT_EQ(b.request.request, uint32_t(I2C_SMBUS));
        EXPECT_EQ(b.request.read_write, c.read_write);
        EXPECT_EQ(b.request.command, 0x07);
        EXPECT_EQ(b.request.size, c.size);
        ASSERT_EQ(b.request.data_len, c.sent);
        EXPECT_EQ(memcmp(b.request.data, before, c.sent), 0);
        for (size_t i = 0; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], i < c.written ? 0xAB : before[i]) << "byte " << i;
        EXPECT_EQ(b.ino, st.st_ino) << "not the caller's own open file";
    }
}

TEST_F(Interposer, AddressFunctionsAndLinkQueriesRideTheBridge) {
    {
        Bridge b;
        ASSERT_TRUE(b.start());
        EXPECT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x59), 0);
        b.finish();
        EXPECT_EQ(b.request.request, uint32_t(I2C_SLAVE_FORCE));
        EXPECT_EQ(b.request.arg, 0x59u);
    }
    {
        Bridge b;
        b.answer.funcs = I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA;
        ASSERT_TRUE(b.start());
        unsigned long funcs = 0;
        EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
        EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA));
    }
    {
        Bridge b;
        ethtool_cmd answer{};
        answer.cmd = ETHTOOL_GSET;
        answer.duplex = DUPLEX_FULL;
        ethtool_cmd_speed_set(&answer, SPEED_100);
        memcpy(b.answer.data, &answer, sizeof answer);
        b.answer.data_len = sizeof answer;
        ASSERT_TRUE(b.start());
        ethtool_cmd ec{};
        ec.cmd = ETHTOOL_GSET;
        ifreq ifr{};
        strcpy(ifr.ifr_name, "eth0");
        ifr.ifr_data = reinterpret_cast<char *>(&ec);
        EXPECT_EQ(ioctl(fd, SIOCETHTOOL, &ifr), 0);
        b.finish();
        EXPECT_STREQ(b.request.ifname, "eth0");
        EXPECT_EQ(b.request.data_len, sizeof(ethtool_cmd));
        EXPECT_EQ(ec.duplex, DUPLEX_FULL);
        EXPECT_EQ(ethtool_cmd_speed(&ec), uint32_t(SPEED_100));
    }
}

TEST_F(Interposer, OtherRequestsGoToTheKernel) {
    Bridge b;
    ASSERT_TRUE(b.start());
    // A request the emulator knows, and an ethtool command the daemon never
    // makes: both straight to the C library.
    int pending = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &pending), 0);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_data = reinterpret_cast<char *>(&info);
    ioctl(s, SIOCETHTOOL, &ifr);
    close(s);
    b.finish();
    EXPECT_EQ(b.requests, 0);
}

TEST_F(Interposer, FailuresReachTheCallerAsErrno) {
    {
        // The bridge performed the request and the kernel refused it.
        Bridge b;
        b.answer.result = -1;
        b.answer.error = ENXIO;
        ASSERT_TRUE(b.start());
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x18), -1);
        EXPECT_EQ(errno, ENXIO);
    }
    {
        // No bridge at all (a program run off the board).
        errno = 0;
        EXPECT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x18), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    {
        // A bridge that never answers: the caller gives up after its limit
        // and says so rather than hang the program.
        Bridge b;
        b.silent = true;
        ASSERT_TRUE(b.start());
        testing::internal::CaptureStderr();
        errno = 0;
        unsigned long funcs = 0;
        EXPECT_EQ(ioctl(fd, I2C_FUNCS, &funcs), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("gave no answer within 5 s"), std::string::npos);
    }
}

}  // namespace
