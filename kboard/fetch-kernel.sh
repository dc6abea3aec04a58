#!/usr/bin/env bash
# Fetches what a kernel-board guest needs from Debian 12 and unpacks it into
# a cache outside the project; nothing is installed into the host and the
# host's apt and dpkg configuration stay as they are.
#   fetch-kernel.sh x86_64|arm
# Prints the path of an env file (KVER, KERNEL, KROOT, KBUILD, KSRC,
# KARCH, KCROSS, and for arm ARMEL_ROOT) describing the unpacked tree.
#
# Packages come through a private apt state (lists, archives, sources,
# an empty dpkg status) under the cache, pointed at the host's own Debian
# 12 mirrors and knowing amd64, armhf and armel: the ARM kernel is armhf,
# the device's user space (BusyBox, ethtool) armel. The pinned versions are
# in kernel.pins. The cache lives in $DIAG_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/diag)/kernel; removing it costs one download.
set -euo pipefail
trap 'echo "fetch-kernel.sh: failed at line $LINENO" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kboard/kernel.pins
. "$here/kernel.pins"
arch=${1:?usage: fetch-kernel.sh x86_64|arm}
case $arch in
x86_64) flavour=amd64 debarch=amd64 karch=x86 kcross= ;;
arm) flavour=armmp debarch=armhf karch=arm kcross=arm-linux-gnueabi- ;;
*) echo "fetch-kernel.sh: unknown guest $arch" >&2; exit 2 ;;
esac
kver=$KBOARD_ABI-$flavour
cache=${DIAG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diag}/kernel
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# Two stages or test runs share the cache one at a time. Another's cold
# fetch takes about 2 minutes here, 8 on a 1 MB/s line (400 MB).
exec 9>"$cache/.lock"
flock -w 900 9 || { echo "fetch-kernel.sh: $cache stayed locked by another run for 900 s" >&2; exit 1; }

# --- the private apt state -------------------------------------------------
apt_dir=$cache/apt
apt_opts=(-o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache" -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" -o Dir::Etc::Preferences=/dev/null
  -o Dir::Etc::PreferencesParts="$apt_dir/empty"
  -o APT::Architecture=amd64 -o APT::Architectures::=amd64 -o APT::Architectures::=armhf
  -o APT::Architectures::=armel -o APT::Sandbox::User=root -o Acquire::Languages=none)
aptq() { apt-get -q "${apt_opts[@]}" "$@"; }
apt_cache() { apt-cache "${apt_opts[@]}" "$@"; }
apt_update() {
  mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial,sources.list.d,empty}
  : >"$apt_dir/status"
  : >"$apt_dir/sources.list"
  rm -f "$apt_dir"/sources.list.d/*
  # The host's Debian 12 sources (whatever mirror it uses); other vendors'
  # repositories carry no kernel and are left out.
  local n=0 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ ! -r "$f" ] || ! grep -qE '^[^#]*bookworm' "$f"; then continue; fi
    n=$((n + 1))
    case $f in
    */sources.list) grep -vE '^[[:space:]]*deb-src' "$f" >"$apt_dir/sources.list.d/host-$n.list" || true ;;
    *) cp "$f" "$apt_dir/sources.list.d/host-$n.${f##*.}" ;;
    esac
  done
  [ "$n" -gt 0 ] || { echo "fetch-kernel.sh: the host names no Debian 12 (bookworm) source in /etc/apt" >&2; exit 1; }
  echo "fetch-kernel.sh: reading the package lists of the host's Debian 12 mirrors (amd64, armhf, armel)" >&2
  aptq update >"$cache/apt-update.log" 2>&1 || { cat "$cache/apt-update.log" >&2; exit 1; }
  touch "$apt_dir/updated"
}

# Downloads pkg (name:arch=version) into debs/, once; on failure names what
# was wanted and what the mirrors offer.
fetch() {
  local pin=$1 name=${1%%=*} want=${1#*=}
  local glob="${name%%:*}_${want//:/%3a}_*.deb"
  case $name in *:*) glob="${name%%:*}_${want//:/%3a}_${name#*:}.deb" ;; esac
  local file
  file=$(find "$cache/debs" -maxdepth 1 -name "$glob" 2>/dev/null | head -1)
  if [ -n "$file" ]; then echo "$file"; return; fi
  [ -f "$apt_dir/updated" ] || apt_update
  mkdir -p "$cache/debs"
  download() { (cd "$cache/debs" && aptq download "$pin" >"$cache/download.log" 2>&1); }
  if ! download; then
    # Lists older than the mirror: read them again once.
    apt_update
    if ! download; then
      echo "fetch-kernel.sh: wanted $name version $want (kboard/kernel.pins); the mirrors offer:" >&2
      apt_cache policy "$name" 2>/dev/null | sed -n '/Version table/,$p' >&2 || true
      cat "$cache/download.log" >&2
      exit 1
    fi
  fi
  find "$cache/debs" -maxdepth 1 -name "$glob" | head -1
}

# --- the kernel: image, headers (arch and common), kbuild ------------------
kdir=$cache/$kver
root=$kdir/root
if [ ! -f "$root/.done" ]; then
  rm -rf "$root"
  mkdir -p "$root"
  # kbuild's programs run on the host: always the amd64 build.
  for p in "linux-image-$kver:$debarch" "linux-headers-$kver:$debarch" \
    "linux-headers-$KBOARD_ABI-common:all" "linux-kbuild-$KBOARD_SERIES:amd64"; do
    deb=$(fetch "${p%:all}=$KBOARD_VERSION")
    dpkg-deb -x "$deb" "$root"
  done
  # The arch headers include the common ones by absolute path.
  sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$kver/Makefile"
  depmod -b "$root" "$kver"
  touch "$root/.done"
