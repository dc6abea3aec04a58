// The soak at length: random board events for --minutes, the LEDs checked
// after each quiet period, and the daemon's descriptors, resident set and CPU
// time followed. Prints the figures; exits 1 on any mismatch, 2 when the
// board could not run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "soak_run.h"

int main(int argc, char **argv) {
    soak::Options o;
    o.seed = uint64_t(time(nullptr)) ^ uint64_t(getpid());
    o.minutes = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--minutes" && has) o.minutes = strtod(argv[++i], nullptr);
        else if (a == "--seed" && has) o.seed = strtoull(argv[++i], nullptr, 0);
        else if (a == "--daemon" && has) o.daemon = argv[++i];
        else if (a == "--restart") o.restart = true;
        else if (a == "--no-restart") o.restart = false;
        else if (a == "--during-hang") o.during_hang = true;
        else if (a == "--no-during-hang") o.during_hang = false;
        else if (a == "--during-hold") o.during_hold = true;
        else if (a == "--no-during-hold") o.during_hold = false;
        else if (a == "--pass-work-ms" && has) o.pass_work_ms = atoi(argv[++i]);
        else if (a == "--tool-limit-ms" && has) o.tool_limit_ms = atoi(argv[++i]);
        else if (a == "--library-as") o.raw_as = false;
        else if (a == "--no-opening") o.open_with = 0;
        else if (a == "--trace") o.trace = stderr;
        else {
            fprintf(stderr,
                    "usage: %s [--minutes M] [--seed N] [--daemon PATH] [--no-restart] [--no-during-hang] "
                    "[--no-during-hold] [--pass-work-ms MS] [--tool-limit-ms MS] [--library-as] [--no-opening] [--trace]\n",
                    argv[0]);
            return 2;
        }
    }
    printf("soak seed %llu, %.1f minutes (--seed %llu replays it)\n", (unsigned long long)o.seed, o.minutes,
           (unsigned long long)o.seed);
    fflush(stdout);
    soak::Result r;
    const bool ran = soak::run(o, &r);
    printf("%s", soak::report(o, r).c_str());
    if (r.after_minute.rss_kb > 0 && r.end.rss_kb > 0 && !r.restarts)
        printf("VmRSS growth after the first minute: %ld kB\n", r.end.rss_kb - r.after_minute.rss_kb);
    if (!ran) return 2;
    if (r.start.fds < 0 || r.end.fds < 0) return 2;
    // Every failed check (a lock left held by a killed daemon among them)
    // fails the run; its seed is on the first line, to replay it.
    return r.checks_failed || r.restarts_lock_left_held ? 1 : 0;
}
