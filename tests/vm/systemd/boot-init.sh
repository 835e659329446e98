#!/bin/busybox sh
# The systemd guest's initramfs: loads the virtio disk and ext4 modules (the
# list in /modules, in dependency order), mounts the disk and hands over to
# its systemd.
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
# A module for a processor feature the machine lacks (crc32c-intel under
# emulation) does not load: its generic alternative is in the list too.
for m in $(/bin/busybox cat /modules); do
  /bin/busybox insmod "/lib/modules/$m" 2>/dev/null
done
# The disk's node appears once virtio_blk has probed it.
n=0
while [ ! -b /dev/vda ] && [ "$n" -lt 100 ]; do /bin/busybox sleep 0.1; n=$((n + 1)); done
if ! /bin/busybox mount -t ext4 -o rw /dev/vda /newroot; then
  # A failed job for the emulator (debug-exit port), instead of a hang.
  echo "boot: cannot mount /dev/vda"
  printf '\024' | /bin/busybox dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  /bin/busybox poweroff -f
fi
/bin/busybox umount /proc /sys
/bin/busybox mount --move /dev /newroot/dev
exec /bin/busybox switch_root /newroot /sbin/init
