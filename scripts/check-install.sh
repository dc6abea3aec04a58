#!/usr/bin/env bash
# Installs a build tree into staging directories (DESTDIR, as a package
# build does) and checks what a firmware engineer relies on.
# First the device's root file system: the runtime component, stripped,
# under /usr, holds exactly the daemon, the tools, the shared libraries
# (files named after their sonames), the init files and their manual pages,
# at their FHS paths. Then the whole tree: the C headers, the manual pages,
# the init files, and the pkg-config files and CMake packages that let a C
# program build against the libraries; and every place that carries the
# version agrees on it.
#   scripts/check-install.sh BUILD_DIR STAGE_DIR
#   scripts/check-install.sh --runtime BUILD_DIR STAGE_DIR   the first part only
#                                                            (a cross build)
set -euo pipefail
runtime_only=""
if [ "$1" = --runtime ]; then runtime_only=1; shift; fi
build=$1
stage=$2
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$stage"
mkdir -p "$stage"
stage=$(cd "$stage" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

fail() { echo "install check: $*" >&2; exit 1; }

# ---- the runtime component, as the README's root file system recipe makes it
libdir=$(cache CMAKE_INSTALL_LIBDIR)
initname=$(cache DIAG_INIT_SCRIPT)
version=$(sed -n 's/^#define DIAG_VERSION "\(.*\)"$/\1/p' "$build/generated/diag_version.h")
[ -n "$version" ] || fail "no version in $build/generated/diag_version.h"
readelf=$(cache CMAKE_READELF)
expected_runtime() {
  printf '%s\n' usr/sbin/diag usr/sbin/diag-selftest usr/bin/velipc-client usr/bin/velipc-server \
    "etc/init.d/$initname" etc/default/diag lib/systemd/system/diag.service \
    usr/share/man/man8/diag.8.gz usr/share/man/man8/diag-selftest.8.gz \
    usr/share/man/man1/velipc-client.1.gz usr/share/man/man1/velipc-server.1.gz
  local minor_patch
  minor_patch=$(sed -E 's/^[0-9]+\.([0-9]+\.[0-9]+).*/\1/' <<<"$version")
  for lib in libdiaghw libvelipc; do
    printf '%s\n' "usr/$libdir/$lib.so.0" "usr/$libdir/$lib.so.0.$minor_patch"
  done
}
# Prints what is wrong with a staged runtime tree; nothing when it is right.
runtime_faults() {  # root
  local root=$1 f
  diff <(expected_runtime | sort) <(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) |
    sed -n 's/^< /missing: /p; s/^> /unexpected: /p'
  for f in usr/sbin/diag usr/sbin/diag-selftest usr/bin/velipc-client usr/bin/velipc-server \
           "usr/$libdir/libdiaghw.so.0" "usr/$libdir/libvelipc.so.0"; do
    [ -e "$root/$f" ] || continue
    if "$readelf" -S "$root/$f" | grep -q '\.symtab'; then echo "not stripped: $f"; fi
  done
  [ ! -e "$root/etc/init.d/$initname" ] || [ -x "$root/etc/init.d/$initname" ] || echo "init script not executable"
  for lib in libdiaghw libvelipc; do
    f="usr/$libdir/$lib.so.0"
    [ -e "$root/$f" ] || continue
    [ -L "$root/$f" ] || echo "$f is not a link to the library file"
    "$readelf" -d "$root/$f" | grep -q "Library soname: \[$lib.so.0\]" || echo "$f: soname is not $lib.so.0"
  done
}
rt=$stage/runtime
DESTDIR=$rt cmake --install "$build" --component runtime --strip --prefix /usr >/dev/null
faults=$(runtime_faults "$rt")
[ -z "$faults" ] || fail "the runtime component:
$faults"
# The check itself: a whole install (headers, Debian documents, the board's
# page) and an unstripped runtime install must both be refused.
DESTDIR=$stage/all cmake --install "$build" --prefix /usr >/dev/null
faults=$(runtime_faults "$stage/all")
grep -q "^unexpected: usr/include/velipc.h" <<<"$faults" || fail "a whole install passed as runtime"
DESTDIR=$stage/unstripped cmake --install "$build" --component runtime --prefix /usr >/dev/null
faults=$(runtime_faults "$stage/unstripped")
grep -q "^not stripped: usr/sbin/diag" <<<"$faults" || fail "an unstripped daemon passed"
rm -rf "$stage/all" "$stage/unstripped"
echo "runtime component ok: $(expected_runtime | wc -l) files, stripped, at FHS paths (version $version)"
[ -z "$runtime_only" ] || exit 0

# ---- the whole tree
DESTDIR=$stage/all cmake --install "$build" >/dev/null
prefix=$(cache CMAKE_INSTALL_PREFIX)
root=$stage/all$prefix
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
if [ "$prefix" = /usr ]; then etc=$stage/all/etc units=$stage/all/lib/systemd/system
else etc=$root/etc units=$root/lib/systemd/system; fi
[ -x "$etc/init.d/$initname" ] || fail "init script missing"
[ -f "$etc/default/diag" ] || fail "init script settings missing"
[ -f "$units/diag.service" ] || fail "systemd unit missing"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# Files for /usr name /usr: the staged tree stands in for it.
[ "$prefix" != /usr ] || export PKG_CONFIG_SYSROOT_DIR=$stage/all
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

# One version everywhere: the tools, the pkg-config files, the CMake
# packages (x.y.z.<commits>, as CMake compares), and the library file names.
for tool in sbin/diag-selftest bin/velipc-client bin/velipc-server; do
  got=$("$root/$tool" --version)
  [ "$got" = "$(basename "$tool") $version" ] || fail "$tool --version printed '$got', not $version"
done
for pc in diaghw velipc; do
  got=$(pkg-config --modversion "$pc")
  [ "$got" = "$version" ] || fail "$pc.pc carries version '$got', not $version"
  # shellcheck disable=SC2016  # a CMake variable
  printf 'include(%s)\nmessage("${PACKAGE_VERSION}")\n' "$libdir/cmake/$pc/${pc}ConfigVersion.cmake" >"$tmp/v.cmake"
  got=$(cmake -P "$tmp/v.cmake" 2>&1)
  numeric=$(sed -E 's/^([0-9]+\.[0-9]+\.[0-9]+)(\+([0-9]+))?.*/\1.\3/; s/\.$/.0/' <<<"$version")
  [ "$got" = "$numeric" ] || fail "${pc}ConfigVersion.cmake carries '$got', not $numeric ($version)"
done
echo "install check ok: $root"
