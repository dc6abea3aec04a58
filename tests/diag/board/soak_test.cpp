// The daemon on the board through random events: the LEDs must match the
// rules after every quiet period. CI runs a fixed list of seeds, half a
// minute each beyond the episodes that take long (a restart, a held bus
// lock, a hung tool), which are shared out among them. Each run prints its seed; SOAK_SEED=N
// runs that one seed alone with every episode (SOAK_MINUTES, default 3;
// SOAK_TRACE=1 prints every step; SOAK_RESTART, SOAK_DURING_HANG and
// SOAK_DURING_HOLD set to 0 leave out the restarts and the checks made while
// the tool hangs or the lock is held).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "soak_run.h"

namespace soak {
namespace {

double env_number(const char *name, double fallback) {
    const char *v = getenv(name);
    return v && *v ? strtod(v, nullptr) : fallback;
}

struct Seed {
    uint64_t seed;
    double minutes;
    unsigned open_with;
};
constexpr Seed kSeeds[] = {
    {1701, 0.5, kOpenRestart | kOpenHold},
    {1702, 0.5, kOpenHang},
    {1703, 0.5, kOpenRestart},
};

TEST(Soak, LedsFollowTheBoardThroughRandomEvents) {
    std::vector<Seed> seeds(std::begin(kSeeds), std::end(kSeeds));
    if (getenv("SOAK_SEED"))
        seeds = {{uint64_t(env_number("SOAK_SEED", 1)), env_number("SOAK_MINUTES", 3), kOpenRestart | kOpenHold | kOpenHang}};
    for (const Seed &s : seeds) {
        Options o;
        o.seed = s.seed;
        o.minutes = s.minutes;
        o.open_with = s.open_with;
        o.restart = env_number("SOAK_RESTART", o.restart) != 0;
        o.during_hang = env_number("SOAK_DURING_HANG", o.during_hang) != 0;
        o.during_hold = env_number("SOAK_DURING_HOLD", o.during_hold) != 0;
        if (getenv("SOAK_TRACE")) o.trace = stderr;
        printf("soak seed %llu (SOAK_SEED=%llu repeats this run)\n", (unsigned long long)o.seed,
               (unsigned long long)o.seed);
        fflush(stdout);
        Result r;
        const bool ran = run(o, &r);
        printf("%s", report(o, r).c_str());
        ASSERT_TRUE(ran) << "seed " << o.seed << ": " << r.error << "\n" << r.first_mismatch;
        EXPECT_EQ(r.checks_failed, 0u) << r.first_mismatch;
        // Every event is checked after its quiet period, and the opening
        // episode at least once: how many there are depends on the time the
        // episodes leave, not on a fixed count.
        EXPECT_GE(r.checks_passed, r.events + 1) << "seed " << o.seed;
        // A daemon killed by its init system leaves the bus lock free.
        EXPECT_EQ(r.restarts_lock_left_held, 0u) << "seed " << o.seed;
        // Descriptors are opened once at start-up and kept. Figures the
        // run could not take end it with an error above, never as -1 = -1.
        ASSERT_GE(r.start.fds, 0);
        EXPECT_EQ(r.end.fds, r.start.fds) << "seed " << o.seed << ": descriptors at start " << r.start.fds
                                          << ", at end " << r.end.fds;
    }
}

}  // namespace
}  // namespace soak
