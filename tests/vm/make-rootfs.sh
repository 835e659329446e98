#!/usr/bin/env bash
# Builds the disk of the systemd guest: a Debian 12 root file system made by
# mmdebstrap from Debian's packages, with systemd, udev, v4l-utils and the
# given packages (the tessik packages' dependencies: the guest has no
# network), the media, 9p and block modules of the guest kernel, and the
# unit that runs the checks from the host's share at every boot. Also packs
# the small initramfs that loads the virtio disk and ext4 modules and hands
# over to the disk's systemd. Both are cached: a disk is made again only when
# the kernel, the package list, this script or the guest unit changes.
#   make-rootfs.sh CACHE_DIR KERNEL_DIR RELEASE PACKAGE...
# prints the directory holding rootfs.qcow2 (the base of each run's overlay)
# and boot.cpio.
set -euo pipefail
cache=$1 kdir=$2 kver=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "vm: $*" >&2; exit 1; }

base=(systemd systemd-sysv udev kmod iproute2 v4l-utils)
mapfile -t packages < <(printf '%s\n' "${base[@]}" "$@" | sort -u)
key=$( { echo "$kver"; printf '%s\n' "${packages[@]}"; cat "$0" "$here"/systemd/tessik-guest.service "$here"/systemd/boot-init.sh; } |
  sha256sum | cut -c1-16)
out="$cache/rootfs-$key"
if [ -e "$out/done.stamp" ]; then echo "$out"; exit 0; fi

for tool in mmdebstrap mkfs.ext4 qemu-img busybox cpio depmod modprobe; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup-vm.sh"
done
# Older disks of other keys go: one is enough.
rm -rf "$cache"/rootfs-*
mkdir -p "$out"
tree="$out/tree"
log="$out/mmdebstrap.log"

# Debian's packages for bookworm, security updates included, so that the
# libraries match those the host builds the packages against.
mirrors=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)
include=$(IFS=,; echo "${packages[*]}")
mmdebstrap --variant=apt --mode=root --aptopt='APT::Install-Recommends "false"' \
  --include="$include" bookworm "$tree" "${mirrors[@]}" >"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; die "mmdebstrap failed (see $log)"; }

# The kernel's modules that the guest loads, with their dependencies.
mods="$kdir/root/lib/modules/$kver"
gmods="$tree/lib/modules/$kver"
mkdir -p "$gmods/extra"
copy_modules() {  # module...: each with the modules it needs, at their paths in the tree
  local m path rel
  for m in "$@"; do
    while read -r _ path _; do
      rel=${path#"$mods"/}
      mkdir -p "$gmods/$(dirname "$rel")"
      cp "$path" "$gmods/$rel"
    done < <(modprobe --show-depends -d "$kdir/root" -S "$kver" "$m" | grep '^insmod ')
  done
}
disk_modules=(virtio_pci virtio_blk crc32c_generic ext4)
copy_modules vivid videodev dummy 9p 9pnet_virtio "${disk_modules[@]}"
cp "$kdir/v4l2loopback/v4l2loopback.ko" "$gmods/extra/"
cp "$mods"/modules.builtin* "$mods"/modules.order "$gmods/" 2>/dev/null || true
depmod -b "$tree" "$kver" || die "depmod failed for the guest modules"

# A machine that is already set up: no first-boot questions, no network, no
# login on the serial line (the checks write there), no package timers.
echo tessik-guest >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 tessik-guest\n' >"$tree/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 0\ntessik /mnt/tessik 9p trans=virtio,version=9p2000.L,msize=262144 0 0\n' \
  >"$tree/etc/fstab"
mkdir -p "$tree/mnt/tessik"
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$tree/etc/machine-id"
echo >>"$tree/etc/machine-id"
# The hardware database is compiled here once: its update service would
# compile it again at the first boot after the packages are installed (a
# minute, emulated).
chroot "$tree" systemd-hwdb update || die "systemd-hwdb update failed"
systemctl --root="$tree" mask serial-getty@ttyS0.service getty@tty1.service apt-daily.timer \
  apt-daily-upgrade.timer systemd-hwdb-update.service >/dev/null 2>&1
install -m 0644 "$here/systemd/tessik-guest.service" "$tree/etc/systemd/system/tessik-guest.service"
systemctl --root="$tree" enable tessik-guest.service >/dev/null 2>&1 || die "cannot enable the guest unit"
rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*_Packages

# The disk: the tree with room for the packages, the journal and four boots.
size_mb=$(( $(du -sm "$tree" | cut -f1) + 512 ))
truncate -s "${size_mb}M" "$out/rootfs.raw"
mkfs.ext4 -q -F -L tessik-root -d "$tree" "$out/rootfs.raw" || die "mkfs.ext4 failed"
qemu-img convert -q -f raw -O qcow2 "$out/rootfs.raw" "$out/rootfs.qcow2" || die "qemu-img convert failed"
rm -f "$out/rootfs.raw"

# The initramfs: static busybox, the disk's modules, the hand-over.
stage="$out/initramfs"
mkdir -p "$stage"/{bin,dev,proc,sys,newroot,lib/modules}
cp "$(command -v busybox)" "$stage/bin/busybox"
: >"$stage/modules"
for m in "${disk_modules[@]}"; do
  modprobe --show-depends -d "$kdir/root" -S "$kver" "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p' |
    while read -r path; do
      name=$(basename "$path")
      grep -qx "$name" "$stage/modules" && continue
      cp "$path" "$stage/lib/modules/$name"
      echo "$name" >>"$stage/modules"
    done
done
install -m 0755 "$here/systemd/boot-init.sh" "$stage/init"
(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) >"$out/boot.cpio"
rm -rf "$stage" "$tree"
touch "$out/done.stamp"
echo "$out"