fi

# A set that does not belong together is refused by name.
img_ver=$(ls "$root/lib/modules")
hdr_ver=$(sed -n 's/.*UTS_RELEASE "\(.*\)"/\1/p' "$root/usr/src/linux-headers-$kver/include/generated/utsrelease.h" 2>/dev/null)
[ -n "$hdr_ver" ] || hdr_ver="(none)"
if [ "$img_ver" != "$kver" ] || [ "$hdr_ver" != "$kver" ]; then
  echo "fetch-kernel.sh: wanted image and headers of $kver ($KBOARD_VERSION); found image $img_ver, headers $hdr_ver in $root" >&2
  exit 1
fi
for deb in "$cache"/debs/linux-{image,headers}-"$kver"_*.deb; do
  v=$(dpkg-deb -f "$deb" Version)
  if [ "$v" != "$KBOARD_VERSION" ]; then
    echo "fetch-kernel.sh: wanted version $KBOARD_VERSION of $kver; found $(basename "$deb") at $v" >&2
    exit 1
  fi
done

# --- the few kernel sources Debian's kernel does not build -----------------
# One extraction per source version serves both guests.
src=$cache/src-$KBOARD_VERSION
if [ ! -f "$src/.done" ]; then
  deb=$(fetch "linux-source-$KBOARD_SERIES=$KBOARD_VERSION")
  rm -rf "$src" && mkdir -p "$src"
  top=linux-source-$KBOARD_SERIES
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/src/$top.tar.xz" | tar -xJ -C "$src" --strip-components=1 \
    "$top/drivers/gpio/gpio-mockup.c" "$top/drivers/gpio/gpiolib.h" "$top/kernel/irq/irq_sim.c" \
    "$top/drivers/usb/host/ohci-platform.c" "$top/drivers/usb/host/ohci.h" \
    "$top/scripts/mod" "$top/include/linux/license.h" "$top/include/linux/mod_devicetable.h"
  touch "$src/.done"
  rm -f "$deb"   # 140 MB, of which these few files are all the guests need
fi

build=$root/usr/src/linux-headers-$kver
# Debian's modpost carries the amd64 build machine's device-table sizes; a
# module for another architecture needs one built for that architecture
# from the same sources (its device-table offsets and ELF class).
if [ "$arch" = arm ] && [ ! -f "$kdir/modpost/.done" ]; then
  mp=$kdir/modpost
  rm -rf "$mp" && mkdir -p "$mp/offsets"
  cp "$src/scripts/mod/devicetable-offsets.c" "$mp/offsets/"
  echo 'obj-m := devicetable-offsets.o' >"$mp/offsets/Kbuild"
  make -s -C "$build" ARCH=$karch CROSS_COMPILE=$kcross M="$mp/offsets" devicetable-offsets.s >"$mp/build.log" 2>&1 ||
    { cat "$mp/build.log" >&2; exit 1; }
  # As the kernel's own build turns the compiler's output into a header.
  sed -ne 's:^[[:space:]]*\.ascii[[:space:]]*"\(.*\)".*:\1:; /^->/{s:->#\(.*\):/* \1 */:; s:^->\([^ ]*\) [\$#]*\([^ ]*\) \(.*\):#define \1 \2 /* \3 */:; s:->::; p;}' \
    "$mp/offsets/devicetable-offsets.s" >"$mp/devicetable-offsets.h"
  grep -q SIZE_of_device_id "$mp/devicetable-offsets.h"
  gcc -O2 -o "$mp/mk_elfconfig" "$src/scripts/mod/mk_elfconfig.c"
  echo 'int x;' | ${kcross}gcc -x c -c -o "$mp/probe.o" -
  "$mp/mk_elfconfig" <"$mp/probe.o" >"$mp/elfconfig.h"
  gcc -O2 -I"$mp" -I"$src/scripts/mod" -o "$mp/modpost" \
    "$src/scripts/mod/modpost.c" "$src/scripts/mod/file2alias.c" "$src/scripts/mod/sumversion.c"
  cp "$mp/modpost" "$root/usr/lib/linux-kbuild-$KBOARD_SERIES/scripts/mod/modpost"
  touch "$mp/.done"
fi

# --- the device's own user space for the ARM guest (armel) -----------------
armel_root=
if [ "$arch" = arm ]; then
  armel_root=$cache/armel-userland
  if [ ! -f "$armel_root/.done" ]; then
    rm -rf "$armel_root" && mkdir -p "$armel_root"
    [ -f "$apt_dir/updated" ] || apt_update
    for p in busybox-static ethtool libmnl0; do
      v=$(apt_cache policy "$p:armel" 2>/dev/null | awk '/Candidate:/ {print $2}')
      if [ -z "$v" ] || [ "$v" = "(none)" ]; then echo "fetch-kernel.sh: no armel $p on the mirrors" >&2; exit 1; fi
      dpkg-deb -x "$(fetch "$p:armel=$v")" "$armel_root"
    done
    touch "$armel_root/.done"
  fi
fi

env=$kdir/kernel.env
{
  echo "KVER=$kver"
  echo "KERNEL=$root/boot/vmlinuz-$kver"
  echo "KROOT=$root"
  echo "KBUILD=$build"
  echo "KSRC=$src"
  echo "KARCH=$karch"
  echo "KCROSS=$kcross"
  echo "ARMEL_ROOT=$armel_root"
} >"$env"
echo "$env"
