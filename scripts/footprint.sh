#!/usr/bin/env bash
# Flash footprint of the device build: the stripped size of everything the
# device gets from us, the shared libraries each one needs, and what linking
# the C++ runtime in costs the daemon.
#   scripts/footprint.sh [ARMEL_BUILD_DIR]      (default: out/armel)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/out/armel}
prefix=${CROSS_PREFIX:-arm-linux-gnueabi-}
sysroot=${ARMEL_SYSROOT:-/usr/arm-linux-gnueabi}
[ -x "$build/diag/diag" ] || { echo "no daemon in $build: build it first (ninja -C $build)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stripped() { "${prefix}strip" -o "$tmp/s" "$1" && stat -c %s "$tmp/s"; }
needed() { "${prefix}readelf" -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' '; }

printf '%-18s %9s  %s\n' file "stripped" "needs"
total=0
for f in diag/diag tools/diag-selftest arch/linux/libdiaghw.so.0 ipc/libvelipc.so.0 \
         tools/velipc-client tools/velipc-server; do
  path=$(readlink -f "$build/$f")
  size=$(stripped "$path")
  total=$((total + size))
  printf '%-18s %9d  %s\n' "$(basename "$f")" "$size" "$(needed "$path")"
done
printf '%-18s %9d\n' "all of it" "$total"

# The shared C++ runtime the device would need otherwise.
echo
for lib in libstdc++.so.6 libgcc_s.so.1; do
  printf '%-18s %9d  (not needed: the runtime is linked in)\n' "$lib" "$(stripped "$(readlink -f "$sysroot/lib/$lib")")"
done

# The daemon linked against the shared runtime instead, from its own link
# command: what the runtime linked in costs it in flash.
cmd=$(ninja -C "$build" -t commands diag/diag 2>/dev/null | tail -1 || true)
if [ -n "$cmd" ]; then
  dyn=$(sed -e 's/ -static-libstdc++ -static-libgcc//' -e "s# -o diag/diag # -o $tmp/diag-shared-runtime #" <<<"$cmd")
  if (cd "$build" && eval "$dyn") >/dev/null 2>&1; then
    a=$(stripped "$build/diag/diag")
    b=$(stripped "$tmp/diag-shared-runtime")
    echo
    echo "daemon with the runtime linked in: $a bytes; with the shared runtime: $b bytes (+ the libraries above); linking it in costs $((a - b)) bytes"
  fi
fi
