#!/usr/bin/env bash
# Host packages for the guest tests under tests/vm (idempotent): the emulator,
# a static busybox for the guest's userland, module tools, cpio for the
# initramfs and a compiler for the out-of-tree v4l2loopback build.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  qemu-system-x86 busybox-static kmod cpio xz-utils python3
  build-essential bc libelf-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
exit 0
