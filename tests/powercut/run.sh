#!/usr/bin/env bash
# Power-cut test of the installer: runs it in a small qemu guest whose disk holds a
# complete earlier install, cuts the power (SIGKILL of qemu) at chosen moments, mounts
# the disk image on the host (which replays the journal, as a reboot would) and checks
# with judge.sh that "Orvalune Client.app" on the Desktop is the complete old bundle or
# the complete new one, byte for byte, with its links and the client executable's mode.
#
#   run.sh --installer PATH --stamp PATH --client-archive PATH [--short|--full]
#
#   --short   (default) ext4; 8 cuts: one during unpacking, two between the swap and
#             the exit, five from 0.5 to 20 s after the exit
#   --full    ext4 and xfs; 20 cuts over the run (half of them up to the swap), then
#             6 from 0.5 to 30 s after the exit (xfs: 8 from 0.5 to 60 s)
#
# The guest (setup.sh, guest-init.sh) keeps dirty pages for the usual 30 s, so files
# not made durable before the swap are left empty or partly written by a cut after it.
# A first boot per file system, without a cut, measures when the bundle is swapped and
# when the installer exits; the moments of the cuts are derived from those times.
# Prints one line per cut, last "powercut: N passed, M failed". Exit status 0 when every
# cut left a complete bundle, 1 otherwise, 77 when root, loop devices, qemu or the kernel
# package are missing, 2 for bad arguments. qemu dies with the script (pdeathsig), the
# cleanup unmounts, and a run killed before its cleanup is cleared by the next one.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/setup.sh"
source "$here/judge.sh"

BUNDLE_NAME="Orvalune Client.app"
qemu=(qemu-system-x86_64)
setpriv --help 2>/dev/null | grep -q -- --pdeathsig && qemu=(setpriv --pdeathsig KILL -- "${qemu[@]}")
work="" qemu_pid=""

stop_qemu() {
  [[ -z $qemu_pid ]] || { kill -KILL "$qemu_pid"; wait "$qemu_pid"; qemu_pid=""; } 2>/dev/null || true
}

# clear_work DIR: unmounts what is mounted below DIR (the loop devices of `mount -o loop`
# go with their mounts) and removes DIR.
clear_work() {
  local mount_point
  awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/mounts | while read -r mount_point; do
    umount "$mount_point" 2>/dev/null || umount -l "$mount_point" || true
  done
  rm -rf "$1"
}

cleanup() {
  local pid
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null || true; done   # qemu, a sleep
  wait 2>/dev/null || true
  [[ -z $work ]] || clear_work "$work"
}

# The image every cut starts from: a fresh file system whose /home/u/Desktop holds the
# complete old install (the archive unpacked, the executable's mode repaired as the
# installer does, plus the marker file), written out by the unmount.
prepare_image() {
  local image="$work/prepared-$1.img" desktop="$work/mnt/home/u/Desktop"
  truncate -s 320M "$image"   # xfs wants at least 300 MB; the file is sparse
  [[ $1 == ext4 ]] && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image"
  [[ $1 == xfs ]] && mkfs.xfs -q -f "$image"
  mount -o loop -t "$1" "$image" "$work/mnt"
  mkdir -p "$desktop"
  cp -a "$reference" "$desktop/"
  chmod 0755 "$desktop/$BUNDLE_NAME/$POWERCUT_EXECUTABLE"
  echo "the install before this run" >"$desktop/$BUNDLE_NAME/$POWERCUT_MARKER"
  umount "$work/mnt"
}

# judge_image FS: mounts $work/cut.img (replaying its journal), judges its Desktop,
# removes the image; prints judge_bundle's verdict and returns its status.
judge_image() {
  local rc=0
  mount -o loop -t "$1" "$work/cut.img" "$work/mnt" || { echo "FAILED: the image does not mount"; return 1; }
  judge_bundle "$reference" "$work/mnt/home/u/Desktop" || rc=1
  umount "$work/mnt"
  rm -f "$work/cut.img"
  return "$rc"
}

# The base initramfs plus a second cpio archive: the stamped installer bundle in /opt,
# the libraries the installer and the client load, and an ld.so.cache for them.
build_initramfs() {
  local tree="$work/initramfs" libraries bundle
  mkdir -p "$tree/opt" "$tree/etc" "$work/stamp"
  "$stamp" --ip 127.0.0.1 --id 1 --installer "$installer" --out "$work/stamp" >/dev/null
  bundle=$(find "$work/stamp" -mindepth 1 -maxdepth 1 -name '*.app')
  cp -a "$bundle" "$tree/opt/"
  mapfile -t libraries < <( (ldd "$installer"; ldd "$reference/$POWERCUT_EXECUTABLE") |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u)
  cp -L --parents "${libraries[@]}" "$tree"
  printf '%s\n' "${libraries[@]%/*}" | sort -u >"$tree/etc/ld.so.conf"
  ldconfig -r "$tree"
  # The kernel takes an uncompressed archive after the compressed base only from a
  # 4-byte boundary; the zeros that pad the base up to one are skipped.
  cp "$POWERCUT_BASE_INITRD" "$work/initrd"
  truncate -s %4 "$work/initrd"
  (cd "$tree" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) >>"$work/initrd"
  echo "installer bundle in the guest: /opt/${bundle##*/}"
}

