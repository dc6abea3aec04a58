#!/usr/bin/env bash
# Checks what ships: the manual pages (mandoc lint), every shell script we
# ship (shellcheck), the systemd unit (systemd-analyze verify, and its
# exposure as systemd-analyze security rates it), the Debian packages of a
# native and a cross build (CPack, then lintian: no error and no warning
# beyond the overrides the packages carry; everything under /usr and /etc),
# and the amd64 set in a fresh Debian root:
#   - installed there, it starts nothing (the root is not the device) and
#     says why; pkg-config finds the libraries and a C program builds
#     against them and runs;
#   - in a second fresh root made to look like the device (its USB host
#     controller, GPIO lines as plain files), the install starts the daemon,
#     an upgrade to a rebuilt package of a newer version replaces the
#     running program, and removal leaves nothing running.
#   scripts/check-packages.sh NATIVE_BUILD CROSS_BUILD WORK_DIR
# NATIVE_BUILD is configured with -DCMAKE_INSTALL_PREFIX=/usr; the packages
# install under /usr whatever the prefix, which CROSS_BUILD may show. The
# upgrade's newer package is built in WORK_DIR/release-next (the same
# sources under another version: the daemon records its version, so its
# program differs). The fresh root is a minbase debootstrap of Debian 12,
# made once with the network (about 3 minutes) and kept outside the build
# tree, in $DIAG_DEBROOT (default ~/.cache/diag/debroot-bookworm), so that a
# clean clone does not make it again; the roots run in their own PID and
# network namespaces, and whatever a package starts there ends with them.
# Installing into them needs root and is skipped with a note otherwise.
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
# The section-3 pages give the exported prototypes as the headers declare them.
diaghw_headers=("$top"/arch/linux/{native_tlog,gpio_libs,i2c_services_libs,max7325iop_libs,se97b_sensor_libs}.h)
python3 "$top/scripts/man-synopsis.py" --check "$top/man/diaghw.3" "${diaghw_headers[@]}" \
  || fail "diaghw(3) does not give the headers' prototypes (scripts/man-synopsis.py makes them)"
python3 "$top/scripts/man-synopsis.py" --check "$top/man/velipc.3" "$top/ipc/velipc.h" \
  || fail "velipc(3) does not give the header's prototypes (scripts/man-synopsis.py makes them)"
# ... and the comparison sees a prototype that changed.
mkdir -p "$work/man-check"
sed 's/int32_t port)/int32_t port, int32_t flags)/' "$top/ipc/velipc.h" >"$work/man-check/velipc.h"
if python3 "$top/scripts/man-synopsis.py" --check "$top/man/velipc.3" "$work/man-check/velipc.h" >/dev/null; then
  fail "the synopsis check missed a changed prototype"
fi

echo "--- shell scripts"
# (dist/diag/conffiles is a list of files, not a script)
shellcheck "$top"/init/diag.init "$top"/dist/diag/postinst "$top"/dist/diag/prerm "$top"/dist/diag/postrm \
  "$top"/dist/lib/postinst "$top"/dist/lib/postrm "$top"/scripts/*.sh

echo "--- systemd unit"
# verify wants the program to exist: it checks a copy that runs the built one.
tmp=$(mktemp -d)
roots=()   # fresh Debian roots mounted below $tmp
cleanup() {
  local r
  for r in "${roots[@]}"; do if mountpoint -q "$r"; then umount "$r"; fi; done
  rm -rf "$tmp"
}
trap cleanup EXIT
sed "s|^ExecStart=/usr/sbin/diag\$|ExecStart=$(cd "$native" && pwd)/diag/diag|" "$top/init/diag.service" \
  > "$tmp/diag.service"
grep -q "^ExecStart=/.*/diag/diag$" "$tmp/diag.service" || fail "the unit's ExecStart is not /usr/sbin/diag"
report=$(systemd-analyze verify --man=no "$tmp/diag.service" 2>&1) || true
[ -z "$report" ] || fail "systemd-analyze verify: $report"
# The hardening the daemon allows, as systemd rates it (lower is better;
# it cannot go far: the daemon writes /sys and a device, and runs as root).
exposure=$(systemd-analyze security --offline=yes --no-pager "$tmp/diag.service" 2>&1 | tail -1) || true
echo "  $exposure"
rating=$(systemd-analyze security --offline=yes --no-pager "$tmp/diag.service" 2>&1) || true
for expect in "✓ NoNewPrivileges=" "✓ ProtectHome=" "ProtectSystem=.*very limited write access" \
              "✓ RestrictAddressFamilies=~AF_PACKET" "✓ RestrictAddressFamilies=~…" \
              "DeviceAllow=.*device ACL with some special devices: /dev/i2c-0:rw( |$)"; do
  grep -qE "$expect" <<<"$(sed 's/ *$//; s/ \{2,\}/ /g' <<<"$rating")" \
    || fail "systemd-analyze security does not find '$expect'"
