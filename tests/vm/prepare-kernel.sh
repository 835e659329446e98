#!/usr/bin/env bash
# Fetches Debian's kernel, its headers and the v4l2loopback source into the
# cache, extracts them, builds v4l2loopback against that kernel and unpacks
# the uncompressed kernel image for a direct (PVH) boot.
#   prepare-kernel.sh CACHE_DIR      prints the kernel release on success
set -euo pipefail
cache=$1
mkdir -p "$cache"

die() { echo "vm: $*" >&2; exit 1; }

# The release that the meta package points at; offline, the newest one cached.
meta_release() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/.*Depends: linux-image-\(6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n1
}
kver=$(meta_release)
if [ -z "$kver" ] || [ ! -e "$cache/$kver/extracted.stamp" ]; then
  # About to download: fresh package lists, so that the release named is still served.
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1 || true
  kver=$(meta_release)
fi
if [ -z "$kver" ]; then
  kver=$(ls -1 "$cache" 2>/dev/null | grep -E '^6\.1\.0-[0-9]+-amd64$' | sort -V | tail -n1 || true)
fi
[ -n "$kver" ] || die "cannot find the kernel package behind linux-image-amd64 (run apt-get update)"
abi=${kver%-amd64}                      # 6.1.0-NN
kdir="$cache/$kver"
root="$kdir/root"
mkdir -p "$kdir/debs"

if [ ! -e "$kdir/extracted.stamp" ]; then
  pkgs=(linux-image-"$kver" linux-headers-"$kver" linux-headers-"$abi"-common linux-kbuild-6.1 v4l2loopback-dkms)
  (cd "$kdir/debs" && apt-get download "${pkgs[@]}" >"$kdir/download.log" 2>&1) ||
    die "apt-get download failed for ${pkgs[*]} (see $kdir/download.log)"
  rm -rf "$root"
  for deb in "$kdir"/debs/*.deb; do dpkg-deb -x "$deb" "$root" || die "cannot extract $deb"; done
  # The arch header tree includes the common one by its installed path.
  sed -i "s|^include /usr/src/|include $root/usr/src/|" "$root/usr/src/linux-headers-$kver/Makefile"
  # The package leaves module dependencies to its install script.
  depmod -b "$root" "$kver" || die "depmod failed on the extracted modules"
  touch "$kdir/extracted.stamp"
fi

if [ ! -s "$kdir/vmlinux" ]; then
  python3 - "$root/boot/vmlinuz-$kver" "$kdir/vmlinux.tmp" <<'PY' || die "cannot unpack the kernel image"
import lzma, sys
data = open(sys.argv[1], 'rb').read()
start = data.find(b'\xfd7zXZ\x00')
if start < 0:
    sys.exit('no xz payload in ' + sys.argv[1])
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
if out[:4] != b'\x7fELF':
    sys.exit('payload is not an ELF image')
open(sys.argv[2], 'wb').write(out)
PY
  mv "$kdir/vmlinux.tmp" "$kdir/vmlinux"
fi

if [ ! -s "$kdir/v4l2loopback/v4l2loopback.ko" ]; then
  src=$(ls -d "$root"/usr/src/v4l2loopback-* | head -n1)
  [ -d "$src" ] || die "no v4l2loopback source in the extracted package"
  rm -rf "$kdir/v4l2loopback" && mkdir -p "$kdir/v4l2loopback"
  cp "$src"/*.c "$src"/*.h "$src"/Makefile "$kdir/v4l2loopback/"
  make -C "$root/usr/src/linux-headers-$kver" M="$kdir/v4l2loopback" modules \
    >"$kdir/v4l2loopback/build.log" 2>&1 ||
    die "v4l2loopback build failed (see $kdir/v4l2loopback/build.log)"
fi
echo "$kver"
