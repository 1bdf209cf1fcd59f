#!/usr/bin/env bash
# Power-cut test of the installer: runs it inside a small qemu guest whose disk holds a
# complete earlier install, cuts the power (SIGKILL of qemu) at chosen moments, mounts
# the disk image on the host (which replays the journal, as a reboot would) and checks
# that "Orvalune Client.app" on the Desktop is either the complete old bundle or the
# complete new one, byte for byte, with its links and the client executable's mode.
#
#   run.sh --installer PATH --stamp PATH --client-archive PATH
#          [--fs ext4|xfs] [--short|--full]
#          [--deadline SECONDS] [--verbose]
#
#   --short        (default) ext4; 8 cuts: one during unpacking, two between the swap
#                  and the exit, five from 0.5 to 20 s after the exit (xfs: 1 to 45 s)
#   --full         ext4 and xfs; 20 cuts over the run (half of them up to the swap),
#                  then 6 from 0.5 to 30 s after the exit (xfs: 8 from 0.5 to 60 s)
#   --deadline     make no cut that would end later than this many seconds after the
#                  script's start, and wait for the guest no longer (the cuts left
#                  are counted as skipped and the run fails)
#
# The guest is a stock Debian kernel with a busybox initramfs (setup.sh); one boot per
# file system first measures the run without a cut: when the installed bundle is
# replaced and when the installer exits, under emulation. The moments of the default
# cuts are chosen from those times. The guest keeps dirty pages for the usual 30 s
# (guest-init.sh), so an installer that does not make its files durable before the
# swap leaves empty or partly written files behind a cut after it.
#
# Prints one line per cut and, last, "powercut: N passed, M failed". Exit status 0 when
# every cut left a complete old or complete new bundle, 1 otherwise, 77 when a facility
# is missing (root, loop devices, qemu, the kernel package), 2 for bad arguments.
# No qemu process, mount or loop device outlives the script.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/setup.sh"
source "$here/judge.sh"

BUNDLE_NAME="Orvalune Client.app"
IMAGE_SIZE=320M           # xfs wants at least 300 MB; the image file is sparse
GUEST_MEMORY=512M
BOOT_TIMEOUT=180          # seconds from qemu's start to the START marker
RUN_TIMEOUT=240           # seconds from START to EXIT
POWEROFF_TIMEOUT=60       # calibration: seconds from EXIT to the guest's power-off

usage() {
  sed -n '8,16s/^# \{0,1\}//p' "$0" >&2
  exit "${1:-2}"
}

# --- cleanup ----------------------------------------------------------------------
# qemu gets SIGKILL when this script ends without its cleanup (SIGKILL), so no guest
# outlives it; the mounts and loop devices of such a run are cleared by the next one.
qemu=(qemu-system-x86_64)
setpriv --help 2>/dev/null | grep -q -- --pdeathsig && qemu=(setpriv --pdeathsig KILL -- "${qemu[@]}")
work=""
qemu_pid=""
mounted=""
loop_device=""

stop_qemu() {
  if [[ -n $qemu_pid ]]; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
  fi
}

release_image() {
  if [[ -n $mounted ]]; then
    umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true
    mounted=""
  fi
  if [[ -n $loop_device ]]; then
    losetup -d "$loop_device" 2>/dev/null || true
    loop_device=""
  fi
}

cleanup() {
  [[ -n ${sleep_pid:-} ]] && kill "$sleep_pid" 2>/dev/null
  stop_qemu
  release_image
  [[ -n $work ]] && rm -rf "$work"
  work=""
}

