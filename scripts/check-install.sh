#!/usr/bin/env bash
# Installs a build tree into a staging directory (DESTDIR, as a package
# build does) and checks what a firmware engineer relies on: the daemon and
# tools, the shared libraries with their SONAMEs, the C headers, the manual
# pages, the init files, and the pkg-config files and CMake packages that let
# a C program build against the libraries.
#   scripts/check-install.sh BUILD_DIR STAGE_DIR
set -euo pipefail
build=$1
stage=$2
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$stage"
mkdir -p "$stage"
stage=$(cd "$stage" && pwd)
DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$stage$prefix

fail() { echo "install check: $*" >&2; exit 1; }
for exe in sbin/diag sbin/diag-selftest bin/velipc-client bin/velipc-server; do
  [ -x "$root/$exe" ] || fail "$exe missing"
done
libdir=$(dirname "$(find "$root" -name libdiaghw.so.0 | head -1)")
for so in libdiaghw.so.0 libvelipc.so.0; do
  [ -e "$libdir/$so" ] || fail "$so missing"
done
for h in native_tlog.h gpio_libs.h i2c_services_libs.h max7325iop_libs.h se97b_sensor_libs.h velipc.h; do
  [ -f "$root/include/$h" ] || fail "include/$h missing"
done
for page in man8/diag.8 man8/diag-selftest.8 man1/velipc-client.1 man1/velipc-server.1 man1/vboard.1 \
            man3/diaghw.3 man3/velipc.3; do
  [ -f "$root/share/man/$page.gz" ] || fail "manual page $page missing"
done
# Under /usr the init files go where the system looks for them.
if [ "$prefix" = /usr ]; then etc=$stage/etc units=$stage/lib/systemd/system
else etc=$root/etc units=$root/lib/systemd/system; fi
[ -x "$etc/init.d/diag" ] || fail "init script missing"
[ -f "$etc/default/diag" ] || fail "init script settings missing"
[ -f "$units/diag.service" ] || fail "systemd unit missing"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# Files for /usr name /usr: the staged tree stands in for it.
[ "$prefix" != /usr ] || export PKG_CONFIG_SYSROOT_DIR=$stage
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/app.c" <<'C'
#include <native_tlog.h>
#include <gpio_libs.h>
#include <velipc.h>
int main(void) {
    tlog_set_outputs(TLOG_TO_STREAM);
    tlog_set_stream("stdout");
    tlog_print("app.c", __LINE__, 1, TLOG_DEBUG, "installed %s", "ok");
    return velipc_sender_id_get() == VELIPC_DEFAULT_SENDER_ID ? 0 : 1;
}
C
# shellcheck disable=SC2046  # pkg-config's output is meant to split into words
cc -std=c11 -Wall -Werror "$tmp/app.c" -o "$tmp/app" $(pkg-config --cflags --libs diaghw velipc)
LD_LIBRARY_PATH="$libdir" "$tmp/app" | grep -q "installed ok" || fail "program built with pkg-config did not run"

# The same program's kind built by a CMake project through the CMake packages.
cmake -S "$top/tests/install/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null \
  || fail "find_package(diaghw/velipc CONFIG) failed"
ninja -C "$tmp/consumer" >/dev/null || fail "the CMake consumer did not build"
LD_LIBRARY_PATH="$libdir" "$tmp/consumer/consumer" | grep -q "found by cmake" \
  || fail "program built with the CMake packages did not run"
# A consumer asking for another major version is refused.
sed 's/find_package(diaghw 1.0/find_package(diaghw 2.0/' "$top/tests/install/consumer/CMakeLists.txt" \
  > "$tmp/major.txt"
mkdir -p "$tmp/major" && cp "$tmp/major.txt" "$tmp/major/CMakeLists.txt" && cp "$top/tests/install/consumer/consumer.c" "$tmp/major/"
if cmake -S "$tmp/major" -B "$tmp/major/build" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null 2>&1; then
  fail "find_package(diaghw 2.0) accepted version 1"
fi

nm -D --defined-only "$root/sbin/diag" | grep -q " T velipc_receiver_init_domain$" \
  || fail "the daemon does not export the IPC library"
echo "install check ok: $root"
