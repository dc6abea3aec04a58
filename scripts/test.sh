#!/usr/bin/env bash
# Builds and runs every test: a normal build (unit and virtual-board tests),
# an ASan+UBSan build, a TSan build of the threaded code, the fuzzers for a
# short run, the install tree, the Debian packages, the board's armel
# build (its unit tests under qemu-arm, the daemon scenarios against its
# daemon) and the daemon in a QEMU guest on Debian's kernel. The stage
# `cross` only cross-builds.
#   scripts/test.sh            everything
#   STAGES="normal asan" scripts/test.sh   a subset
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh

STAGES=${STAGES:-"normal asan tsan fuzz install armel package kernel"}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
out=${DIAG_TEST_OUT:-$top/out}
mkdir -p "$out"

start=$SECONDS
step() { printf '\n=== %s (at %d s) ===\n' "$*" $((SECONDS - start)); }

# Every ctest run's output is kept, so that the last line can sum them up.
passed=0
failed=0
run_ctest() {  # stage name, ctest arguments...
  local log="$out/ctest-$1.log"; shift
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  return $rc
}

# The stages compile the same sources several ways; where ccache is
# installed, a second run only compiles what changed, also from another
# clone of the tree (paths below the top are hashed relative to it).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
fi
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIAG_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

for stage in $STAGES; do
  case $stage in
  normal)
    step "normal build: unit and virtual-board tests"
    configure "$out/normal" -DDIAG_ARMEL_BUILD= -DDIAG_BUILD_KBOARD=OFF
    ninja -C "$out/normal" -j"$JOBS"
    run_ctest normal --test-dir "$out/normal" --output-on-failure -j"$JOBS"
    ;;
  asan)
    step "ASan+UBSan build: unit and virtual-board tests"
    # -O1 without debug info: sanitizer builds compile twice as fast and
    # still name the functions in their reports. The long daemon scenarios on the board run
    # in the normal build; here the daemon runs its start-up tests on the
    # board under the sanitizers.
    configure "$out/asan" -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
      -DDIAG_SANITIZE=address,undefined -DDIAG_BUILD_BENCH=OFF
    ninja -C "$out/asan" -j"$JOBS"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_ctest asan --test-dir "$out/asan" --output-on-failure -j"$JOBS" -LE "slow|scenario|soak"
    ;;
  tsan)
    step "TSan build: threaded code"
    configure "$out/tsan" -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
      -DDIAG_SANITIZE=thread -DDIAG_BUILD_BENCH=OFF -DDIAG_BUILD_VBOARD=OFF
    # The tests of the code that runs on more than one thread: the LED
    # engine's timer thread, the netlink monitors, the I2C lock paths and the
    # IPC library used from several threads.
    tsan_tests=(led_engine_test monitor_walk_test monitor_netns_test i2c_unit_test core_temperature_test test_velipc_wire test_velipc_services)
    ninja -C "$out/tsan" -j"$JOBS" "${tsan_tests[@]}"
    TSAN_OPTIONS=halt_on_error=1 run_ctest tsan --test-dir "$out/tsan" --output-on-failure -j"$JOBS" \
      -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
    ;;
  fuzz)
    step "fuzzers: ${FUZZ_SECONDS}s each"
    CC=clang CXX=clang++ configure "$out/fuzz" -DDIAG_BUILD_FUZZ=ON -DDIAG_BUILD_TESTS=OFF \
      -DDIAG_BUILD_VBOARD=OFF -DDIAG_BUILD_BENCH=OFF
    ninja -C "$out/fuzz" -j"$JOBS"
    for f in "$out"/fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      echo "--- $(basename "$f")"
      "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 2>&1 | tail -3
    done
    ;;
  install)
    # A Release (-O3) build of its own, so that what users build is warning-free
    # too; the tests run in the other stages.
    step "Release build, install tree and pkg-config"
    configure "$out/release" -DCMAKE_BUILD_TYPE=Release -DDIAG_BUILD_TESTS=OFF -DDIAG_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$out/release" -j"$JOBS"
    scripts/check-install.sh "$out/release" "$out/stage"
    ;;
  cross)
    step "cross-build for the board (armel)"
    configure "$out/armel" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" -DDIAG_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$out/armel" -j"$JOBS"
    file "$out/armel/diag/diag" | grep -q "ARM, EABI5" 
    echo "armel build ok: $(file -b "$out/armel/diag/diag" | cut -d, -f1-3)"
    ;;
  armel)
    step "armel build for the board: unit tests under qemu-arm, daemon scenarios on the virtual board"
    configure "$out/armel" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" -DDIAG_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$out/armel" -j"$JOBS"
    file "$out/armel/diag/diag" | grep -q "ARM, EABI5"
    run_ctest armel-unit --test-dir "$out/armel" --output-on-failure -j"$JOBS" -L unit
    # The board and its fixture are native: the scenarios run from the
    # normal tree against the armel daemon (tests labelled armel).
    configure "$out/normal" -DDIAG_ARMEL_BUILD="$out/armel"
    ninja -C "$out/normal" -j"$JOBS"
    run_ctest armel-scenario --test-dir "$out/normal" --output-on-failure -j"$JOBS" -L armel
    scripts/footprint.sh "$out/armel"
    ;;
  kernel)
    step "kernel board: the daemon in a QEMU guest on Debian's kernel"
    # The normal tree with the guest's targets added, so that nothing is
    # compiled twice; the guest's modules are cached in it per kernel version.
    configure "$out/normal" -DDIAG_BUILD_KBOARD=ON
    ninja -C "$out/normal" -j"$JOBS" kboard_test
    run_ctest kernel --test-dir "$out/normal" --output-on-failure -L kernel
    ;;
  package)
    # Reuses the install and armel stages' trees (built here when those did
    # not run): man-page lint, shellcheck, the systemd unit, the amd64 and
    # armel Debian packages through lintian, and the amd64 set installed into
    # a fresh Debian root (cached debootstrap under $out; needs root).
    step "manual pages, init files and Debian packages"
    configure "$out/release" -DCMAKE_BUILD_TYPE=Release -DDIAG_BUILD_TESTS=OFF -DDIAG_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$out/release" -j"$JOBS"
    configure "$out/armel" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armel.cmake" -DCMAKE_INSTALL_PREFIX=/usr
    ninja -C "$out/armel" -j"$JOBS"
    scripts/check-packages.sh "$out/release" "$out/armel" "$out"
    ;;
  *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
step "all stages passed: $STAGES"
echo "$passed passed, $failed failed"
