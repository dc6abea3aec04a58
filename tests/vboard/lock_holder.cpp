// Another program of the platform that holds a lock for a while: takes the
// named semaphore NAME (waiting at most 30 s for it), keeps it SECONDS
// seconds, releases it. Exit 0, or 2 when the lock could not be had.
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME SECONDS\n", argv[0]);
        return 2;
    }
    sem_t *sem = sem_open(argv[1], O_CREAT, 0666, 1);
    if (sem == SEM_FAILED) return 2;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    while (sem_timedwait(sem, &deadline) != 0)
        if (errno != EINTR) return 2;
    std::printf("held\n");
    std::fflush(stdout);
    timespec left{std::atoi(argv[2]), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    sem_post(sem);
    std::printf("released\n");
    return 0;
}