done

echo "--- Debian packages"
version_of() { sed -n 's/^#define DIAG_VERSION "\(.*\)"$/\1/p' "$1/generated/diag_version.h"; }
debs=()
for build in "$native" "$cross"; do
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || fail "cpack failed in $build: $(tail -5 "$build/cpack.log")"
  v=$(version_of "$build")
  for p in diag libdiaghw0 libdiaghw-dev libvelipc0 libvelipc-dev; do
    f=$(ls "$build/${p}_${v}-1_"*.deb 2>/dev/null) || fail "$p package of version $v missing in $build"
    debs+=("$f")
    # A Debian package installs under /usr and /etc, whatever the prefix.
    stray=$(dpkg-deb -c "$f" | awk '{print $6}' | grep -v '/$' |
      grep -E -v '^\./(usr/|etc/|lib/systemd/system/)' || true)
    stray+=$(dpkg-deb -c "$f" | awk '{print $6}' | grep '^\./usr/local/' || true)
    [ -z "$stray" ] || fail "$(basename "$f") installs outside /usr and /etc: $stray"
  done
  contents=$(dpkg-deb -c "$build/diag_${v}-1_"*.deb)
  grep -q ' \./etc/init\.d/diag$' <<<"$contents" || fail "the diag package of $build has no /etc/init.d/diag"
done
# Runs as root in CI containers; lintian only notes that.
lint=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v "root privileges" || true)
[ -z "$lint" ] || fail "lintian:
$lint"
for f in "${debs[@]}"; do
  printf '  %-52s %s\n' "$(basename "$f")" "$(dpkg-deb -f "$f" Depends)"
done
for f in "${debs[@]}"; do
  case $(basename "$f") in diag_*)
    depends=", $(dpkg-deb -f "$f" Depends),"
    [[ $depends == *", ethtool,"* && $depends == *" net-tools | ifconfig,"* ]] \
      || fail "$(basename "$f") does not depend on ethtool and an ifconfig" ;;
  esac
done
arm_daemon=$(ls "$cross"/diag_*_armel.deb) || fail "no armel daemon package"
dpkg-deb --fsys-tarfile "$arm_daemon" | tar -xO ./usr/sbin/diag > "$tmp/diag-armel"
file "$tmp/diag-armel" | grep -q "ARM, EABI5" || fail "the armel package does not hold an ARM daemon"
file "$tmp/diag-armel" | grep -q ", stripped" || fail "the armel package's daemon is not stripped"

echo "--- fresh Debian root"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing into a root file system needs root"
  exit 0
fi
# The root carries what the daemon's package depends on.
base=${DIAG_DEBROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/diag/debroot-bookworm}
mkdir -p "$(dirname "$base")"
if [ ! -d "$base" ]; then
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include=gcc,libc6-dev,pkgconf,ethtool,net-tools bookworm "$base.tmp" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || fail "debootstrap failed (see $work/debootstrap.log)"
  mv "$base.tmp" "$base"
