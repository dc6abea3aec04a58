// SE97B temperature sensor driver (JC-42.4 register map) and its self-test.
//
// Registers are 16-bit words, most significant byte first on the bus; the I2C
// services hand them over in the sensor's own bit order.
//
//   1 configuration   10..9 hysteresis, 8 shutdown, 3 EVENT enable,
//                     2 EVENT on critical only
//   2..4 limits       upper, lower, critical: bits 12..2, quarter degrees,
//                     two's complement (bit 12 the sign)
//   5 temperature     15 above critical, 14 above upper, 13 below lower,
//                     12..0 sixteenths of a degree, two's complement
//   6, 7              manufacturer and device ID
#include "se97b_sensor_libs.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "i2c_services_libs.h"
#include "native_tlog.h"
#include "platform_lock.h"

namespace {

constexpr const char *kSource = "arch/linux/se97b_sensor_libs";

#define SE97B_LOG(level, ...) tlog_print(kSource, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

constexpr uint32_t kRegConfig = 1;
constexpr uint32_t kRegTemp = 5;
constexpr uint32_t kRegManufacturer = 6;
constexpr uint32_t kRegDevice = 7;

constexpr uint16_t kCfgHystMask = 0x0600;   // bits 10..9
constexpr int kCfgHystShift = 9;
constexpr uint16_t kCfgShutdown = 0x0100;   // bit 8
constexpr uint16_t kCfgEventMask = 0x000C;  // bits 3..2
constexpr uint16_t kCfgEventEnable = 0x0008;
constexpr uint16_t kCfgEventCritOnly = 0x0004;

constexpr int kTempFlagsShift = 13;
// Limits are quarter degrees in 11 bits; the sensor's range is +-255.75.
constexpr int32_t kLimitStepMilli = 250;
constexpr int32_t kLimitMaxSteps = 1023;

// Register of each selector: 0 temperature, then upper, lower, critical.
constexpr uint32_t kSelectorReg[] = {kRegTemp, 2, 3, 4};
constexpr int32_t kSelectorCount = sizeof(kSelectorReg) / sizeof(kSelectorReg[0]);

// Atomic because the main thread and any other thread of the process may be
// the first to create it; sem_open of one name yields one handle.
std::atomic<sem_t *> se97bSem{nullptr};

void EnsureInit() {
    if (se97bSem.load(std::memory_order_acquire) == nullptr) se97b_init();
}

// Sign-extends a two's complement field of `bits` bits.
int32_t SignExtend(uint32_t field, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    const uint32_t mask = (1u << bits) - 1;
    field &= mask;
    return (field & sign) ? -static_cast<int32_t>(((~field) & mask) + 1) : static_cast<int32_t>(field);
}

// Temperature: bits 12..1 (eighths of a degree) -> millidegrees.
int32_t TempToMilli(uint16_t reg) { return SignExtend(reg >> 1, 12) * 125; }
// Limit: bits 12..2 (quarter degrees) -> millidegrees.
int32_t LimitToMilli(uint16_t reg) { return SignExtend(reg >> 2, 11) * kLimitStepMilli; }

// Millidegrees -> limit word. Out-of-range values are clamped to the sensor's
// range instead of wrapping into the sign bit (+300 degrees would otherwise
// become a negative limit and raise the alarm at once).
uint16_t MilliToLimit(int32_t milli) {
    int32_t steps = milli / kLimitStepMilli;
    if (steps > kLimitMaxSteps) steps = kLimitMaxSteps;
    if (steps < -kLimitMaxSteps) steps = -kLimitMaxSteps;
    return static_cast<uint16_t>(static_cast<uint32_t>(steps * 4) & 0x1FFC);
}

int32_t se97b_temp_get(int32_t selector, int32_t *milli, uint8_t *flags) {
    if (selector < 0 || selector >= kSelectorCount) return -1;
    uint16_t reg = 0;
    if (se97b_reg_read(kSelectorReg[selector], &reg) != 0) return -1;
    if (milli != nullptr) *milli = selector == 0 ? TempToMilli(reg) : LimitToMilli(reg);
    if (flags != nullptr) *flags = selector == 0 ? static_cast<uint8_t>(reg >> kTempFlagsShift) : 0;
    return 0;
}

enum class Lock { Held, Free, Failed };

// Takes the driver lock (bounded, retried on signals: platform_lock). Any
// other failure skips the configuration change, and since the lock was
// never obtained, nothing posts it afterwards.
Lock se97b_lock(PlatformHold *held) {
    held->sem = nullptr;
    sem_t *sem = se97bSem.load(std::memory_order_acquire);
    if (sem == nullptr) return Lock::Free;
    if (platform_lock(platform_se97b_lock, sem, held) != 0) {
        SE97B_LOG(TLOG_CRIT, "sem_wait(%s) error: %s", SE97B_SEM_NAME, strerror(errno));
        return Lock::Failed;
    }
    return Lock::Held;
}

void se97b_unlock(PlatformHold *held) {
    if (platform_unlock(platform_se97b_lock, held) != 0)
        SE97B_LOG(TLOG_CRIT, "sem_post(%s) error: %s", SE97B_SEM_NAME, strerror(errno));
}

// Read-modify-write of the configuration register under the driver lock.
void se97b_config_change(uint16_t clear, uint16_t set) {
    EnsureInit();
    PlatformHold held;
    if (se97b_lock(&held) == Lock::Failed) return;
    uint16_t cfg = 0;
    if (se97b_reg_read(kRegConfig, &cfg) == 0) {
        se97b_reg_write(kRegConfig, static_cast<uint16_t>((cfg & ~clear) | set));
    }
    se97b_unlock(&held);
}

// "-0.500": the sign is written apart so that it survives a zero whole part.
struct Degrees {
    const char *sign;
    int whole;
    int thousandths;
};

Degrees SplitMilli(int32_t milli) {
    const int64_t mag = std::llabs(static_cast<int64_t>(milli));
    return {milli < 0 ? "-" : "", static_cast<int>(mag / 1000), static_cast<int>(mag % 1000)};
}

}  // namespace

