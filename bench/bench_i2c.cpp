// Cost of the I2C services per transfer: a word read of the SE97B
// temperature through I2cSelectiveReadWord (bus lock, address selection,
// request, unlock) next to the bare I2C_SMBUS ioctl on a descriptor whose
// address was selected once. The difference is the services' own cost; the
// goal is under 10 us per transfer.
//
// Run it where /dev/i2c-0 answers at 0x18, e.g. inside the virtual board:
//   vboard exec build/bench/bench_i2c
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "i2c_services_libs.h"
#include "se97b_sensor_libs.h"

namespace {

constexpr uint8_t kTempReg = 5;

void BM_ServicesReadWord(benchmark::State &state) {
    I2cInit();
    if (!I2cIsReady()) {
        state.SkipWithError("I2C services not ready");
        return;
    }
    uint16_t word = 0;
    for (auto _ : state) {
        if (I2cSelectiveReadWord(SE97B_I2C_ADDR, kTempReg, &word) != 0) {
            state.SkipWithError("word read failed");
            break;
        }
        benchmark::DoNotOptimize(word);
    }
}
BENCHMARK(BM_ServicesReadWord);

void BM_BareSmbusReadWord(benchmark::State &state) {
    const int fd = open(I2C_DEV_PATH, O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(SE97B_I2C_ADDR)) < 0) {
        state.SkipWithError("cannot open and select the sensor");
        if (fd >= 0) close(fd);
        return;
    }
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data block{};
    block.read_write = I2C_SMBUS_READ;
    block.command = kTempReg;
    block.size = I2C_SMBUS_WORD_DATA;
    block.data = &data;
    for (auto _ : state) {
        if (ioctl(fd, I2C_SMBUS, &block) != 0) {
            state.SkipWithError("I2C_SMBUS failed");
            break;
        }
        benchmark::DoNotOptimize(data.word);
    }
    close(fd);
}
BENCHMARK(BM_BareSmbusReadWord);

// The same request preceded by its own address selection, still without the
// bus lock: splits the services' cost into selection and lock plus frame.
void BM_BareSelectAndReadWord(benchmark::State &state) {
    const int fd = open(I2C_DEV_PATH, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("cannot open the bus");
        return;
    }
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data block{};
    block.read_write = I2C_SMBUS_READ;
    block.command = kTempReg;
    block.size = I2C_SMBUS_WORD_DATA;
    block.data = &data;
    for (auto _ : state) {
        if (ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(SE97B_I2C_ADDR)) < 0 ||
            ioctl(fd, I2C_SMBUS, &block) != 0) {
            state.SkipWithError("selection or I2C_SMBUS failed");
            break;
        }
        benchmark::DoNotOptimize(data.word);
    }
    close(fd);
}
BENCHMARK(BM_BareSelectAndReadWord);

// The bus lock alone: one uncontended wait and post on "/i2c_sem".
void BM_BusLockPair(benchmark::State &state) {
    sem_t *sem = sem_open(I2C_SEM_NAME, O_CREAT, 0666, 1);
    if (sem == SEM_FAILED) {
        state.SkipWithError("sem_open failed");
        return;
    }
    for (auto _ : state) {
        sem_wait(sem);
        sem_post(sem);
    }
    sem_close(sem);
}
BENCHMARK(BM_BusLockPair);

// Keeps the mean time per iteration of each benchmark for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (!run.error_occurred && run.iterations > 0) {
                perIteration[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e-3 *
                                                      (run.time_unit == benchmark::kMicrosecond   ? 1e3
                                                       : run.time_unit == benchmark::kMillisecond ? 1e6
                                                       : run.time_unit == benchmark::kSecond      ? 1e9
                                                                                                  : 1.0);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;  // microseconds
};

}  // namespace

int main(int argc, char **argv) {
    if (access(I2C_DEV_PATH, R_OK | W_OK) != 0) {
        fprintf(stderr, "bench_i2c: %s is not available; run it inside the virtual board (vboard exec ...)\n",
                I2C_DEV_PATH);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto services = reporter.perIteration.find("BM_ServicesReadWord");
    const auto bare = reporter.perIteration.find("BM_BareSmbusReadWord");
    if (services == reporter.perIteration.end() || bare == reporter.perIteration.end() || bare->second <= 0) {
        fprintf(stderr, "bench_i2c: no complete result\n");
        return 1;
    }
    const double cost = services->second - bare->second;
    printf("I2cSelectiveReadWord: %.2f us  bare I2C_SMBUS: %.2f us  ratio: %.2f  services' own cost: %.2f us "
           "(goal < 10 us)\n",
           services->second, bare->second, services->second / bare->second, cost);
    const auto selected = reporter.perIteration.find("BM_BareSelectAndReadWord");
    if (selected != reporter.perIteration.end()) {
        // On a real adapter the selection is a cheap ioctl; on a simulated
        // bus it is a full round trip and dominates the cost above.
        printf("  of which address selection: %.2f us, bus lock and frame: %.2f us\n",
               selected->second - bare->second, services->second - selected->second);
    }
    const auto lock = reporter.perIteration.find("BM_BusLockPair");
    if (lock != reporter.perIteration.end()) printf("  bus lock wait and post alone: %.3f us\n", lock->second);
    return 0;
}
