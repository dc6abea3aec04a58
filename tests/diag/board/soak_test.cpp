// The daemon on the board for three minutes of random events: the LEDs must
// match the rules after every quiet period. The seed is printed; run again
// with SOAK_SEED=N to see the same run (SOAK_TRACE=1 prints every step;
// SOAK_RESTART, SOAK_DURING_HANG and SOAK_DURING_HOLD set to 0 leave out the
// restarts and the checks made while the tool hangs or the lock is held).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "soak_run.h"

namespace soak {
namespace {

double env_number(const char *name, double fallback) {
    const char *v = getenv(name);
    return v && *v ? strtod(v, nullptr) : fallback;
}

TEST(Soak, LedsFollowTheBoardThroughRandomEvents) {
    Options o;
    o.seed = uint64_t(env_number("SOAK_SEED", double(time(nullptr) ^ getpid())));
    o.minutes = env_number("SOAK_MINUTES", 3);
    o.restart = env_number("SOAK_RESTART", o.restart) != 0;
    o.during_hang = env_number("SOAK_DURING_HANG", o.during_hang) != 0;
    o.during_hold = env_number("SOAK_DURING_HOLD", o.during_hold) != 0;
    if (getenv("SOAK_TRACE")) o.trace = stderr;
    printf("soak seed %llu (SOAK_SEED=%llu repeats this run)\n", (unsigned long long)o.seed,
           (unsigned long long)o.seed);
    fflush(stdout);
    Result r;
    ASSERT_TRUE(run(o, &r)) << r.error;
    printf("%s", report(o, r).c_str());
    EXPECT_EQ(r.checks_failed, 0u) << r.first_mismatch;
    EXPECT_GT(r.checks_passed, 5u);
    // Descriptors are opened once at start-up and kept.
    EXPECT_EQ(r.end.fds, r.start.fds) << "descriptors at start " << r.start.fds << ", at end " << r.end.fds;
}

}  // namespace
}  // namespace soak
