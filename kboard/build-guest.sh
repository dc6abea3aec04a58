#!/usr/bin/env bash
# Builds the kernel board's guest: the out-of-tree modules for the installed
# Debian kernel and an initramfs holding BusyBox, the daemon, its libraries,
# the board's agent, stand-ins for the platform's Wi-Fi tool and `as`
# service, and the kernel modules the guest loads.
#   build-guest.sh OUT DIAG AGENT AS_SERVICE
# Writes OUT/guest.env (KERNEL=..., INITRD=...). Module builds are kept in
# OUT/<kernel version>/ and redone only when a module source changes.
set -euo pipefail
trap 'echo "build-guest.sh: failed at line $LINENO" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
out=$1 diag=$2 agent=$3 as_service=$4
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The newest kernel that has both its image and its build tree.
kver=${KBOARD_KERNEL:-}
if [ -z "$kver" ]; then
  for img in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
    v=${img#/boot/vmlinuz-}
    [ -d "/lib/modules/$v/build" ] && kver=$v
  done
fi
[ -n "$kver" ] || { echo "no kernel with headers under /boot and /lib/modules" >&2; exit 1; }
kernel=/boot/vmlinuz-$kver
[ -r "$kernel" ] || { echo "cannot read $kernel" >&2; exit 1; }
series=$(sed -E 's/^([0-9]+\.[0-9]+).*/\1/' <<<"$kver")
tarball=/usr/src/linux-source-$series.tar.xz
kdir=$out/$kver
mkdir -p "$kdir"

# Driver sources Debian's kernel does not build, from its own source package.
src=$kdir/src
if [ ! -f "$src/.done" ]; then
  [ -r "$tarball" ] || { echo "missing $tarball (package linux-source-$series)" >&2; exit 1; }
  rm -rf "$src" && mkdir -p "$src"
  tar -xJf "$tarball" -C "$src" --strip-components=1 \
    "linux-source-$series/drivers/gpio/gpio-mockup.c" "linux-source-$series/drivers/gpio/gpiolib.h" \
    "linux-source-$series/kernel/irq/irq_sim.c" \
    "linux-source-$series/drivers/usb/host/ohci-platform.c" "linux-source-$series/drivers/usb/host/ohci.h"
  touch "$src/.done"
fi

mods=$kdir/modules
mkdir -p "$mods"
for f in "$here"/modules/*; do cmp -s "$f" "$mods/$(basename "$f")" || cp "$f" "$mods/"; done
cmp -s "$src/drivers/gpio/gpio-mockup.c" "$mods/gpio-mockup-main.c" || cp "$src/drivers/gpio/gpio-mockup.c" "$mods/gpio-mockup-main.c"
cmp -s "$src/drivers/gpio/gpiolib.h" "$mods/gpiolib.h" || cp "$src/drivers/gpio/gpiolib.h" "$mods/"
cmp -s "$src/drivers/usb/host/ohci-platform.c" "$mods/ohci-platform.c" || cp "$src/drivers/usb/host/ohci-platform.c" "$mods/"
cmp -s "$src/drivers/usb/host/ohci.h" "$mods/ohci.h" || cp "$src/drivers/usb/host/ohci.h" "$mods/"
# irq_to_desc() is not exported to modules; generic_handle_irq() reaches
# the same flow handler.
sed 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$src/kernel/irq/irq_sim.c" >"$mods/irq_sim.c.new"
cmp -s "$mods/irq_sim.c.new" "$mods/irq_sim.c" && rm "$mods/irq_sim.c.new" || mv "$mods/irq_sim.c.new" "$mods/irq_sim.c"
make -s -C "/lib/modules/$kver/build" M="$mods" modules >"$kdir/modules.log" 2>&1 ||
  { cat "$kdir/modules.log" >&2; exit 1; }

# The initramfs, assembled afresh each time (a second or two).
root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,var/log,lib/kb,lib64,root}

# A program and every shared library it loads, at the same paths as here
# (nothing more for a static one).
copy_prog() {  # source, destination in the guest
  install -D -m 0755 "$1" "$root$2"
  { ldd "$1" 2>/dev/null || true; } | { grep -oE '/[^ ]+' || true; } | while read -r lib; do
    [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
  done
}

# Either Debian build of BusyBox serves (busybox-static or busybox).
copy_prog "$(command -v busybox)" /bin/busybox
for a in $("$root/bin/busybox" --list-full); do
  [ -e "$root/$a" ] || ln -s /bin/busybox "$root/$a"
done
copy_prog "$diag" /usr/sbin/diag
copy_prog "$agent" /sbin/kb-agent
copy_prog "$as_service" /sbin/kb-as
copy_prog "$(command -v ethtool)" /usr/sbin/ethtool
# The daemon's libraries sit next to it in the build tree (its run path).
for lib in $(ldd "$diag" | awk '/=>/ {print $3}'); do
  [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
done

# The platform's Wi-Fi status tool prints what the test last wrote for it.
cat >"$root/usr/sbin/kvo_wpa_stat" <<'TOOL'
#!/bin/sh
cat /run/kb/wpa_stat 2>/dev/null
TOOL
chmod 0755 "$root/usr/sbin/kvo_wpa_stat"

# The guest's drivers and what they need, in loading order; not the
# carry-less-multiply CRC, which the emulated CPU cannot run (the generic one
# serves).
: >"$root/lib/kb/modules"
for top in virtio_pci virtio_net virtio_console i2c-dev ohci-hcd usb-storage sd_mod; do
  modprobe -S "$kver" --show-depends "$top" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | grep -v -- '-pclmul\.ko' | while read -r f; do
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
printf 'KERNEL=%s\nINITRD=%s\nKVER=%s\n' "$kernel" "$out/initramfs.gz" "$kver" >"$out/guest.env"
echo "guest for $kver: $out/initramfs.gz ($(du -h "$out/initramfs.gz" | cut -f1))"