fi
# A throw-away layer over the cached root: every root starts fresh.
roots=()
fresh_root() {  # name; sets $root
  mkdir -p "$tmp/$1/upper" "$tmp/$1/work" "$tmp/$1/root"
  root=$tmp/$1/root
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$tmp/$1/upper,workdir=$tmp/$1/work" "$root"
  roots+=("$root")
  # A minbase root has no init, and invoke-rc.d then runs no init script at
  # all: stand-ins for init and runlevel (2) make it a SysV-style system,
  # whose maintainer scripts really run /etc/init.d/diag (no systemd: the
  # unit is not used there).
  printf '#!/bin/sh\n' >"$root/sbin/init"
  printf '#!/bin/sh\necho "N 2"\n' >"$root/sbin/runlevel"
  chmod 0755 "$root/sbin/init" "$root/sbin/runlevel"
}
# Runs a script (given as text; "$@" after it) in new PID, network and mount
# namespaces, with the root's /proc showing that PID namespace: what the
# packages start there sees no network of the host, and ends with it.
isolated() {  # root, script, args...
  local r=$1 script=$2
  shift 2
  unshare --pid --fork --net --mount --mount-proc="$r/proc" bash -euo pipefail -c "$script" isolated "$r" "$@"
}
# Inside: the pids of the processes running the daemon program.
# shellcheck disable=SC2016  # expanded by the isolated shell
daemon_pids='daemon_pids() { for p in "$1"/proc/[0-9]*; do
  case $(readlink "$p/exe" 2>/dev/null) in */usr/sbin/diag*) echo "${p##*/}" ;; esac; done; }'
amd64=()
for f in "${debs[@]}"; do case $f in *_amd64.deb) amd64+=("$f") ;; esac; done

# 1. Not the device: everything installs, nothing starts, one line says why.
fresh_root plain
# shellcheck disable=SC2016
isolated "$root" "$daemon_pids"'
  dpkg --root="$1" -i "${@:2}" >"$1/tmp/dpkg.log" 2>&1 || { echo "dpkg -i failed"; exit 0; }
  sleep 1
  running=$(daemon_pids "$1")
  [ -z "$running" ] || echo "a daemon runs: $running"
' "${amd64[@]}" >"$tmp/plain.out"
[ ! -s "$tmp/plain.out" ] || fail "$(cat "$tmp/plain.out"): $(cat "$root/tmp/dpkg.log")"
why="diag not started: no /sys/bus/platform/devices/at91_ohci here, so this is not the device"
[ "$(grep -c "^$why\$" "$root/tmp/dpkg.log")" = 1 ] || fail "the install did not say once why nothing started:
$(cat "$root/tmp/dpkg.log")"
[ -e "$root/etc/rc2.d/S01diag" ] || ls "$root"/etc/rc2.d/S*diag >/dev/null 2>&1 \
  || fail "the init script was not registered"
libs=$(chroot "$root" pkg-config --libs diaghw velipc) || fail "pkg-config does not find the libraries"
[ "${libs% }" = "-ldiaghw -lvelipc" ] || fail "pkg-config --libs diaghw velipc gave '$libs'"
cat > "$root/tmp/app.c" <<'C'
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
chroot "$root" sh -c 'cc -Wall -Werror /tmp/app.c -o /tmp/app $(pkg-config --cflags --libs diaghw velipc) && /tmp/app' \
  | grep -q "packaged ok" || fail "a C program did not build or run against the installed packages"
chroot "$root" man -w diag >/dev/null 2>&1 || [ -f "$root/usr/share/man/man8/diag.8.gz" ] \
  || fail "diag(8) not installed"

# 2. The device: install, upgrade to a newer build, remove.
# The newer build: the same sources under the next version.
v1=$(version_of "$native")
v2=$v1.next
next=$work/release-next
launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$native/CMakeCache.txt")
cmake -S "$top" -B "$next" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DDIAG_BUILD_BENCH=OFF -DDIAG_BUILD_VBOARD=OFF -DDIAG_VERSION="$v2" -DDIAG_INIT_SCRIPT=diag \
  ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null \
  || fail "cannot configure $next"