# Work folders of earlier runs that were killed before their cleanup: their mounts and
# loop devices are released and the folders removed.
clear_stale_work() {
  local dir pid mount_point device
  for dir in "${TMPDIR:-/var/tmp}"/orvalune-powercut.*; do
    [[ -d $dir ]] || continue
    pid=${dir##*/orvalune-powercut.}
    pid=${pid%%.*}
    [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && continue
    while read -r mount_point; do
      umount "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null || true
    done < <(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts)
    while read -r device; do
      losetup -d "$device" 2>/dev/null || true
    done < <(losetup -n -O NAME,BACK-FILE 2>/dev/null | awk -v d="$dir/" 'index($2, d) == 1 { print $1 }')
    rm -rf "$dir"
  done
}

# --- the disk image -----------------------------------------------------------------
# attach_image IMAGE MOUNT_POINT [FS]: loop device and mount; a mount replays the
# journal or log that a power cut left.
attach_image() {
  loop_device=$(losetup --find --show "$1")
  mkdir -p "$2"
  mount ${3:+-t "$3"} "$loop_device" "$2"
  mounted=$2
}

# Makes the image every cut starts from: a fresh file system whose /home/u/Desktop holds
# the complete old install (the archive unpacked, the executable's mode repaired as the
# installer does, plus a marker file), written out by the unmount.
prepare_image() {
  local fs=$1 image=$2
  truncate -s "$IMAGE_SIZE" "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
  esac
  attach_image "$image" "$work/mnt" "$fs"
  local desktop="$work/mnt/home/u/Desktop"
  mkdir -p "$desktop"
  cp -a "$reference" "$desktop/"
  chmod 0755 "$desktop/$BUNDLE_NAME/$POWERCUT_EXECUTABLE"
  echo "the install before this run" >"$desktop/$BUNDLE_NAME/$POWERCUT_MARKER"
  release_image
}

# --- the guest ----------------------------------------------------------------------
# The installer bundle, the libraries the installer and the client load, and an
# ld.so.cache for them, as a second cpio archive after the base initramfs.
build_initramfs() {
  local tree="$work/initramfs" stamp_out="$work/stamp" library
  mkdir -p "$tree/opt" "$tree/etc" "$stamp_out"
  "$stamp" --ip 127.0.0.1 --id 1 --installer "$installer" --out "$stamp_out" >/dev/null
  local bundle
  bundle=$(ls -d "$stamp_out"/*.app)
  cp -a "$bundle" "$tree/opt/"
  for library in $( (ldd "$installer"; ldd "$reference/$POWERCUT_EXECUTABLE") |
      awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u); do
    mkdir -p "$tree$(dirname "$library")"
    cp -L "$library" "$tree$library"
    dirname "$library" >>"$tree/etc/ld.so.conf"
  done
  sort -u -o "$tree/etc/ld.so.conf" "$tree/etc/ld.so.conf"
  ldconfig -r "$tree"
  (cd "$tree" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) >"$work/run.cpio"
  cat "$POWERCUT_BASE_INITRD" "$work/run.cpio" >"$work/initrd"
  echo "installer bundle in the guest: /opt/${bundle##*/}"
}

# start_guest IMAGE FS MODE: boots the guest on IMAGE; its console goes to $serial.
start_guest() {
  serial="$work/serial.log"
  : >"$serial"
  "${qemu[@]}" -accel tcg -m "$GUEST_MEMORY" -smp 2 \
    -nodefaults -display none -no-reboot -monitor none \
    -kernel "$POWERCUT_KERNEL" -initrd "$work/initrd" \
    -append "console=ttyS0 quiet panic=-1 powercut.fs=$2 powercut.mode=$3" \
    -drive "file=$1,format=raw,if=virtio,cache=unsafe" \
    -serial "file:$serial" </dev/null >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
}

# The first console line starting with the marker, without the carriage return.
serial_line() {
  tr -d '\r' <"$serial" | grep -m1 "^$1" || true
}

# The earlier of now + SECONDS and the deadline, as an $EPOCHREALTIME value.
time_limit() {
  awk -v t="$(add_seconds "$EPOCHREALTIME" "$1")" -v d="${deadline_at:-}" \
    'BEGIN { printf "%.6f", (d != "" && d < t) ? d : t }'
}

# wait_for MARKER TIMEOUT: waits until the guest prints MARKER; sets seen_at to the
# time it was seen ($EPOCHREALTIME). Fails when the guest stops or the time is up.
wait_for() {
  local marker=$1 limit
  limit=$(time_limit "$2")
  while :; do
    if grep -q "^$marker" "$serial" 2>/dev/null; then
      seen_at=$EPOCHREALTIME
      return 0
    fi
    if [[ -n $(serial_line POWERCUT-FAIL) ]] || ! kill -0 "$qemu_pid" 2>/dev/null; then
      guest_trouble="the guest stopped before $marker: $(serial_line POWERCUT-FAIL)"
      return 1
    fi
    if ! is_before "$EPOCHREALTIME" "$limit"; then
      guest_trouble="no $marker within $2 s"
      return 1
    fi
    sleep 0.02
  done
}

# Waits until the guest's qemu has ended by itself (calibration's power-off).
wait_for_poweroff() {
  local limit
  limit=$(time_limit "$POWEROFF_TIMEOUT")
  while kill -0 "$qemu_pid" 2>/dev/null; do
    is_before "$EPOCHREALTIME" "$limit" || return 1
    sleep 0.1
  done
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
}

# Decimal seconds arithmetic on $EPOCHREALTIME values, through awk.
add_seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
is_before() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
fits_before_deadline() { [[ -z $deadline_at ]] || is_before "$(add_seconds "$EPOCHREALTIME" "$1")" "$deadline_at"; }
# A long sleep in the background, so that a signal ends the script at once.
sleep_pid=""
sleep_until() {
  local left
  left=$(awk -v t="$1" -v now="$EPOCHREALTIME" 'BEGIN { d = t - now; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$left" &
  sleep_pid=$!
  wait "$sleep_pid" || true
  sleep_pid=""
}

show_guest_log() {
  tr -d '\r' <"$serial" | sed -n 's/^POWERCUT-LOG /  guest log: /p' | tail -n 20
  tr -d '\r' <"$serial" | grep -v '^POWERCUT' | tail -n 5 | sed 's/^/  console: /'
}

# --- one run without a cut --------------------------------------------------------
# Boots the guest once, lets the installer run to its end and the guest unmount the
# disk, and checks that the disk then holds the complete new bundle. Sets boot_seconds
# (qemu's start to START), run_seconds (START to EXIT in the guest) and swap_seconds
# (START to the swap).
calibrate() {
  local fs=$1 image="$work/cut.img"
  cp --sparse=always "$work/prepared-$fs.img" "$image"
  local began=$EPOCHREALTIME
  boot_seconds=""
  start_guest "$image" "$fs" calibrate
  if wait_for POWERCUT-START "$BOOT_TIMEOUT"; then
    boot_seconds=$(seconds_between "$began" "$seen_at")
    wait_for POWERCUT-EXIT "$RUN_TIMEOUT" || boot_seconds=""
  fi
  if [[ -z $boot_seconds ]]; then
    stop_qemu
    echo "calibration ($fs): $guest_trouble"
    show_guest_log
    return 1
  fi
  if ! wait_for_poweroff; then
    stop_qemu
    echo "calibration ($fs): the guest did not power off"
    show_guest_log
    return 1
  fi
  local exit_line swap_line status
  exit_line=$(serial_line POWERCUT-EXIT)
  swap_line=$(serial_line POWERCUT-SWAP)
  read -r _ status run_seconds <<<"$exit_line"
  swap_seconds=${swap_line#POWERCUT-SWAP }
  echo "calibration ($fs, software emulation): the guest started the installer $boot_seconds s after qemu; the installer swapped the bundle after ${swap_seconds:-?} s and exited with status $status after $run_seconds s"
  ((VERBOSE)) && show_guest_log
  local ok=1
  if [[ $status != 1 ]]; then
    echo "calibration ($fs): the installer failed in the guest (exit status $status; 1 is success)"
    show_guest_log
    ok=0
  fi
  [[ -n $(serial_line "POWERCUT-CLIENT running") ]] || { echo "calibration ($fs): the installer did not start the client"; ok=0; }
  [[ -n $(serial_line POWERCUT-CLEAN) ]] || { echo "calibration ($fs): the guest could not unmount the disk"; ok=0; }
  if [[ -z $swap_line ]]; then
    echo "calibration ($fs): the installed bundle was never replaced"
    ok=0
  fi
  attach_image "$image" "$work/mnt" "$fs"
  local verdict
  verdict=$(judge_bundle "$reference" "$work/mnt/home/u/Desktop") || true
  release_image
  rm -f "$image"
  if [[ ${verdict%%$'\n'*} != "complete new" ]]; then
    echo "calibration ($fs): after a clean run and unmount the Desktop holds: $verdict"
    ok=0
  fi
  ((ok))
}

# --- one cut ------------------------------------------------------------------------
# cut_power FS KIND SECONDS: KIND is "start" or "exit", the marker the delay counts from.
# Prints the verdict line and its details; returns 0 when the bundle is complete.
cut_power() {
  local fs=$1 kind=$2 delay=$3 image="$work/cut.img"
  local label
  label=$(printf 'cut at %.2f s after %s (%s)' "$delay" "$kind" "$fs")
  cp --sparse=always "$work/prepared-$fs.img" "$image"
  start_guest "$image" "$fs" cut
  local from marker=POWERCUT-START timeout=$BOOT_TIMEOUT
  # The delay counts from the start marker, or from the exit marker after it.
  for marker in POWERCUT-START ${kind/start/}; do
    [[ $marker == exit ]] && marker=POWERCUT-EXIT timeout=$RUN_TIMEOUT
    if ! wait_for "$marker" "$timeout"; then
      stop_qemu
      echo "$label: FAILED: $guest_trouble"
      show_guest_log
      rm -f "$image"
      return 1
    fi
    from=$seen_at
  done
  sleep_until "$(add_seconds "$from" "$delay")"
  stop_qemu
  local note="" exit_line
  exit_line=$(serial_line POWERCUT-EXIT)
  if [[ $kind == start && -n $exit_line ]]; then
    note=" (the installer had exited)"
  fi
  if [[ -n $exit_line ]]; then
    local status
    read -r _ status _ <<<"$exit_line"
    [[ $status == 1 ]] || note+=" (the installer failed: exit status $status)"
  fi

  local verdict rc=0
  attach_image "$image" "$work/mnt" "$fs"
  verdict=$(judge_bundle "$reference" "$work/mnt/home/u/Desktop") || rc=1
  release_image
  rm -f "$image"
  echo "$label: ${verdict%%$'\n'*}$note"
  [[ $verdict == *$'\n'* ]] && echo "${verdict#*$'\n'}"
  [[ $note == *failed* ]] && show_guest_log
  return "$rc"
}

# --- the moments to cut at ----------------------------------------------------------
# Seconds after the exit at which FS may still hold the swap without the new data:
# ext4 commits its journal every 5 s, so the swap is on the disk soon after it and
# unsynced data stays in memory for 30 s; xfs pushes its log only every 30 s, and the
# file sizes that written-back data brings wait for the push after that.
after_exit_moments() {
  case $1:$sweep in
    ext4:short) echo 0.5 3 7 12 20 ;;
    ext4:full) echo 0.5 3 7 12 20 30 ;;
    xfs:short) echo 1 10 25 35 45 ;;
    xfs:full) echo 0.5 7 15 25 30 35 45 60 ;;
  esac
}

