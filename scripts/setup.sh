#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The build's own packages come from setup-build.sh (below); these are the tests'.
packages=(
  git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  binutils clang libclang-rt-14-dev clang-format-14
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Further parts of the project install their own packages.
for extra in scripts/setup-*.sh; do
  [ -e "$extra" ] && bash "$extra"
done
exit 0