DIAGHW_API void se97b_init(void) {
    if (!I2cIsReady()) {
        I2cInit();
        return;
    }
    if (se97bSem.load(std::memory_order_acquire) != nullptr) return;
    sem_t *sem = platform_sem_open(SE97B_SEM_NAME);
    if (sem == SEM_FAILED) {
        SE97B_LOG(TLOG_CRIT, "sem_open(%s) error: %s", SE97B_SEM_NAME, strerror(errno));
        return;
    }
    se97bSem.store(sem, std::memory_order_release);
}

DIAGHW_API int32_t se97b_is_init(void) { return se97bSem.load(std::memory_order_acquire) != nullptr; }

DIAGHW_API int32_t se97b_reg_read(uint32_t reg, uint16_t *value) {
    if (value == nullptr) return -1;
    return I2cSelectiveReadWord(SE97B_I2C_ADDR, reg, value) == 0 ? 0 : -1;
}

DIAGHW_API int32_t se97b_reg_write(uint32_t reg, uint16_t value) {
    return I2cSelectiveWriteWord(SE97B_I2C_ADDR, reg, value) == 0 ? 0 : -1;
}

DIAGHW_API int32_t se97b_read_temperature(int32_t *millidegrees, uint8_t *alarm_flags) {
    EnsureInit();
    return se97b_temp_get(0, millidegrees, alarm_flags);
}

DIAGHW_API int32_t se97b_read_limit(int32_t selector, int32_t *millidegrees) {
    EnsureInit();
    if (selector == 0) return -1;
    return se97b_temp_get(selector, millidegrees, nullptr);
}

DIAGHW_API int32_t se97b_set_limit(int32_t selector, int32_t millidegrees) {
    EnsureInit();
    if (selector < SE97B_LIMIT_UPPER || selector > SE97B_LIMIT_CRITICAL) return -1;
    return se97b_reg_write(kSelectorReg[selector], MilliToLimit(millidegrees));
}

DIAGHW_API void se97b_shutdown(int32_t on) { se97b_config_change(kCfgShutdown, on ? kCfgShutdown : 0); }