# plan_cuts FS: prints "start SECONDS" and "exit SECONDS" lines from the calibrated
# times.
plan_cuts() {
  local s
  if [[ $sweep == short ]]; then
    # Unpacking; then twice between the swap and the exit (the swap itself may or may
    # not be on the disk yet); then after the exit.
    awk -v s="$swap_seconds" -v t="$run_seconds" 'BEGIN {
      printf "start %.3f\n", s * 0.5
      printf "start %.3f\n", s + (t - s) * 0.35
      printf "start %.3f\n", s + (t - s) * 0.8
    }'
  else
    # Ten moments over the unpacking and the swap, ten over the rest of the run.
    awk -v s="$swap_seconds" -v t="$run_seconds" 'BEGIN {
      for (i = 0; i < 10; i++) printf "start %.3f\n", s * 1.2 * (i + 0.5) / 10
      for (i = 0; i < 10; i++) printf "start %.3f\n", s * 1.2 + (t - s * 1.2) * (i + 0.5) / 10
    }'
  fi
  for s in $(after_exit_moments "$1"); do echo "exit $s"; done
}

# --- main ---------------------------------------------------------------------------
installer="" stamp="" archive="" fs_option="" sweep=short
deadline="" deadline_at="" VERBOSE=0
while (($#)); do
  case $1 in
    --installer) installer=${2:?}; shift ;;
    --stamp) stamp=${2:?}; shift ;;
    --client-archive) archive=${2:?}; shift ;;
    --fs) fs_option=${2:?}; shift ;;
    --short) sweep=short ;;
    --full) sweep=full ;;
    --deadline) deadline=${2:?}; shift ;;
    --verbose) VERBOSE=1 ;;
    -h | --help) usage 0 ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
  shift
