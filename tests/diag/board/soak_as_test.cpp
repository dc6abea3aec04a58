// The soak's `as` stand-in reads the record by its layout alone: a query
// built byte by byte is answered, one with a spoiled field is refused and
// logged, and the daemon's own queries (built by the IPC library) pass it.
// A fault both sides of the library shared would end up here.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

TEST(SoakAsStandIn, AnswersAQueryOfTheRecordLayoutAndRefusesAnyOther) {
    Vboard b;
    VboardOptions o;
    o.raw_as = true;
    o.start_daemon = false;
    ASSERT_TRUE(vboard_start(&b, o)) << b.error;
    ASSERT_TRUE(vboard_cmd(&b, "as answer 7"));
    std::string out;
    ASSERT_EQ(vboard_exec(&b, {SOAK_AS_PROBE, "good"}, &out), 0) << out;
    EXPECT_EQ(out, "flags=0x100 data_len=1 data0=7\n");
    std::string log;
    ASSERT_TRUE(vboard_cmd(&b, "log", &log));
    EXPECT_EQ(log.find("as stand-in:"), std::string::npos) << log;
    struct Case {
        const char *fault, *logged;
    };
    const Case cases[] = {
        {"sender", "sender_id 0"},
        {"type", "msg_type 0x4001"},
        {"reserved", "reserved bytes set"},
        {"flags", "flags 0x100"},
        {"data_len", "data_len 1"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(vboard_exec(&b, {SOAK_AS_PROBE, c.fault}, &out), 0) << c.fault << ": " << out;
        EXPECT_EQ(out, "flags=0x400 data_len=0 data0=0\n") << c.fault;
        EXPECT_TRUE(vboard_wait_log(&b, std::string("as stand-in: malformed query: ") + c.logged, 2000)) << c.fault;
    }
    vboard_stop(&b);
}

TEST(SoakAsStandIn, TheDaemonsQueriesPassIt) {
    Vboard b;
    VboardOptions o;
    o.raw_as = true;
    o.setup = {"as answer 1"};
    ASSERT_TRUE(vboard_start(&b, o)) << b.error;
    // Wi-Fi going down once the checks have begun is hidden by the answer:
    // no status code, and the service counted the daemon's queries.
    ASSERT_TRUE(vboard_wait_bar(&b, 5, 20000)) << b.error;
    ASSERT_TRUE(vboard_cmd(&b, "wlan down"));
    VboardAs as;
    for (int i = 0; i < 150 && vboard_as(&b, &as) && as.queries < 3; ++i) usleep(100 * 1000);
    EXPECT_GE(as.queries, 3u);
    VboardLed status;
    ASSERT_TRUE(vboard_led(&b, 3, &status));
    EXPECT_EQ(status.blinking, 0);
    std::string log;
    ASSERT_TRUE(vboard_cmd(&b, "log", &log));
    EXPECT_EQ(log.find("as stand-in:"), std::string::npos) << log;
    vboard_stop(&b);
}

}  // namespace
