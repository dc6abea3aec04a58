#!/usr/bin/env bash
# Makes the root file system of the kernel board's systemd guest: a minbase
# Debian 12 with systemd as init, and what the daemon's package depends on
# (ethtool, an ifconfig). Made once with the network (about 3 minutes) into
# a cache outside the project; the guest mounts it read-only under a
# writable layer of its own, so a run never changes it.
#   make-root.sh
# Prints the root's path. Exit 3 when there is no root yet and this is not
# run as root (debootstrap needs it).
set -euo pipefail
trap 'echo "make-root.sh: failed at line $LINENO" >&2' ERR
cache=${DIAG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diag}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
root=$cache/kboard-root-bookworm
# What the root holds; a changed list makes it again.
include=systemd,systemd-sysv,ethtool,net-tools
stamp=$root/.kboard-root

exec 9>"$cache/.kboard-root.lock"
# Another run may be making it right now: 3 minutes here, 15 on a slow line.
flock -w 1200 9 || { echo "make-root.sh: $cache stayed locked by another run for 1200 s" >&2; exit 1; }
if [ "$(cat "$stamp" 2>/dev/null)" = "$include" ]; then
  echo "$root"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "make-root.sh: no Debian root for the systemd guest yet, and debootstrap needs root" >&2
  exit 3
fi
rm -rf "$root.tmp"
echo "make-root.sh: debootstrap of Debian 12 (minbase, $include) into $root" >&2
debootstrap --variant=minbase --include="$include" bookworm "$root.tmp" http://deb.debian.org/debian \
  >"$cache/kboard-root.log" 2>&1 || { tail -5 "$cache/kboard-root.log" >&2; echo "make-root.sh: debootstrap failed (see $cache/kboard-root.log)" >&2; exit 1; }
# Nothing of apt's downloads is needed again.
rm -rf "$root.tmp"/var/cache/apt/archives/*.deb
echo "$include" >"$root.tmp/.kboard-root"
rm -rf "$root"
mv "$root.tmp" "$root"
echo "$root"
