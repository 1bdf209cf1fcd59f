#!/usr/bin/env bash
# Everything the power-cut test needs on the host, installed and cached once:
#   - Debian's packages: qemu-system-x86, busybox-static, e2fsprogs, xfsprogs, cpio,
#     kmod (depmod), unzip, mount (losetup);
#   - a stock Debian kernel (the package linux-image-amd64 depends on), fetched with
#     `apt-get download`, unpacked, and reduced to vmlinuz plus the modules the guest
#     loads (virtio disk, ext4, xfs and what they depend on);
#   - the guest's base initramfs: busybox, those modules and guest-init.sh as /init.
# Everything lands in ~/.cache/orvalune/powercut/ (POWERCUT_CACHE), keyed on the kernel
# package's version and on the contents of the base initramfs, so a second run only
# checks. Sourced by run.sh (powercut_setup sets POWERCUT_KERNEL, POWERCUT_BASE_INITRD);
# run directly, it sets up and prints what it found.
# Exit status 77 (sourced: powercut_setup returns 77) when a facility is missing: not
# root, packages that cannot be installed, no kernel package to be had.
set -euo pipefail

POWERCUT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
POWERCUT_CACHE=${POWERCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvalune/powercut}
# The modules the guest needs; their dependencies are added from modules.dep.
# crc32c_generic: ext4's metadata checksums and xfs (through libcrc32c) ask the crypto
# layer for "crc32c", which the guest cannot load on demand.
POWERCUT_MODULES=(virtio_pci virtio_blk crc32c_generic ext4 xfs)

powercut_skip() {
  echo "powercut: skipped: $*" >&2
  return 77
}

