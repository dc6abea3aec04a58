// The board's native ioctl bridge, reached the way an emulated armel
// program reaches it (a native probe with the interposer linked in): it
// performs each request on the caller's own open file, refuses what it does
// not bridge, and a caller that never speaks costs it 5 s, logged, not the
// service.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <sys/stat.h>

#include <string>

#include "fixture.h"

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        VboardOptions o;
        o.start_daemon = false;  // the probe alone on the bus
        ASSERT_TRUE(vboard_start(&board, o)) << board.error;
    }
    void TearDown() override { vboard_stop(&board); }
    std::string probe(const std::string &mode) {
        std::string out;
        EXPECT_EQ(vboard_exec(&board, {VBOARD_BRIDGE_PROBE, mode}, &out), 0) << out;
        return out;
    }
    Vboard board;
};

TEST_F(Bridge, EachOpenFileKeepsItsOwnAddressAndLinkQueriesAnswer) {
    const size_t from = vboard_i2c_log(&board).size();
    unsigned id = 0, port = 0;
    const std::string out = probe("files");
    ASSERT_EQ(sscanf(out.c_str(), "ID 0x%x PORT 0x%x", &id, &port), 2) << out;
    const std::vector<VboardI2c> log = vboard_i2c_log(&board, from);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].addr, 0x18);
    EXPECT_EQ(log[0].size, I2C_SMBUS_WORD_DATA);
    EXPECT_EQ(unsigned(log[0].data), id);
    EXPECT_EQ(log[1].addr, 0x58);
    EXPECT_EQ(log[1].size, I2C_SMBUS_BYTE);
    EXPECT_EQ(unsigned(log[1].data), port);

    EXPECT_EQ(probe("link"), "SPEED 100 DUPLEX 1\n");
    ASSERT_TRUE(vboard_cmd(&board, "eth speed 10 duplex half"));
    EXPECT_EQ(probe("link"), "SPEED 10 DUPLEX 0\n");
}

TEST_F(Bridge, RefusesOtherRequestsAndOutlastsASilentCaller) {
    EXPECT_EQ(probe("refused"), "set EINVAL unknown EINVAL\n");
    EXPECT_EQ(probe("silent"), "closed after 5 s (0)\n");
    EXPECT_TRUE(vboard_wait_log(&board, "armel bridge: a caller sent no request within 5 s", 2000));
    // Still serving.
    EXPECT_EQ(probe("link"), "SPEED 100 DUPLEX 1\n");
}

// sem_t differs between x86_64 and armel: a board's named semaphores live
// in a /dev/shm of its own, never the host's nor another board's.
TEST_F(Bridge, EveryBoardHasItsOwnSemaphoreDirectory) {
    Vboard other;
    VboardOptions o;
    o.start_daemon = false;
    ASSERT_TRUE(vboard_start(&other, o)) << other.error;
    std::string here, there;
    EXPECT_EQ(vboard_exec(&board, {"stat", "-c", "%d:%i", "/dev/shm"}, &here), 0);
    EXPECT_EQ(vboard_exec(&other, {"stat", "-c", "%d:%i", "/dev/shm"}, &there), 0);
    vboard_stop(&other);
    struct stat host {};
    ASSERT_EQ(stat("/dev/shm", &host), 0);
    const std::string host_id = std::to_string(host.st_dev) + ":" + std::to_string(host.st_ino) + "\n";
    EXPECT_NE(here, host_id);
    EXPECT_NE(here, there);
}

}  // namespace