# The first console line starting with $1, without the carriage return.
serial_line() { tr -d '\r' <"$work/serial.log" | grep -m1 "^$1" || true; }

show_guest_log() {
  tr -d '\r' <"$work/serial.log" | sed -n 's/^POWERCUT-LOG /  guest log: /p' | tail -n 20
  tr -d '\r' <"$work/serial.log" | grep -v '^POWERCUT' | tail -n 5 | sed 's/^/  console: /'
}

# wait_for MARKER: waits up to 240 s until the guest prints MARKER and sets seen_at to
# that moment; fails with the reason in $trouble when the guest stops first.
wait_for() {
  local end=$((SECONDS + 240))
  while ((SECONDS < end)); do
    if grep -q "^$1" "$work/serial.log"; then
      seen_at=$EPOCHREALTIME
      return 0
    elif grep -q '^POWERCUT-FAIL' "$work/serial.log" || ! kill -0 "$qemu_pid" 2>/dev/null; then
      trouble="the guest stopped before $1: $(serial_line POWERCUT-FAIL)"
      return 1
    fi
    sleep 0.02
  done
  trouble="no $1 within 240 s"
  return 1
}

# boot FS MODE MARKER...: boots the guest (guest-init.sh's MODE) on $work/cut.img, a
# copy of the prepared image, and waits for each MARKER in turn; stops qemu on failure.
boot() {
  cp --sparse=always "$work/prepared-$1.img" "$work/cut.img"
  : >"$work/serial.log"
  "${qemu[@]}" -accel tcg -m 512M -smp 2 -nodefaults -display none -no-reboot -monitor none \
    -kernel "$POWERCUT_KERNEL" -initrd "$work/initrd" \
    -append "console=ttyS0 quiet panic=-1 powercut.fs=$1 powercut.mode=$2" \
    -drive "file=$work/cut.img,format=raw,if=virtio,cache=unsafe" \
    -serial "file:$work/serial.log" </dev/null >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
  shift 2
  for marker; do
    wait_for "$marker" || { stop_qemu; return 1; }
  done
}

# A run without a cut: the installer runs to its end and the guest unmounts the disk,
# which must then hold the complete new bundle. Sets swap_seconds and run_seconds (from
# POWERCUT-START to the swap and to the exit).
calibrate() {
  local fs=$1 status verdict problem=""
  boot "$fs" calibrate POWERCUT-START POWERCUT-EXIT POWERCUT-DONE || problem="; $trouble"
  stop_qemu
  read -r _ status run_seconds <<<"$(serial_line POWERCUT-EXIT)"
  read -r _ swap_seconds <<<"$(serial_line POWERCUT-SWAP)"
  if [[ -z $problem ]]; then
    echo "calibration ($fs, software emulation): the installer swapped the bundle after" \
      "${swap_seconds:-?} s and exited with status $status after $run_seconds s"
    [[ $status == 1 ]] || problem+="; the installer failed (exit status $status; 1 is success)"
    [[ -n $(serial_line "POWERCUT-CLIENT running") ]] || problem+="; the installer did not start the client"
    [[ -n $(serial_line POWERCUT-CLEAN) ]] || problem+="; the guest could not unmount the disk"
    [[ -n $swap_seconds ]] || problem+="; the installed bundle was never replaced"
    verdict=$(judge_image "$fs") || true
    [[ ${verdict%%$'\n'*} == "complete new" ]] || problem+="; after a clean run the Desktop holds: $verdict"
  fi
  [[ -n $problem ]] || return 0
  echo "calibration ($fs): ${problem#; }"
  show_guest_log
  return 1
}

