#!/usr/bin/env bash
# Builds the daemon and the virtual board, then starts the unmodified daemon
# on a simulated device with the live LED panel. Ctrl-C stops everything.
# Extra arguments go to `vboard run` (for instance --lines).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Only what the board needs: the compiler, CMake, Ninja, pkg-config, FUSE,
# yaml-cpp (scenario files), BusyBox, iproute2, ethtool and i2c-tools.
"$top/scripts/deps.sh" board
build=${DIAG_BUILD_DIR:-$top/out/normal}
# A tree made here leaves out the tests and benchmarks, whose libraries the
# board does not need; scripts/test.sh turns them on in the same tree.
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-DBUILD_TESTING=OFF -DDIAG_BUILD_BENCH=OFF)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${fresh[@]}" >/dev/null
ninja -C "$build" diag vboard >/dev/null
exec "$build/vboard/vboard" run --daemon "$build/diag/diag" "$@"
