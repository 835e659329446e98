#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent).
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
cd "$(dirname "$0")/.."

# The build's own packages come from setup-build.sh (below); these are the tests'.
packages=(
  git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  binutils clang libclang-rt-14-dev clang-format-14
)

install_missing "${packages[@]}"

# Further parts of the project install their own packages.
for extra in scripts/setup-*.sh; do
  [ -e "$extra" ] && bash "$extra"
done
exit 0