DIAGHW_API void se97b_hysteresis(int32_t mode) {
    const uint16_t field = (mode >= 1 && mode <= 3) ? static_cast<uint16_t>(mode << kCfgHystShift) : 0;
    se97b_config_change(kCfgHystMask, field);
}

DIAGHW_API void se97b_event_output(int32_t mode) {
    uint16_t field = 0;
    if (mode == 1) field = kCfgEventEnable;
    if (mode == 2) field = kCfgEventEnable | kCfgEventCritOnly;
    se97b_config_change(kCfgEventMask, field);
}

DIAGHW_API int32_t se97b_manufacturer_id(uint16_t *id) {
    EnsureInit();
    if (id == nullptr) return -1;
    return se97b_reg_read(kRegManufacturer, id);
}

DIAGHW_API int32_t se97b_device_id(uint16_t *id) {
    EnsureInit();
    if (id == nullptr) return -1;
    return se97b_reg_read(kRegDevice, id);
}

DIAGHW_API void se97b_temp_print(int32_t millidegrees, uint8_t alarm_flags) {
    const char *text = "in normal range";
    if (alarm_flags & SE97B_ALARM_BELOW_LOWER) {
        text = "warning: below lower limit";
    } else if (alarm_flags & SE97B_ALARM_ABOVE_CRIT) {
        text = "warning: above critical limit";
    } else if (alarm_flags & SE97B_ALARM_ABOVE_UPPER) {
        text = "warning: above upper limit";
    }
    const Degrees d = SplitMilli(millidegrees);
    SE97B_LOG(TLOG_DEBUG, "temperature: %s%d.%d degree C %s", d.sign, d.whole, d.thousandths, text);
}

DIAGHW_API void se97b_limit_print(int32_t label, int32_t millidegrees) {
    static constexpr const char *kLabels[] = {"temperature", "alarm upper", "alarm lower", "alarm critical"};
    const char *name = (label >= 1 && label <= 3) ? kLabels[label] : kLabels[0];
    const Degrees d = SplitMilli(millidegrees);
    SE97B_LOG(TLOG_DEBUG, "%s: %s%d.%d degree C ", name, d.sign, d.whole, d.thousandths);
}

DIAGHW_API void se97b_test(void) {
    SE97B_LOG(TLOG_DEBUG, "se97b_test(): start se97b test");
    sleep(2);

    uint16_t id = 0;
    if (se97b_manufacturer_id(&id) == 0) {
        SE97B_LOG(TLOG_DEBUG, "se97b_test(): Manufacture ID: 0x%x", id);
    } else {
        SE97B_LOG(TLOG_ERROR, "se97b_test(): read Manufacture ID fail");
    }
    if (se97b_device_id(&id) == 0) {
        SE97B_LOG(TLOG_DEBUG, "se97b_test(): Device ID: 0x%x", id);
    } else {
        SE97B_LOG(TLOG_ERROR, "se97b_test(): read Device ID fail");
    }

    int32_t milli = 0;
    uint8_t flags = 0;
    if (se97b_read_temperature(&milli, &flags) == 0) {
        se97b_temp_print(milli, flags);
    } else {
        SE97B_LOG(TLOG_ERROR, "se97b_test(): read temperature fail");
    }

    se97b_set_limit(SE97B_LIMIT_LOWER, -1250);
    se97b_set_limit(SE97B_LIMIT_UPPER, 27500);
    se97b_set_limit(SE97B_LIMIT_CRITICAL, 30250);
    sleep(1);
    for (int32_t selector = SE97B_LIMIT_UPPER; selector <= SE97B_LIMIT_CRITICAL; ++selector) {
        if (se97b_read_limit(selector, &milli) == 0) se97b_limit_print(selector, milli);
    }

    se97b_hysteresis(1);
    se97b_event_output(1);
    SE97B_LOG(TLOG_DEBUG, "se97b_test():  enabled EVENT output ");
    uint16_t cfg = 0;
    if (se97b_reg_read(kRegConfig, &cfg) == 0) SE97B_LOG(TLOG_DEBUG, "se97b_test(): Config Reg: 0x%x", cfg);

    for (;;) {
        sleep(5);
        if (se97b_read_temperature(&milli, &flags) == 0) se97b_temp_print(milli, flags);
    }
}
