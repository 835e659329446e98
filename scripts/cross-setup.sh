#!/usr/bin/env bash
# Shared by setup-armhf.sh and setup-arm64.sh (idempotent):
#   cross-setup.sh DEBIAN_ARCH GNU_TRIPLET
# adds the architecture to dpkg and installs the cross compiler, qemu-user and
# the target's multiarch development packages: what the plugin, the simulated
# camera, camhost and the tests link, and what the Debian packages cross-build
# with (crossbuild-essential).
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
arch=$1 triplet=$2

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_opts=(-o DPkg::Lock::Timeout=600)

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  $SUDO dpkg --add-architecture "$arch"
  $SUDO apt-get "${apt_opts[@]}" update -qq
fi

packages=(
  "g++-$triplet" "crossbuild-essential-$arch" qemu-user
  "libc6:$arch" "libstdc++6:$arch" "libc6-dev:$arch" "pkgconf:$arch"
  "libv4l-dev:$arch" "libjpeg62-turbo-dev:$arch"
  "libgtest-dev:$arch" "libgmock-dev:$arch"
  # camhost: HTTP server with TLS, password hashes, lossless JPEG turns; the JSON headers serve every architecture
  "libmicrohttpd-dev:$arch" "libgnutls28-dev:$arch" "libcrypt-dev:$arch" "libturbojpeg0-dev:$arch" nlohmann-json3-dev
)

install_missing "${packages[@]}"
exit 0
