#!/usr/bin/env bash
# Host packages for the guest tests under tests/vm (idempotent): the emulator,
# a static busybox for the guest's userland, module tools, cpio for the
# initramfs, Debian's usbip (the guest attaches its USB camera with it), a
# compiler for the out-of-tree v4l2loopback build, and for the systemd guest's
# disk mmdebstrap (with Debian's keyring), mkfs.ext4 and qemu-img.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(
  qemu-system-x86 busybox-static kmod cpio xz-utils python3 usbip
  build-essential bc libelf-dev
  mmdebstrap debian-archive-keyring e2fsprogs qemu-utils
)

install_missing "${packages[@]}"
exit 0
