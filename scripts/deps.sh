#!/usr/bin/env bash
# Installs, on a Debian 12 machine, the packages the build, the tests and the
# virtual board need. Does nothing when they are all present.
set -euo pipefail

pkgs=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev file
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabi qemu-user
  libfuse3-dev fuse3
  'busybox-static|busybox' i2c-tools ethtool iproute2 procps
  qemu-system-x86 linux-image-amd64 linux-headers-amd64 linux-source cpio make kmod xz-utils
  mandoc shellcheck systemd lintian debootstrap dpkg-dev sigrok-cli ccache
)

# "a|b": either package will do; the first is installed when neither is.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for entry in "${pkgs[@]}"; do
  found=""
  IFS='|' read -ra alts <<<"$entry"
  for p in "${alts[@]}"; do installed "$p" && found=1; done
  [ -n "$found" ] || missing+=("${alts[0]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
