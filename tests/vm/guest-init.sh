#!/bin/busybox sh
# Guest init: mounts the kernel file systems, runs the job named on the
# kernel command line (tessik.job=NAME) and hands its status to the emulator
# through the debug-exit port before powering off.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up

job=$(sed -n 's/.*tessik\.job=\([^ ]*\).*/\1/p' /proc/cmdline)
echo "TESSIK-JOB-BEGIN $job"
if [ -n "$job" ] && [ -f "/jobs/$job.sh" ]; then
  cd /tmp && sh "/jobs/$job.sh" $(sed -n "s/.*tessik\.filter=\([^ ]*\).*/\1/p" /proc/cmdline)
  rc=$?
else
  echo "no such job: '$job'"
  rc=99
fi
echo "TESSIK-JOB-END $job status=$rc"
# isa-debug-exit: the emulator exits with (byte << 1) | 1.
if [ "$rc" -eq 0 ]; then code=10; else code=20; fi
printf "\\$(printf %03o $code)" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
poweroff -f
