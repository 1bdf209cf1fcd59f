#!/bin/sh
# /init of the power-cut guest (busybox sh, PID 1). It loads the disk and file-system
# modules, mounts the disk /dev/vda (home/u/Desktop holds the installed client), makes
# the page cache behave as on a long-running machine, then runs the installer bundle
# found in /opt with HOME=/home/u and reports on the serial console:
#   POWERCUT-START                      the installer is being started now
#   POWERCUT-SWAP SECONDS               (calibrate) the installed bundle was replaced
#   POWERCUT-EXIT STATUS SECONDS        the installer exited (seconds since START)
#   POWERCUT-CLIENT running|missing     (calibrate) whether the client process runs
#   POWERCUT-LOG LINE                   the system log, after a failed run or calibrating
#   POWERCUT-CLEAN                      (calibrate) the disk was unmounted cleanly
# The kernel command line chooses what to do:
#   powercut.fs=ext4|xfs      the disk's file system
#   powercut.mode=cut         after the exit, stay idle until the host cuts the power
#   powercut.mode=calibrate   watch for the swap; after the exit, unmount and power off
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run

fs=ext4
mode=cut
for word in $(cat /proc/cmdline); do
  case $word in
    powercut.fs=*) fs=${word#*=} ;;
    powercut.mode=*) mode=${word#*=} ;;
  esac
done

fail() {
  echo "POWERCUT-FAIL $*"
  poweroff -f
}

for module in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$module" || fail "insmod $module"
done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
mount -t "$fs" /dev/vda /disk || fail "mount -t $fs /dev/vda"
mount --bind /disk/home /home || fail "bind mount of /home"

# The system log, kept in memory; the installer writes nothing else.
syslogd -O /run/syslog

# A freshly mounted disk has no history of written-back pages, so the kernel gives it
# no share of the dirty-page threshold and its background writeback flushes every
# dirty page within seconds. Unrelated data written and synced first gives it that
# history; then, as on a machine that has been running for a while, unsynced data can
# stay in memory for the full expiry time (the defaults, set explicitly).
echo 3000 >/proc/sys/vm/dirty_expire_centisecs
echo 500 >/proc/sys/vm/dirty_writeback_centisecs
echo 10 >/proc/sys/vm/dirty_background_ratio
echo 20 >/proc/sys/vm/dirty_ratio
mkdir -p /disk/var
dd if=/dev/zero of=/disk/var/warm-up bs=1M count=16 2>/dev/null
sync

uptime_cs() {
  read -r up _ </proc/uptime
  echo "${up%.*}${up#*.}"
}
seconds_since() {
  now=$(uptime_cs)
  elapsed=$((now - $1))
  printf '%d.%02d' $((elapsed / 100)) $((elapsed % 100))
}

installer=$(ls -d /opt/*.app/Contents/MacOS/OrvaluneInstaller | head -n1)
bundle="/home/u/Desktop/Orvalune Client.app"
mkdir -p -m 0700 /run/u

echo "POWERCUT-START"
start=$(uptime_cs)
if [ "$mode" = calibrate ]; then
  # The installed bundle carries a marker file; when it is gone the swap has happened.
  (
    while [ -e "$bundle/Contents/Resources/old-marker" ]; do usleep 10000; done
    echo "POWERCUT-SWAP $(seconds_since "$start")"
  ) &
fi
(cd / && HOME=/home/u XDG_RUNTIME_DIR=/run/u "$installer")
status=$?
echo "POWERCUT-EXIT $status $(seconds_since "$start")"

if [ "$mode" = calibrate ] || [ "$status" -ne 1 ]; then
  usleep 200000
  sed 's/^/POWERCUT-LOG /' /run/syslog 2>/dev/null
fi

if [ "$mode" = calibrate ]; then
  if pidof OrvaluneClient >/dev/null; then echo "POWERCUT-CLIENT running"; else echo "POWERCUT-CLIENT missing"; fi
  killall OrvaluneClient 2>/dev/null
  usleep 500000
  sync
  umount /home && umount /disk && echo "POWERCUT-CLEAN"
  poweroff -f
fi

# Idle until the host cuts the power.
while :; do sleep 3600; done