# cut_power FS KIND SECONDS: cuts the power SECONDS after POWERCUT-START (KIND "start")
# or POWERCUT-EXIT (KIND "exit"); prints the verdict; returns 0 for a complete bundle.
cut_power() {
  local fs=$1 kind=$2 label status note="" verdict rc=0 markers=(POWERCUT-START)
  [[ $kind == start ]] || markers+=(POWERCUT-EXIT)
  label=$(printf 'cut at %.2f s after %s (%s)' "$3" "$kind" "$fs")
  if ! boot "$fs" cut "${markers[@]}"; then
    echo "$label: FAILED: $trouble"
    show_guest_log
    return 1
  fi
  # Slept in the background, so that a signal ends the script at once.
  sleep "$(awk -v t="$seen_at" -v d="$3" -v now="$EPOCHREALTIME" \
    'BEGIN { s = t + d - now; printf "%.3f", (s > 0 ? s : 0) }')" &
  wait $! || true
  stop_qemu
  read -r _ status _ <<<"$(serial_line POWERCUT-EXIT)"
  [[ $kind == exit || -z $status ]] || note=" (the installer had exited)"
  [[ ${status:-1} == 1 ]] || note+=" (the installer failed: exit status $status)"
  verdict=$(judge_image "$fs") || rc=1
  echo "$label: ${verdict%%$'\n'*}$note"
  [[ $verdict != *$'\n'* ]] || echo "${verdict#*$'\n'}"
  [[ $note != *failed* ]] || show_guest_log
  return "$rc"
}

# plan_cuts FS: prints "start SECONDS" and "exit SECONDS" lines from the calibrated
# times. After the exit, FS may still hold the swap without the new data: ext4 commits
# its journal every 5 s and keeps unsynced data in memory for 30 s; xfs pushes its log
# only every 30 s, and the file sizes of written-back data wait for the push after that.
plan_cuts() {
  awk -v s="$swap_seconds" -v t="$run_seconds" -v which="$1:$sweep" 'BEGIN {
    if (which ~ /short/) {
      # unpacking; twice between the swap and the exit (the swap may not be on the disk yet)
      printf "start %.3f\nstart %.3f\nstart %.3f\n", s * 0.5, s + (t - s) * 0.35, s + (t - s) * 0.8
    } else {
      # ten moments over the unpacking and the swap, ten over the rest of the run
      u = s * 1.2
      for (i = 0; i < 20; i++) printf "start %.3f\n", (i < 10 ? u * (i + 0.5) / 10 : u + (t - u) * (i - 9.5) / 10)
    }
    after["ext4:short"] = "0.5 3 7 12 20"; after["ext4:full"] = "0.5 3 7 12 20 30"
    after["xfs:full"] = "0.5 7 15 25 30 35 45 60"
    n = split(after[which], a, " ")
    for (i = 1; i <= n; i++) print "exit", a[i]
  }'
}

usage() { sed -n '8,13s/^# \{0,1\}//p' "$0" >&2; exit "$1"; }
installer="" stamp="" archive="" sweep=short
while (($#)); do
  case $1 in
    --installer) installer=${2:?}; shift ;;
    --stamp) stamp=${2:?}; shift ;;
    --client-archive) archive=${2:?}; shift ;;
    --short | --full) sweep=${1#--} ;;
    -h | --help) usage 0 ;;
    *) echo "unknown argument: $1" >&2; usage 2 ;;
  esac
  shift
done
[[ -n $installer && -n $stamp && -n $archive ]] || usage 2
for file in "$installer" "$stamp" "$archive"; do
  [[ -f $file ]] || { echo "powercut: no such file: $file" >&2; exit 2; }
done
installer=$(realpath "$installer") stamp=$(realpath "$stamp") archive=$(realpath "$archive")
file_systems=(ext4)
[[ $sweep == short ]] || file_systems+=(xfs)

powercut_setup || exit
for fs in "${file_systems[@]}"; do
  grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null ||
    { echo "powercut: skipped: the host cannot mount $fs" >&2; exit 77; }
done

trap cleanup EXIT; trap 'exit 130' INT; trap 'exit 143' TERM
# Work folders of runs killed before their cleanup (their pid is in the name).
for dir in "${TMPDIR:-/var/tmp}"/orvalune-powercut.*; do
  pid=${dir##*/orvalune-powercut.}
  [[ ! -d $dir ]] || kill -0 "${pid%%.*}" 2>/dev/null || clear_work "$dir"
done
work=$(mktemp -d "${TMPDIR:-/var/tmp}/orvalune-powercut.$$.XXXXXX")
mkdir -p "$work/reference" "$work/mnt"
unzip -q "$archive" -d "$work/reference"
reference="$work/reference/$BUNDLE_NAME"
[[ -d $reference ]] || { echo "powercut: $archive holds no top folder $BUNDLE_NAME" >&2; exit 1; }
build_initramfs

passed=0 failed=0
for fs in "${file_systems[@]}"; do
  prepare_image "$fs"
  calibrate "$fs" || { failed=$((failed + 1)); continue; }
  while read -r kind delay; do
    if cut_power "$fs" "$kind" "$delay"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done < <(plan_cuts "$fs")
  rm -f "$work/prepared-$fs.img"
done
echo "took $SECONDS s"
echo "powercut: $passed passed, $failed failed"
((failed == 0))
