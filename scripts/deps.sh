#!/usr/bin/env bash
# Installs, on a Debian 12 machine, the packages one purpose needs, and only
# those. Before it installs anything it prints what it will install and why;
# it does nothing when they are all present.
#   scripts/deps.sh board            build the daemon and run the virtual board
#   scripts/deps.sh test             every stage of scripts/test.sh
#   scripts/deps.sh kernel           the kernel boards (QEMU guests; also kernel-arm)
#   scripts/deps.sh package          manual pages, init files, Debian packages
#   scripts/deps.sh normal asan ...  the named stages of scripts/test.sh
#   scripts/deps.sh --list PURPOSE   print the packages, install nothing
# No purpose installs a kernel, a bootloader or anything that runs at boot:
# the kernel board downloads Debian's kernel packages into its own cache
# (kboard/build-guest.sh) and never installs them.
set -euo pipefail

list_only=""
if [ "${1:-}" = --list ]; then list_only=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--list] board|test|kernel|package|STAGE..." >&2; exit 2; }

# "a|b": either package will do; the first is installed when neither is.
build=(cmake ninja-build g++ pkg-config)
board=("${build[@]}" libfuse3-dev libyaml-cpp-dev fuse3 'busybox-static|busybox' iproute2 ethtool i2c-tools)
# The unit and board tests: GoogleTest, the benchmarks, the tools the tests
# run (ps, file, sigrok-cli) and the compiler cache scripts/test.sh uses.
unit=("${board[@]}" libgtest-dev libgmock-dev libbenchmark-dev procps file sigrok-cli ccache)
cross=("${build[@]}" g++-arm-linux-gnueabi googletest file ccache)
# The guest's tools: both emulators, the initramfs (cpio, xz, BusyBox and
# ethtool copied into it, kmod's modprobe for the module order), the module
# builds for x86 and the armel guest (make, the compilers, the libraries the
# downloaded kbuild programs load), apt-get download and dpkg-deb for the
# kernel packages, dtc for the ARM guest's device tree; the ARM guest's
# armel tree is cross-built, and qemu-user lists its BusyBox's applets;
# debootstrap makes the systemd guest's Debian root in a cache (it runs
# nothing on the host).
kernel=("${unit[@]}" "${cross[@]}" qemu-system-x86 qemu-system-arm qemu-user cpio make gcc gcc-arm-linux-gnueabi
  kmod xz-utils dpkg-dev libelf1 libssl3 device-tree-compiler debootstrap)
package=("${build[@]}" g++-arm-linux-gnueabi file mandoc python3 shellcheck systemd lintian debootstrap dpkg-dev)

purposes=()
for purpose in "$@"; do
  if [ "$purpose" = test ]; then purposes+=(normal asan tsan fuzz install armel package kernel kernel-arm)
  else purposes+=("$purpose"); fi
done
pkgs=()
for purpose in "${purposes[@]}"; do
  case $purpose in
  board) pkgs+=("${board[@]}") ;;
  normal | asan | tsan) pkgs+=("${unit[@]}") ;;
  fuzz) pkgs+=("${build[@]}" libyaml-cpp-dev clang libclang-rt-14-dev ccache) ;;
  install) pkgs+=("${build[@]}" ccache) ;;
  cross) pkgs+=("${cross[@]}") ;;
  armel) pkgs+=("${unit[@]}" "${cross[@]}" qemu-user) ;;
  package) pkgs+=("${package[@]}" ccache) ;;
  kernel | kernel-arm) pkgs+=("${kernel[@]}") ;;
  *) echo "$0: unknown purpose '$purpose' (board, test, kernel, package or a test stage)" >&2; exit 2 ;;
  esac
done
mapfile -t pkgs < <(printf '%s\n' "${pkgs[@]}" | awk '!seen[$0]++')
if [ -n "$list_only" ]; then printf '%s\n' "${pkgs[@]}"; exit 0; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for entry in "${pkgs[@]}"; do
  found=""
  IFS='|' read -ra alts <<<"$entry"
  for p in "${alts[@]}"; do installed "$p" && found=1; done
  [ -n "$found" ] || missing+=("${alts[0]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "deps.sh ($*): installing ${missing[*]}" >&2
$SUDO apt-get update -qq
# apt's own account first: every package it adds (dependencies too) and the
# download and disk sizes; then the installation, whose log is shown only
# when it fails.
$SUDO apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>/dev/null |
  sed -n '/^The following NEW packages/,/^After this operation/p' >&2 || true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
