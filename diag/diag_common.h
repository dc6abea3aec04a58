// What every module of the status daemon shares: its one log call and the
// number of attempts a probe that may fail transiently makes.
#pragma once

#include "native_tlog.h"

// Logs through the log facility with facility 1 (user) and the line of the
// call; the module names its source in a `kSourceName` of its own.
#define DIAG_LOG(level, ...) \
    tlog_print(kSourceName, __LINE__, TLOG_FACILITY_USER, (level), __VA_ARGS__)

// Probes and readings that may fail transiently make this many attempts,
// one second apart.
inline constexpr int DIAG_PROBE_ATTEMPTS = 3;
