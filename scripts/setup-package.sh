#!/usr/bin/env bash
# Packages for building and checking the Debian packages (idempotent):
# debhelper, lintian, and the tools the package stage checks them with. The
# cross architectures' build dependencies come from setup-armhf.sh and
# setup-arm64.sh.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_opts=(-o DPkg::Lock::Timeout=600)

packages=(dpkg-dev debhelper lintian adduser systemd util-linux curl ffmpeg python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get "${apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
exit 0