done
[[ -n $installer && -n $stamp && -n $archive ]] || usage
for file in "$installer" "$stamp" "$archive"; do
  [[ -f $file ]] || { echo "powercut: no such file: $file" >&2; exit 2; }
done
installer=$(realpath "$installer") stamp=$(realpath "$stamp") archive=$(realpath "$archive")
case $fs_option in
  ext4 | xfs) file_systems=("$fs_option") ;;
  "") [[ $sweep == full ]] && file_systems=(ext4 xfs) || file_systems=(ext4) ;;
  *) echo "--fs takes ext4 or xfs" >&2; exit 2 ;;
esac

rc=0
powercut_setup || rc=$?
((rc == 0)) || exit "$rc"
for fs in "${file_systems[@]}"; do
  grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null ||
    { echo "powercut: skipped: the host cannot mount $fs" >&2; exit 77; }
done

started=$EPOCHREALTIME
[[ -n $deadline ]] && deadline_at=$(add_seconds "$started" "$deadline")
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
clear_stale_work
work=$(mktemp -d "${TMPDIR:-/var/tmp}/orvalune-powercut.$$.XXXXXX")

reference_root="$work/reference"
mkdir -p "$reference_root"
unzip -q "$archive" -d "$reference_root"
reference="$reference_root/$BUNDLE_NAME"
[[ -d $reference ]] || { echo "powercut: $archive holds no top folder $BUNDLE_NAME" >&2; exit 1; }
build_initramfs

