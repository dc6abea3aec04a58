#!/bin/sh
# First program of the kernel board's guest: mounts, modules, the board's
# lines and interfaces, the system logger, the `as` service; then BusyBox's
# init takes over and keeps the agent running on the control channel (or,
# in the systemd guest, systemd on a Debian root does).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /dev/shm /tmp/ipc /run/kb
# Named semaphores live in /dev/shm.
mount -t tmpfs -o mode=1777 shm /dev/shm
echo "kb: $(cat /proc/uptime | cut -d' ' -f1) s, loading modules" >/dev/console

for m in $(cat /lib/kb/modules); do insmod /lib/kb/$m.ko || echo "kb: insmod $m failed" >/dev/console; done
# One chip of 160 lines numbered from 0, as the device's five banks. Its
# knobs are named after the chip (gpiochip0 on x86; on ARM the board's own
# PL061 came first): /run/kb/lines is the same place in every guest.
insmod /lib/kb/gpio-mockup.ko gpio_mockup_ranges=0,160
for c in /sys/kernel/debug/gpio-mockup/gpiochip*; do ln -s "$c" /run/kb/lines; done
insmod /lib/kb/kb_i2c.ko
insmod /lib/kb/ohci-platform.ko
insmod /lib/kb/kb_at91_ohci.ko

# Both supplies present: the lines' pull decides what an input reads.
for line in 65 66; do echo 1 >/run/kb/lines/$line; done

# A host directory at the same path as on the host (the tests of a build tree).
if [ -r /lib/kb/share ]; then
  share=$(cat /lib/kb/share)
  mkdir -p "$share"
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 kb.share "$share" ||
    echo "kb: cannot mount $share" >/dev/console
fi

# The second NIC (MAC ...:02) stands in for the Wi-Fi interface.
for d in /sys/class/net/*; do
  n=${d##*/}
  if [ "$(cat $d/address)" = "52:54:00:00:00:02" ] && [ "$n" != wlan0 ]; then ip link set dev "$n" name wlan0; fi
done
ip link set lo up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
ifconfig wlan0 10.0.3.15 netmask 255.255.255.0 up

# (systemd's journal is the logger of the systemd guest)
[ -e /lib/kb/systemd ] || syslogd -O /var/log/messages
printf 'Interface:             wlan0\nSSID:                  kboard\nWPS Mode:              No\nTopology:              Infrastructure\nChannel:               6\nRSSI:                  -55 dBm\n' >/run/kb/wpa_stat
echo 0 >/run/kb/as_byte

port=
for p in /sys/class/virtio-ports/*; do
  [ "$(cat $p/name 2>/dev/null)" = kb.ctl ] && port=/dev/${p##*/}
done
[ -n "$port" ] || echo "kb: no control port" >/dev/console
if [ ! -e /lib/kb/systemd ]; then
  cat >/etc/inittab <<TAB
::respawn:/sbin/kb-as
::respawn:/sbin/kb-agent $port
TAB
  echo "kb: $(cat /proc/uptime | cut -d' ' -f1) s, ready" >/dev/console
  exec /bin/busybox init
fi

# systemd on a Debian root: the shared tree read-only under a tmpfs layer,
# the board's programs as units of it. The kernel's mounts (and with them
# the board's knobs under /run/kb) move into the new root.
mkdir -p /mnt/lower /mnt/rw /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 kb.root /mnt/lower || echo "kb: cannot mount the root" >/dev/console
mount -t tmpfs -o mode=0755 rw /mnt/rw
mkdir -p /mnt/rw/upper /mnt/rw/work
mount -t overlay -o lowerdir=/mnt/lower,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work overlay /newroot ||
  echo "kb: cannot layer the root" >/dev/console
for f in /sbin/kb-agent /sbin/kb-as /usr/sbin/kvo_wpa_stat; do cp "$f" "/newroot$f"; done
units=/newroot/etc/systemd/system
mkdir -p "$units/multi-user.target.wants"
cat >"$units/kb-as.service" <<UNIT
[Unit]
Description=the platform's as service (kernel board)
After=systemd-tmpfiles-setup.service
[Service]
ExecStartPre=/bin/mkdir -p /tmp/ipc
ExecStart=/sbin/kb-as
Restart=always
[Install]
WantedBy=multi-user.target
UNIT
cat >"$units/kb-agent.service" <<UNIT
[Unit]
Description=the kernel board's agent
[Service]
ExecStart=/sbin/kb-agent $port
Restart=always
[Install]
WantedBy=multi-user.target
UNIT
for u in kb-as kb-agent; do ln -s "../$u.service" "$units/multi-user.target.wants/$u.service"; done
# Nobody logs in on the console, which carries the guest's messages.
ln -s /dev/null "$units/serial-getty@ttyS0.service"
if [ -n "${share:-}" ]; then mkdir -p "/newroot$share" && mount --move "$share" "/newroot$share"; fi
for m in /dev /proc /sys /run; do mount --move "$m" "/newroot$m"; done
echo "kb: $(cut -d' ' -f1 /newroot/proc/uptime) s, handing over to systemd" >/newroot/dev/console
exec switch_root /newroot /lib/systemd/systemd
