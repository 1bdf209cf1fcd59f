#!/usr/bin/env bash
# What the power-cut test needs on the host, installed and cached once: Debian's
# packages (qemu-system-x86, busybox-static, e2fsprogs, xfsprogs, cpio, kmod, unzip);
# the stock kernel linux-image-amd64 depends on, fetched with `apt-get download` and
# reduced to vmlinuz and the modules the guest loads; and the guest's base initramfs
# (busybox, those modules, guest-init.sh as /init). The cache, ~/.cache/orvalune/powercut
# (POWERCUT_CACHE), is keyed on the kernel's version and on the initramfs's contents.
# run.sh sources it and calls powercut_setup (sets POWERCUT_KERNEL, POWERCUT_BASE_INITRD);
# `bash setup.sh` sets up and prints what it found. Status 77 with the reason when root,
# loop devices, the packages or the kernel are missing.
set -euo pipefail

POWERCUT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
POWERCUT_CACHE=${POWERCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvalune/powercut}
# The modules the guest loads (with their dependencies). crc32c_generic: ext4's metadata
# checksums and xfs ask the crypto layer for "crc32c", which the guest cannot load on demand.
POWERCUT_MODULES=(virtio_pci virtio_blk crc32c_generic ext4 xfs)

powercut_skip() { echo "powercut: skipped: $*" >&2; return 77; }

# busybox-static: the guest's whole userland (a dynamic busybox would not run there).
install_packages() {
  local package missing=()
  for package in qemu-system-x86 busybox-static e2fsprogs xfsprogs cpio kmod unzip; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "powercut: installing ${missing[*]}" >&2
  apt-get update -qq >&2 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    powercut_skip "could not install ${missing[*]}"
}

# Prints "PACKAGE VERSION" of the kernel image linux-image-amd64 depends on.
kernel_package() {
  local package version
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
  version=$(apt-cache policy "${package:-none}" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [[ -n $package && -n $version && $version != "(none)" ]] && echo "$package $version"
}

# Sets POWERCUT_KERNEL_DIR to $POWERCUT_CACHE/kernel-VERSION, fetching and reducing the
# kernel package first unless it is there. Without a registry answer, a cached kernel serves.
fetch_kernel() {
  local package="" version="" dir tmp kver
  read -r package version < <(kernel_package || { apt-get update -qq >&2; kernel_package; }) || true
  if [[ -n $version ]]; then
    dir="$POWERCUT_CACHE/kernel-${version//[^A-Za-z0-9.+-]/_}"
  else
    dir=$(find "$POWERCUT_CACHE" -maxdepth 2 -path '*/kernel-*/vmlinuz' -printf '%h\n' | sort -V | tail -n1)
    [[ -n $dir ]] || powercut_skip "no Debian kernel package (linux-image-amd64) to be had" || return
  fi
  if [[ ! -f $dir/vmlinuz ]]; then
    echo "powercut: fetching $package $version" >&2
    tmp=$(mktemp -d "$POWERCUT_CACHE/fetch.XXXXXX")
    if ! (cd "$tmp" && apt-get download -qq "$package=$version" >download.log 2>&1); then
      cat "$tmp/download.log" >&2
      rm -rf "$tmp"
      powercut_skip "could not download $package $version" || return
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/root"
    kver=$(basename "$(find "$tmp/root/lib/modules" -mindepth 1 -maxdepth 1 | head -n1)")
    depmod -b "$tmp/root" "$kver"
    # modprobe lists each module after its dependencies; soft dependencies are left
    # out (crc32c-intel would fail on the emulated CPU).
    rm "$tmp/root/lib/modules/$kver/modules.softdep"
    mkdir -p "$tmp/kernel/modules"
    modprobe -C /dev/null -d "$tmp/root" -S "$kver" --show-depends -a "${POWERCUT_MODULES[@]}" |
      awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$tmp/order" ||
      { echo "powercut: $package lacks one of ${POWERCUT_MODULES[*]}" >&2; rm -rf "$tmp"; return 1; }
    xargs cp -t "$tmp/kernel/modules" <"$tmp/order"
    sed 's|.*/||' "$tmp/order" >"$tmp/kernel/modules/load-order"
    echo "$package $version $kver" >"$tmp/kernel/package"
    cp "$tmp/root/boot/vmlinuz-$kver" "$tmp/kernel/vmlinuz"
    rm -rf "$dir"
    mv "$tmp/kernel" "$dir"
    rm -rf "$tmp"
    find "$POWERCUT_CACHE" -maxdepth 1 -name 'kernel-*' ! -path "$dir" -exec rm -rf {} +
  fi
  POWERCUT_KERNEL_DIR=$dir
}

# Sets POWERCUT_BASE_INITRD, building it into the cache (keyed on its contents) unless there.
build_base_initramfs() {
  local key tree
  key=$(cat /bin/busybox "$POWERCUT_DIR/guest-init.sh" "$POWERCUT_KERNEL_DIR"/modules/load-order \
    "$POWERCUT_KERNEL_DIR/package" | sha256sum | cut -c1-16)
  POWERCUT_BASE_INITRD="$POWERCUT_CACHE/initramfs-base-$key.cpio.gz"
  [[ -f $POWERCUT_BASE_INITRD ]] && return 0
  tree=$(mktemp -d "$POWERCUT_CACHE/initramfs.XXXXXX")
  mkdir -p "$tree"/{bin,dev,proc,sys,run,tmp,disk,home,opt,lib/modules}
  cp /bin/busybox "$tree/bin/busybox"
  ln -s busybox "$tree/bin/sh"
  install -m 0755 "$POWERCUT_DIR/guest-init.sh" "$tree/init"
  cp "$POWERCUT_KERNEL_DIR"/modules/* "$tree/lib/modules/"
  (cd "$tree" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) |
    gzip -1 >"$POWERCUT_BASE_INITRD.tmp"
  mv "$POWERCUT_BASE_INITRD.tmp" "$POWERCUT_BASE_INITRD"
  rm -rf "$tree"
  find "$POWERCUT_CACHE" -maxdepth 1 -name 'initramfs-base-*' ! -path "$POWERCUT_BASE_INITRD" -delete
}

powercut_setup() {
  [[ $(id -u) -eq 0 ]] || powercut_skip "needs root (loop devices, mounts)" || return
  [[ -e /dev/loop-control ]] || powercut_skip "no loop device support (/dev/loop-control)" || return
  mkdir -p "$POWERCUT_CACHE"
  install_packages || return
  command -v qemu-system-x86_64 >/dev/null || powercut_skip "no qemu-system-x86_64" || return
  fetch_kernel || return
  POWERCUT_KERNEL=$POWERCUT_KERNEL_DIR/vmlinuz
  build_base_initramfs
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  powercut_setup || exit
  echo "kernel: $POWERCUT_KERNEL ($(cat "$POWERCUT_KERNEL_DIR/package"))"
  echo "base initramfs: $POWERCUT_BASE_INITRD"
fi
