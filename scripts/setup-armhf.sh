#!/usr/bin/env bash
# Packages for the 32-bit ARM hard-float build (idempotent): the cross
# compiler, the user-mode emulator that runs the armhf tests, and the armhf
# (multiarch) packages of every library the plugin, the simulated camera and
# the tests link.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_opts=(-o DPkg::Lock::Timeout=600)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get "${apt_opts[@]}" update -qq
fi

packages=(
  g++-arm-linux-gnueabihf qemu-user
  libc6:armhf libstdc++6:armhf libc6-dev:armhf pkgconf:armhf
  libv4l-dev:armhf libjpeg62-turbo-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get "${apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
exit 0
