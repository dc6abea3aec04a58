#!/usr/bin/env bash
# Builds a kernel board guest: the out-of-tree modules for the pinned Debian
# kernel (fetched and unpacked into a cache by fetch-kernel.sh, never
# installed) and an initramfs holding BusyBox, the daemon, its libraries,
# the board's agent, stand-ins for the platform's Wi-Fi tool and `as`
# service, and the kernel modules the guest loads.
#   build-guest.sh OUT DIAG AGENT AS_SERVICE
# Environment:
#   KB_ARCH   x86_64 (default: amd64 kernel, the host's programs) or arm
#             (armmp kernel under -M virt; armel programs, Debian's armel
#             BusyBox and ethtool)
#   KB_TOOLS  a build tree's tools directory: diag-selftest, velipc-client
#             and velipc-server go into the guest
#   KB_INIT   the init script, installed as /etc/init.d/diag
#   KB_SHARE  a host directory the guest mounts read-only (9p) at the same
#             path, for programs too many to copy (a build tree's tests)
#   KB_SYSTEMD 1: after setting up the board, the guest hands over to
#             systemd on a Debian root (make-root.sh; x86_64 only), where
#             the agent, the `as` service and the Wi-Fi tool run as units
#             and the daemon comes from its package
# Writes OUT/guest.env (KERNEL=..., INITRD=..., KVER=..., ROOT=...). Built modules are
# cached beside the unpacked kernel, per kernel version, and rebuilt only
# when a module source changes.
set -euo pipefail
trap 'echo "build-guest.sh: failed at line $LINENO" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
out=$1 diag=$2 agent=$3 as_service=$4
arch=${KB_ARCH:-x86_64}
mkdir -p "$out"
out=$(cd "$out" && pwd)

root_fs=
if [ "${KB_SYSTEMD:-}" = 1 ]; then
  [ "$arch" = x86_64 ] || { echo "build-guest.sh: the systemd guest is x86_64 only" >&2; exit 2; }
  rc=0
  root_fs=$("$here/make-root.sh") || rc=$?
  [ $rc -eq 0 ] || exit $rc
fi
kenv=$("$here/fetch-kernel.sh" "$arch")
# shellcheck source=/dev/null
. "$kenv"
kdir=$(dirname "$kenv")