passed=0 failed=0 skipped=0
for fs in "${file_systems[@]}"; do
  if ! fits_before_deadline 60; then
    skipped=$((skipped + 1))
    continue
  fi
  prepare_image "$fs" "$work/prepared-$fs.img"
  if ! calibrate "$fs"; then
    failed=$((failed + 1))
    continue
  fi
  while read -r kind delay; do
    # A cut takes a boot, the delay (after the run, for cuts after the exit) and the
    # check; one that would not end before the deadline is not begun.
    if ! fits_before_deadline "$(awk -v b="$boot_seconds" -v d="$delay" -v r="$run_seconds" -v k="$kind" \
      'BEGIN { printf "%.2f", b + d + (k == "exit" ? r : 0) + 15 }')"; then
      skipped=$((skipped + 1))
      continue
    fi
    cut_began=$EPOCHREALTIME
    if cut_power "$fs" "$kind" "$delay"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    ((VERBOSE)) && echo "  (this cut took $(seconds_between "$cut_began" "$EPOCHREALTIME") s)"
  done < <(plan_cuts "$fs")
  rm -f "$work/prepared-$fs.img"
done

echo "took $(seconds_between "$started" "$EPOCHREALTIME") s"
((skipped == 0)) || echo "the deadline of $deadline s left $skipped cuts unmade"
if ((skipped)); then
  echo "powercut: $passed passed, $failed failed, $skipped skipped"
else
  echo "powercut: $passed passed, $failed failed"
fi
((failed == 0 && skipped == 0))
