#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks what a firmware
# engineer relies on: the daemon in sbin/, the shared libraries with their
# SONAMEs, the C headers, and pkg-config files that let a C program build.
set -euo pipefail
build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install check: $*" >&2; exit 1; }
for exe in sbin/diag sbin/diag-selftest bin/velipc-client bin/velipc-server; do
  [ -x "$prefix/$exe" ] || fail "$exe missing"
done
libdir=$(ls -d "$prefix"/lib* | head -1)
for so in libdiaghw.so.0 libvelipc.so.0; do
  [ -e "$libdir/$so" ] || fail "$so missing"
done
for h in native_tlog.h gpio_libs.h i2c_services_libs.h max7325iop_libs.h se97b_sensor_libs.h velipc.h; do
  [ -f "$prefix/include/$h" ] || fail "include/$h missing"
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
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
cc -std=c11 -Wall -Werror "$tmp/app.c" -o "$tmp/app" $(pkg-config --cflags --libs diaghw velipc)
LD_LIBRARY_PATH="$libdir" "$tmp/app" | grep -q "installed ok" || fail "program built with pkg-config did not run"

nm -D --defined-only "$prefix/sbin/diag" | grep -q " T velipc_receiver_init_domain$" \
  || fail "the daemon does not export the IPC library"
echo "install check ok: $prefix"
