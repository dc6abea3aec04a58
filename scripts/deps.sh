#!/usr/bin/env bash
# Installs, on a Debian 12 machine, the packages the build, the tests and the
# virtual board need. Does nothing when they are all present.
set -euo pipefail

pkgs=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabi qemu-user
  libfuse3-dev fuse3
  busybox-static i2c-tools ethtool iproute2 procps
  mandoc shellcheck systemd lintian debootstrap dpkg-dev file sigrok-cli
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
