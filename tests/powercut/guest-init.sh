#!/bin/sh
# /init of the power-cut guest (busybox sh, PID 1; setup.sh builds it into the initramfs).
# Kernel command line: powercut.fs=ext4|xfs (the disk /dev/vda, whose home/u/Desktop
# holds the installed client) and powercut.mode=cut|calibrate. Runs the installer found
# in /opt with HOME=/home/u and reports on the serial console:
#   POWERCUT-START / POWERCUT-EXIT STATUS SECONDS   the installer starts / exited
#   POWERCUT-FAIL WHAT     the guest could not set itself up
#   POWERCUT-LOG LINE      the system log, after a failed run or calibrating
# cut: after the exit, idles until the host cuts the power. calibrate: also reports
# POWERCUT-SWAP SECONDS (the installed bundle was replaced), POWERCUT-CLIENT running,
# POWERCUT-CLEAN (the disk unmounted), then POWERCUT-DONE, and powers off.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run

fs=ext4 mode=cut
for word in $(cat /proc/cmdline); do
  case $word in powercut.fs=*) fs=${word#*=} ;; powercut.mode=*) mode=${word#*=} ;; esac
done
fail() { echo "POWERCUT-FAIL $*"; poweroff -f; }

for module in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$module" || fail "insmod $module"
done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
mount -t "$fs" /dev/vda /disk || fail "mount -t $fs /dev/vda"
mount --bind /disk/home /home || fail "bind mount of /home"
syslogd -O /run/syslog

# A freshly mounted disk has no history of written-back pages, so the kernel gives it
# no share of the dirty-page threshold and flushes every dirty page within seconds.
# Unrelated data written and synced first gives it that history; then, as on a machine
# that has been running for a while, unsynced data stays in memory for the full 30 s
# expiry (the defaults, set explicitly).
for s in dirty_expire_centisecs=3000 dirty_writeback_centisecs=500 dirty_background_ratio=10 dirty_ratio=20; do
  echo "${s#*=}" >"/proc/sys/vm/${s%=*}"
done
mkdir -p /disk/var
dd if=/dev/zero of=/disk/var/warm-up bs=1M count=16 2>/dev/null
sync

installer=$(ls -d /opt/*.app/Contents/MacOS/OrvaluneInstaller | head -n1)
bundle="/home/u/Desktop/Orvalune Client.app"
mkdir -p /run/u && chmod 0700 /run/u
start=$(cut -d' ' -f1 /proc/uptime)
since_start() { awk -v s="$start" '{ printf "%.2f", $1 - s }' /proc/uptime; }

echo "POWERCUT-START"
# The installed bundle carries a marker file; when it is gone the swap has happened.
[ "$mode" = calibrate ] && (while [ -e "$bundle/Contents/Resources/old-marker" ]; do usleep 10000; done
  echo "POWERCUT-SWAP $(since_start)") &
(cd / && HOME=/home/u XDG_RUNTIME_DIR=/run/u "$installer")
status=$?
echo "POWERCUT-EXIT $status $(since_start)"

if [ "$mode" = calibrate ] || [ "$status" -ne 1 ]; then
  usleep 200000
  sed 's/^/POWERCUT-LOG /' /run/syslog 2>/dev/null
fi
if [ "$mode" = calibrate ]; then
  pidof OrvaluneClient >/dev/null && echo "POWERCUT-CLIENT running"
  killall OrvaluneClient 2>/dev/null
  usleep 500000
  sync
  umount /home && umount /disk && echo "POWERCUT-CLEAN"
  echo "POWERCUT-DONE"
  poweroff -f
fi
while :; do sleep 3600; done   # idle until the host cuts the power
