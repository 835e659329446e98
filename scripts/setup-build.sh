#!/usr/bin/env bash
# The packages that building the plugin, the simulated camera and camhost
# needs, and nothing more (idempotent): what scripts/demo.sh installs.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(
  build-essential cmake pkgconf
  libv4l-dev libjpeg62-turbo-dev
  # camhost: HTTP server with TLS, password hashes, JSON, lossless JPEG turns
  libmicrohttpd-dev libgnutls28-dev libcrypt-dev nlohmann-json3-dev libturbojpeg0-dev
)

install_missing "${packages[@]}"
exit 0
