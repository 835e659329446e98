#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage (cross-building with -a)
# and checks them with lintian:
#   scripts/package.sh [amd64|armhf|arm64|all]     default: the build machine's
# The packages land in build/package/ARCH/: tessik (the plugin), tessik-dev
# (header, pkg-config file) and tessik-camhost (camhost, its service and the
# simulated camera). Each build works on a copy of the tree, so that the
# architectures can build at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
native=$(dpkg --print-architecture)
want=${1:-$native}
case "$want" in
  all) arches=(amd64 armhf arm64) ;;
  amd64|armhf|arm64) arches=("$want") ;;
  *) echo "usage: scripts/package.sh [amd64|armhf|arm64|all]" >&2; exit 2 ;;
esac

# What the builds need: debhelper, lintian and git (setup-package.sh), this
# machine's build dependencies (setup-build.sh) and each cross
# architecture's (setup-ARCH.sh); then dpkg's own check of debian/control's
# Build-Depends, with apt-get build-dep for anything the scripts lack.
bash scripts/setup-package.sh
bash scripts/setup-build.sh
for arch in "${arches[@]}"; do
  [ "$arch" = "$native" ] || bash "scripts/setup-$arch.sh"
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for arch in "${arches[@]}"; do
  cross=()
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  if ! dpkg-checkbuilddeps "${cross[@]}" >/dev/null 2>&1; then
    echo "=== package $arch: installing the build dependencies debian/control names"
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq \
      --no-install-recommends "${cross[@]}" ./ >/dev/null
    dpkg-checkbuilddeps "${cross[@]}"
  fi
done
version=$(dpkg-parsechangelog -l debian/changelog -S Version)

build_one() {  # arch: copies the tree, builds, checks; output in build/package/ARCH
  local arch=$1 out="$root/build/package/$1" started=$SECONDS
  local src="$out/tessik-$version" cross=()
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  rm -rf "$out" && mkdir -p "$src"
  # The tree as it is (tracked and new files), without build output.
  git ls-files -z -co --exclude-standard | grep -zv '^build/' | tar --null --ignore-failed-read -T - -cf - | tar -x -C "$src"
  if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" \
          dpkg-buildpackage "${cross[@]}" -b -us -uc) >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "=== package $arch: FAILED (log: $out/build.log)" >&2
    return 1
  fi
  rm -rf "$src"
  # lintian on the result: errors fail the build, warnings are shown.
  local changes
  changes=$(ls "$out"/*.changes)
  if ! lintian --fail-on error --display-info "$changes" >"$out/lintian.log" 2>&1; then
    cat "$out/lintian.log" >&2
    echo "=== package $arch: lintian reports errors" >&2
    return 1
  fi
  echo "=== package $arch: built in $((SECONDS - started)) s; lintian: $(summary "$out/lintian.log")"
  ls "$out"/*.deb | sed 's|^|    |'
}

summary() {  # counts of lintian's tags by kind
  local e w i
  e=$(grep -c '^E: ' "$1" || true) w=$(grep -c '^W: ' "$1" || true) i=$(grep -c '^I: ' "$1" || true)
  echo "$e errors, $w warnings, $i notes$( [ "$w" = 0 ] || { echo; grep '^W: ' "$1" | sed 's/^/    /'; } )"
}

pids=() failed=0
for arch in "${arches[@]}"; do
  build_one "$arch" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { echo "=== package: FAILED" >&2; exit 1; }
