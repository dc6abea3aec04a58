#!/usr/bin/env bash
# Builds the daemon and the virtual board, then starts the unmodified daemon
# on a simulated device with the live LED panel. Ctrl-C stops everything.
# Extra arguments go to `vboard run` (for instance --lines).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=${DIAG_BUILD_DIR:-$top/out/normal}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" diag vboard >/dev/null
exec "$build/vboard/vboard" run --daemon "$build/diag/diag" "$@"