# Installs the Debian packages that provide the commands the harness uses.
install_packages() {
  local -A package_of=([qemu-system-x86_64]=qemu-system-x86 [mkfs.ext4]=e2fsprogs
    [mkfs.xfs]=xfsprogs [cpio]=cpio [depmod]=kmod [unzip]=unzip [losetup]=mount
    [dpkg-deb]=dpkg)
  local missing=() command
  for command in "${!package_of[@]}"; do
    command -v "$command" >/dev/null 2>&1 || missing+=("${package_of[$command]}")
  done
  # The static busybox is the guest's whole userland; the dynamic one would not run there.
  [[ -x /bin/busybox ]] && file_is_static /bin/busybox || missing+=(busybox-static)
  ((${#missing[@]} == 0)) && return 0
  echo "powercut: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_update_once
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    powercut_skip "could not install ${missing[*]}" || return
}

file_is_static() {
  ! LC_ALL=C ldd "$1" >/dev/null 2>&1
}

APT_UPDATED=0
apt_update_once() {
  ((APT_UPDATED)) && return 0
  apt-get update -qq >&2 || true
  APT_UPDATED=1
}

# Prints "PACKAGE VERSION" of the kernel image linux-image-amd64 depends on.
kernel_package() {
  local package version
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
  if [[ -z $package ]]; then
    apt_update_once
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
  fi
  [[ -n $package ]] || return 1
  version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
  [[ -n $version && $version != "(none)" ]] || return 1
  echo "$package $version"
}

# The modules to load, dependencies first, as paths relative to the modules folder.
module_load_order() {
  local moddir=$1 name
  declare -A seen=()
  add_module() {
    local path=$1 dep
    [[ -n ${seen[$path]:-} ]] && return 0
    seen[$path]=1
    for dep in $(sed -n "s|^$path: *||p" "$moddir/modules.dep"); do
      add_module "$dep"
    done
    echo "$path"
  }
  for name in "${POWERCUT_MODULES[@]}"; do
    local path
    path=$(grep -E "^[^:]*/$name\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | cut -d: -f1 | head -n1)
    if [[ -z $path ]]; then
      # Built into the kernel: nothing to load.
      grep -qE "/$name\.ko$" "$moddir/modules.builtin" && continue
      echo "powercut: module $name is in neither modules.dep nor modules.builtin" >&2
      return 1
    fi
    add_module "$path"
  done
}

# Fetches and unpacks the kernel into $POWERCUT_CACHE/kernel-VERSION (unless there) and
# sets POWERCUT_KERNEL_DIR. Without a registry answer, an earlier cached kernel serves.
fetch_kernel() {
  local found package version dir tmp
  if found=$(kernel_package); then
    read -r package version <<<"$found"
    dir="$POWERCUT_CACHE/kernel-${version//[^A-Za-z0-9.+-]/_}"
  else
    dir=$(ls -d "$POWERCUT_CACHE"/kernel-*/ 2>/dev/null | sort -V | tail -n1 || true)
    dir=${dir%/}
    [[ -n $dir && -f $dir/ready ]] || powercut_skip "no Debian kernel package (linux-image-amd64) to be had" || return
  fi
  if [[ ! -f $dir/ready ]]; then
    echo "powercut: fetching $package $version" >&2
    rm -rf "$dir"
    tmp=$(mktemp -d "$POWERCUT_CACHE/fetch.XXXXXX")
    # apt-get download writes into the current folder (as root it warns that it cannot
    # drop privileges there, which is harmless); its output is shown only on failure.
    if ! (cd "$tmp" && apt-get download -qq "$package=$version" >download.log 2>&1); then
      cat "$tmp/download.log" >&2
      rm -rf "$tmp"
      powercut_skip "could not download $package $version" || return
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/root"
    local kver
    kver=$(ls "$tmp/root/lib/modules" | head -n1)
    depmod -b "$tmp/root" "$kver"
    mkdir -p "$tmp/kernel/modules"
    cp "$tmp/root/boot/vmlinuz-$kver" "$tmp/kernel/vmlinuz"
    local order path
    order=$(module_load_order "$tmp/root/lib/modules/$kver") || { rm -rf "$tmp"; return 1; }
    for path in $order; do
      cp "$tmp/root/lib/modules/$kver/$path" "$tmp/kernel/modules/"
      echo "${path##*/}" >>"$tmp/kernel/modules/load-order"
    done
    echo "$package $version $kver" >"$tmp/kernel/package"
    touch "$tmp/kernel/ready"
    mv "$tmp/kernel" "$dir"
    rm -rf "$tmp"
    # Kernels of earlier versions are not used again.
    find "$POWERCUT_CACHE" -maxdepth 1 -name 'kernel-*' ! -path "$dir" -exec rm -rf {} +
  fi
  POWERCUT_KERNEL_DIR=$dir
}

# Builds the base initramfs (busybox, modules, /init) into the cache, keyed on what
# goes into it, and sets POWERCUT_BASE_INITRD.
build_base_initramfs() {
  local key out tree
  key=$(cat /bin/busybox "$POWERCUT_DIR/guest-init.sh" "$POWERCUT_KERNEL_DIR/modules/load-order" \
    "$POWERCUT_KERNEL_DIR/package" | sha256sum | cut -c1-16)
  out="$POWERCUT_CACHE/initramfs-base-$key.cpio.gz"
  if [[ ! -f $out ]]; then
    tree=$(mktemp -d "$POWERCUT_CACHE/initramfs.XXXXXX")
    mkdir -p "$tree"/{bin,dev,proc,sys,run,tmp,disk,home,opt,lib/modules}
    cp /bin/busybox "$tree/bin/busybox"
    ln -s busybox "$tree/bin/sh"
    cp "$POWERCUT_DIR/guest-init.sh" "$tree/init"
    chmod 0755 "$tree/init"
    cp "$POWERCUT_KERNEL_DIR"/modules/* "$tree/lib/modules/"
    (cd "$tree" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) |
      gzip -1 >"$out.tmp"
    mv "$out.tmp" "$out"
    rm -rf "$tree"
    find "$POWERCUT_CACHE" -maxdepth 1 -name 'initramfs-base-*' ! -path "$out" -delete
  fi
  POWERCUT_BASE_INITRD=$out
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
