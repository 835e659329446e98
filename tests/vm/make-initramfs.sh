#!/usr/bin/env bash
# Packs the guest's root file system: static busybox, the media modules with
# their dependencies (vivid, and vhci-hcd with uvcvideo for the USB camera), v4l2loopback, the guest init and jobs, and the given
# programs and libraries together with every shared library they load.
#   make-initramfs.sh KERNEL_DIR RELEASE OUTPUT SOURCE=DEST...
# Each SOURCE lands at the absolute path DEST in the guest; the libraries it
# loads land at their own paths.
set -euo pipefail
kdir=$1 kver=$2 out=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "vm: $*" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,run,etc,jobs,lib/modules/"$kver"/extra}

busybox=$(command -v busybox) || die "busybox is missing (scripts/setup-vm.sh installs busybox-static)"
{ ldd "$busybox" 2>&1 || true; } | grep -q "not a dynamic" ||
  die "$busybox is not static (install busybox-static)"
cp "$busybox" "$stage/bin/busybox"

mods="$kdir/root/lib/modules/$kver"
want=(vivid vhci-hcd uvcvideo)
for m in "${want[@]}"; do
  while read -r _ path _; do
    rel=${path#"$mods"/}
    mkdir -p "$stage/lib/modules/$kver/$(dirname "$rel")"
    cp "$path" "$stage/lib/modules/$kver/$rel"
  done < <(modprobe --show-depends -d "$kdir/root" -S "$kver" "$m" | grep '^insmod ')
done
cp "$kdir/v4l2loopback/v4l2loopback.ko" "$stage/lib/modules/$kver/extra/"
cp "$mods"/modules.builtin* "$mods"/modules.order "$stage/lib/modules/$kver/" 2>/dev/null || true
depmod -b "$stage" "$kver" || die "depmod failed for the guest modules"

copy_with_libs() {  # source, destination: the file and the libraries the loader pulls in
  local f=$1 dest=$2
  [ -e "$f" ] || die "missing file for the guest: $f"
  mkdir -p "$stage$(dirname "$dest")"
  cp -L "$f" "$stage$dest"
  { ldd "$f" 2>/dev/null || true; } | grep -oE '/[^ ]+' | while read -r lib; do
    [ -e "$stage$lib" ] && continue
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
}
for pair in "$@"; do copy_with_libs "${pair%%=*}" "${pair#*=}"; done

cp "$here/guest-init.sh" "$stage/init"
cp "$here"/jobs/*.sh "$stage/jobs/"
chmod +x "$stage/init" "$stage"/jobs/*.sh
(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
