#!/usr/bin/env bash
# Checks what ships: the manual pages (mandoc lint), every shell script we
# ship (shellcheck), the systemd unit (systemd-analyze verify), the Debian
# packages of a native and a cross build (CPack, then lintian: no error and
# no warning beyond the overrides the packages carry), and the amd64 set
# installed into a fresh Debian root, where pkg-config finds the libraries
# and a C program builds against them and runs.
#   scripts/check-packages.sh NATIVE_BUILD CROSS_BUILD WORK_DIR
# Both builds are configured with -DCMAKE_INSTALL_PREFIX=/usr. The fresh
# root is a minbase debootstrap of Debian 12, made once with the network
# (about 3 minutes) and kept outside the build tree, in
# $DIAG_DEBROOT (default ~/.cache/diag/debroot-base), so that a clean clone
# does not make it again; installing into it needs root and is skipped with
# a note otherwise.
set -euo pipefail
native=$1
cross=$2
work=$3
top=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "package check: $*" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

echo "--- manual pages"
mandoc -T lint -W warning "$top"/man/* || fail "mandoc reports warnings"

echo "--- shell scripts"
shellcheck "$top"/init/diag.init "$top"/dist/diag/postinst "$top"/dist/diag/prerm "$top"/dist/diag/postrm \
  "$top"/dist/lib/postinst "$top"/dist/lib/postrm "$top"/scripts/*.sh

echo "--- systemd unit"
# verify wants the program to exist: it checks a copy that runs the built one.
tmp=$(mktemp -d)
cleanup() {
  if [ -n "${merged:-}" ] && mountpoint -q "$merged"; then umount "$merged"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
sed "s|^ExecStart=/usr/sbin/diag\$|ExecStart=$(cd "$native" && pwd)/diag/diag|" "$top/init/diag.service" \
  > "$tmp/diag.service"
grep -q "^ExecStart=/.*/diag/diag$" "$tmp/diag.service" || fail "the unit's ExecStart is not /usr/sbin/diag"
report=$(systemd-analyze verify --man=no "$tmp/diag.service" 2>&1) || true
[ -z "$report" ] || fail "systemd-analyze verify: $report"

echo "--- Debian packages"
debs=()
for build in "$native" "$cross"; do
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed in $build"
  for p in diag libdiaghw0 libdiaghw-dev libvelipc0 libvelipc-dev; do
    f=$(ls "$build/${p}"_*.deb 2>/dev/null) || fail "$p package missing in $build"
    debs+=("$f")
  done
done
# Runs as root in CI containers; lintian only notes that.
lint=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v "root privileges" || true)
[ -z "$lint" ] || fail "lintian:
$lint"
for f in "${debs[@]}"; do
  printf '  %-40s %s\n' "$(basename "$f")" "$(dpkg-deb -f "$f" Depends)"
done
arm_daemon=$(ls "$cross"/diag_*_armel.deb) || fail "no armel daemon package"
dpkg-deb --fsys-tarfile "$arm_daemon" | tar -xO ./usr/sbin/diag > "$tmp/diag-armel"
file "$tmp/diag-armel" | grep -q "ARM, EABI5" || fail "the armel package does not hold an ARM daemon"

echo "--- fresh Debian root"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing into a root file system needs root"
  exit 0
fi
base=${DIAG_DEBROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/diag/debroot-base}
mkdir -p "$(dirname "$base")"
if [ ! -d "$base" ]; then
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include=gcc,libc6-dev,pkgconf bookworm "$base.tmp" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || fail "debootstrap failed (see $work/debootstrap.log)"
  mv "$base.tmp" "$base"
fi
# A throw-away layer over the cached root: every run starts from a fresh one.
mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
merged=$tmp/root
mount -t overlay overlay -o "lowerdir=$base,upperdir=$tmp/upper,workdir=$tmp/work" "$merged"
amd64=()
for f in "${debs[@]}"; do case $f in *_amd64.deb) amd64+=("$f") ;; esac; done
dpkg --root="$merged" -i "${amd64[@]}" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$tmp/dpkg.log")"
libs=$(chroot "$merged" pkg-config --libs diaghw velipc) || fail "pkg-config does not find the libraries"
[ "${libs% }" = "-ldiaghw -lvelipc" ] || fail "pkg-config --libs diaghw velipc gave '$libs'"
cat > "$merged/tmp/app.c" <<'C'
#include <native_tlog.h>
#include <velipc.h>
int main(void) {
    tlog_set_outputs(TLOG_TO_STREAM);
    tlog_set_stream("stdout");
    tlog_print("app.c", __LINE__, TLOG_FACILITY_USER, TLOG_DEBUG, "packaged %s", "ok");
    return velipc_sender_id_get() == VELIPC_DEFAULT_SENDER_ID ? 0 : 1;
}
C
# shellcheck disable=SC2016  # expanded by the root's shell
chroot "$merged" sh -c 'cc -Wall -Werror /tmp/app.c -o /tmp/app $(pkg-config --cflags --libs diaghw velipc) && /tmp/app' \
  | grep -q "packaged ok" || fail "a C program did not build or run against the installed packages"
[ -L "$merged/etc/rc2.d/S01diag" ] || ls "$merged"/etc/rc2.d/S*diag >/dev/null 2>&1 \
  || fail "the init script was not registered"
chroot "$merged" man -w diag >/dev/null 2>&1 || [ -f "$merged/usr/share/man/man8/diag.8.gz" ] \
  || fail "diag(8) not installed"
echo "package check ok: ${#debs[@]} packages; amd64 set installs into a fresh Debian 12 root"