# --- modules ----------------------------------------------------------------
mods=$kdir/modules
mkdir -p "$mods"
exec 8>"$kdir/.modules.lock"
# Another tree may build the same kernel's modules right now (a minute or
# two under load).
flock -w 600 8 || { echo "build-guest.sh: $kdir's modules stayed locked by another build for 600 s" >&2; exit 1; }
for f in "$here"/modules/*; do cmp -s "$f" "$mods/$(basename "$f")" || cp "$f" "$mods/"; done
take() {  # file from the kernel's sources, name in the module directory
  cmp -s "$KSRC/$1" "$mods/$2" || cp "$KSRC/$1" "$mods/$2"
}
take drivers/gpio/gpio-mockup.c gpio-mockup-main.c
take drivers/gpio/gpiolib.h gpiolib.h
take drivers/usb/host/ohci-platform.c ohci-platform.c
take drivers/usb/host/ohci.h ohci.h
# irq_to_desc() is not exported to modules; generic_handle_irq() reaches
# the same flow handler.
sed 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$KSRC/kernel/irq/irq_sim.c" >"$mods/irq_sim.c.new"
cmp -s "$mods/irq_sim.c.new" "$mods/irq_sim.c" && rm "$mods/irq_sim.c.new" || mv "$mods/irq_sim.c.new" "$mods/irq_sim.c"
make -s -C "$KBUILD" ARCH="$KARCH" CROSS_COMPILE="$KCROSS" M="$mods" modules >"$kdir/modules.log" 2>&1 ||
  { cat "$kdir/modules.log" >&2; exit 1; }
flock -u 8

# --- the initramfs, assembled afresh each time (a second or two) -----------
root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,proc,sys,dev,tmp,run,var/log,lib/kb,lib64,root}

if [ "$arch" = arm ]; then
  # The armel programs' libraries: a build tree's at their paths there
  # (the programs' run path), the C library's from the cross toolchain, the
  # rest from Debian's armel packages; all else in /lib, where the dynamic
  # loader looks.
  sysroot=/usr/arm-linux-gnueabi
  readelf=${KCROSS}readelf
  copy_prog() {  # source, destination in the guest
    install -D -m 0755 "$1" "$root$2"
    local dyn lib dir found origin
    dyn=$("$readelf" -d "$1")
    origin=$(dirname "$1")
    for lib in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn"); do
      found=
      for dir in $(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' <<<"$dyn" | tr ':' ' '); do
        dir=${dir//\$ORIGIN/$origin}
        if [ -e "$dir/$lib" ]; then
          found=$dir/$lib
          [ -e "$root$found" ] || copy_prog "$(readlink -f "$found")" "$found"
          break
        fi
      done
      [ -z "$found" ] || continue
      [ ! -e "$root/lib/$lib" ] || continue
      for dir in "$sysroot/lib" "$ARMEL_ROOT/lib/arm-linux-gnueabi" "$ARMEL_ROOT/usr/lib/arm-linux-gnueabi"; do
        if [ -e "$dir/$lib" ]; then
          found=$dir/$lib
          copy_prog "$(readlink -f "$found")" "/lib/$lib"
          break
        fi
      done
      [ -n "$found" ] || { echo "build-guest.sh: no armel $lib for $1" >&2; exit 1; }
    done
  }
  install -m 0755 "$sysroot/lib/ld-linux.so.3" "$root/lib/ld-linux.so.3"
  busybox=$ARMEL_ROOT/bin/busybox
  ethtool=$ARMEL_ROOT/sbin/ethtool
  # BusyBox lists its applets only when it runs: the armel one under
  # qemu-arm (the armel stage's emulator).
  applets=$( (qemu-arm "$busybox" --list-full 2>/dev/null) || true)
  [ -n "$applets" ] || { echo "build-guest.sh: qemu-arm is needed to list the armel BusyBox's applets" >&2; exit 1; }
else
  # A program and every shared library it loads, at the same paths as here
  # (nothing more for a static one).
  copy_prog() {  # source, destination in the guest
    install -D -m 0755 "$1" "$root$2"
    { ldd "$1" 2>/dev/null || true; } | { grep -oE '/[^ ]+' || true; } | while read -r lib; do
      [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
    done
  }
  # Either Debian build of BusyBox serves (busybox-static or busybox).
  busybox=$(command -v busybox)
  ethtool=$(command -v ethtool)
  applets=$("$busybox" --list-full)
fi

copy_prog "$busybox" /bin/busybox
for a in $applets; do
  [ -e "$root/$a" ] || ln -s /bin/busybox "$root/$a"
done
copy_prog "$diag" /usr/sbin/diag
copy_prog "$agent" /sbin/kb-agent
copy_prog "$as_service" /sbin/kb-as
copy_prog "$ethtool" /usr/sbin/ethtool
if [ -n "${KB_TOOLS:-}" ]; then
  copy_prog "$KB_TOOLS/diag-selftest" /usr/sbin/diag-selftest
  copy_prog "$KB_TOOLS/velipc-client" /usr/bin/velipc-client
  copy_prog "$KB_TOOLS/velipc-server" /usr/bin/velipc-server
fi
[ -z "${KB_INIT:-}" ] || install -m 0755 "$KB_INIT" "$root/etc/init.d/diag"

# The platform's Wi-Fi status tool prints what the test last wrote for it.
cat >"$root/usr/sbin/kvo_wpa_stat" <<'TOOL'
#!/bin/sh
cat /run/kb/wpa_stat 2>/dev/null
TOOL
chmod 0755 "$root/usr/sbin/kvo_wpa_stat"

# The guest's drivers and what they need, in loading order; not the CRCs
# for carry-less multiply or ARM's crypto extensions, which the emulated
# CPUs lack (the generic ones serve).
tops="virtio_pci virtio_net virtio_console i2c-dev ohci-hcd usb-storage sd_mod"
if [ -n "${KB_SHARE:-}" ]; then
  # The shared tree's unit tests build veth pairs of their own.
  tops="$tops 9pnet_virtio 9p veth"
  echo "$KB_SHARE" >"$root/lib/kb/share"
fi
if [ -n "$root_fs" ]; then
  # systemd's root: the Debian tree shared read-only, under a tmpfs layer.
  case " $tops " in *" 9p "*) ;; *) tops="$tops 9pnet_virtio 9p" ;; esac
  tops="$tops overlay"
  : >"$root/lib/kb/systemd"
fi
: >"$root/lib/kb/modules"
for top in $tops; do
  modprobe -d "$KROOT" -S "$KVER" --show-depends "$top" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | grep -vE -- '-(pclmul|arm-ce)\.ko' | while read -r f; do
  m=$(basename "$f"); m=${m%%.ko*}
  case $f in
  *.ko.xz) xz -dc "$f" >"$root/lib/kb/$m.ko" ;;
  *.ko.zst) zstd -qdc "$f" >"$root/lib/kb/$m.ko" ;;
  *) cp "$f" "$root/lib/kb/$m.ko" ;;
  esac
  echo "$m" >>"$root/lib/kb/modules"
done
for m in gpio-mockup ohci-platform kb_i2c kb_at91_ohci; do cp "$mods/$m.ko" "$root/lib/kb/"; done
install -m 0755 "$here/guest-init.sh" "$root/init"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out/initramfs.gz.new"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
printf 'KERNEL=%s\nINITRD=%s\nKVER=%s\nROOT=%s\n' "$KERNEL" "$out/initramfs.gz" "$KVER" "$root_fs" >"$out/guest.env"
echo "guest for $KVER: $out/initramfs.gz ($(du -h "$out/initramfs.gz" | cut -f1))"
