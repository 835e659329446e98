#!/usr/bin/env bash
# The packages that building the plugin, the simulated camera and camhost
# needs, and nothing more (idempotent): what scripts/demo.sh installs.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_opts=(-o DPkg::Lock::Timeout=600)

packages=(
  build-essential cmake pkgconf
  libv4l-dev libjpeg62-turbo-dev
  # camhost: HTTP server with TLS, password hashes, JSON
  libmicrohttpd-dev libgnutls28-dev libcrypt-dev nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get "${apt_opts[@]}" update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
fi
exit 0
