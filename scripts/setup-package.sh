#!/usr/bin/env bash
# Packages for building and checking the Debian packages (idempotent):
# debhelper, lintian, and the tools the package stage checks them with. The
# cross architectures' build dependencies come from setup-armhf.sh and
# setup-arm64.sh.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(dpkg-dev debhelper lintian adduser systemd util-linux curl ffmpeg python3)

install_missing "${packages[@]}"
exit 0