ninja -C "$next" >"$next/build.log" 2>&1 || fail "the newer build failed: $(tail -5 "$next/build.log")"
rm -f "$next"/*.deb
(cd "$next" && cpack -G DEB -D CPACK_COMPONENTS_ALL=daemon >"$next/cpack.log" 2>&1) || fail "cpack failed in $next"
newer=$(ls "$next/diag_${v2}-1_amd64.deb") || fail "no diag package of version $v2"
# The same tree for a Buildroot root: the init script installs as S60diag,
# and cpack refuses to make packages that would register another name.
cmake -DDIAG_INIT_SCRIPT=S60diag "$next" >/dev/null || fail "cannot configure $next with S60diag"
rm -rf "$tmp/s60"
DESTDIR=$tmp/s60 cmake --install "$next" --component runtime --prefix /usr >/dev/null
if [ ! -x "$tmp/s60/etc/init.d/S60diag" ] || [ -e "$tmp/s60/etc/init.d/diag" ]; then
  fail "DIAG_INIT_SCRIPT=S60diag did not install /etc/init.d/S60diag alone"
fi
if (cd "$next" && cpack -G DEB -D CPACK_COMPONENTS_ALL=daemon >"$next/cpack-s60.log" 2>&1); then
  fail "cpack made packages from a tree that names the init script S60diag"
fi
# (CMake folds the message's lines)
tr -s ' \n' '  ' <"$next/cpack-s60.log" | grep -q "installs the init script as /etc/init.d/S60diag (DIAG_INIT_SCRIPT)" \
  || fail "cpack did not say why it made no packages: $(cat "$next/cpack-s60.log")"

fresh_root device
# What the daemon needs to start and stay up: the USB host controller by
# which init knows the device, and its GPIO lines (plain files here).
mkdir -p "$root/sys/bus/platform/devices/at91_ohci"
mkdir -p "$root/sys/class/gpio"
: >"$root/sys/class/gpio/export"
for n in 65 66 74 144 147 148; do
  mkdir -p "$root/sys/class/gpio/gpio$n"
  for f in direction value edge active_low; do echo 0 >"$root/sys/class/gpio/gpio$n/$f"; done
done
# shellcheck disable=SC2016
isolated "$root" "$daemon_pids"'
  r=$1 newer=$2 v2=$3
  shift 3
  step() { echo "$1: $(daemon_pids "$r" | tr "\n" " ")"; }
  dpkg --root="$r" -i "$@" >"$r/tmp/install.log" 2>&1 || { echo "dpkg -i failed"; exit 0; }
  step installed
  first=$(daemon_pids "$r")
  dpkg --root="$r" -i "$newer" >"$r/tmp/upgrade.log" 2>&1 || { echo "the upgrade failed"; exit 0; }
  step upgraded
  for p in $(daemon_pids "$r"); do
    [ "$(stat -Lc %i "$r/proc/$p/exe")" = "$(stat -c %i "$r/usr/sbin/diag")" ] && echo "new program: $p"
    grep -qaF "$v2" "$r/proc/$p/exe" && echo "version $v2: $p"
  done
  [ -z "$first" ] || ! kill -0 "$first" 2>/dev/null || echo "the first daemon $first still runs"
  dpkg --root="$r" -r diag >"$r/tmp/remove.log" 2>&1 || { echo "the removal failed"; exit 0; }
  step removed
' "$newer" "$v2" "${amd64[@]}" >"$tmp/device.out"
report=$(cat "$tmp/device.out")
logs() { cat "$root/tmp/install.log" "$root/tmp/upgrade.log" "$root/tmp/remove.log" 2>/dev/null; }
first=$(sed -n 's/^installed: \([0-9]*\) $/\1/p' <<<"$report")
second=$(sed -n 's/^upgraded: \([0-9]*\) $/\1/p' <<<"$report")
[ -n "$first" ] || fail "the install did not start one daemon: $report
$(logs)"
if [ -z "$second" ] || [ "$second" = "$first" ]; then fail "the upgrade did not restart the daemon: $report
$(logs)"; fi
grep -qx "new program: $second" <<<"$report" || fail "after the upgrade the daemon runs an old program: $report"
grep -qx "version $v2: $second" <<<"$report" || fail "after the upgrade the daemon is not of version $v2: $report"
! grep -q "still runs" <<<"$report" || fail "$report"
grep -qx "removed: " <<<"$report" || fail "a daemon runs after removal: $report
$(logs)"
echo "  the device root: daemon $first at install, $second after the upgrade to $v2, none after removal"
echo "package check ok: ${#debs[@]} packages; the amd64 set installs into a fresh Debian 12 root and starts nothing there"
