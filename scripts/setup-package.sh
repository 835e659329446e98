#!/usr/bin/env bash
# Packages for building and checking the Debian packages (idempotent):
# debhelper, lintian, git (scripts/package.sh copies the tree it tracks), and
# the tools the package stage checks them with (systemd-analyze among them).
# The build dependencies come from setup-build.sh, the cross architectures'
# from setup-armhf.sh and setup-arm64.sh.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(dpkg-dev debhelper lintian git adduser systemd util-linux curl ffmpeg python3)

install_missing "${packages[@]}"
exit 0
