# The plugin and camhost on uvcvideo: the USB camera of tests/vm/usbcam runs
# in the guest on 127.0.0.1:3240 and is attached through vhci-hcd; uvcvideo
# hands buffers with the error bit to the plugin (nodrop=1), flagged.
. /jobs/common.sh
modprobe vhci-hcd || exit 1
modprobe uvcvideo nodrop=1 || exit 1
mkdir -p /var && ln -sfn /run /var/run  # usbip records its ports in /var/run/vhci_hcd
/opt/tessik/usbcam 2>/tmp/usbcam.err &
export TESSIK_USBCAM_BUSID=1-1
# Attached once here, so that a failing attach shows in the log; the cases
# attach it again after their own unplugs.
tries=0
until usbip attach -r 127.0.0.1 -b "$TESSIK_USBCAM_BUSID"; do
  tries=$((tries + 1)); [ "$tries" -lt 50 ] || break; sleep 0.2
done
tries=0
until grep -qs "Tessik USB Camera" /sys/class/video4linux/*/name; do
  tries=$((tries + 1)); [ "$tries" -lt 300 ] || break; sleep 0.2
done
dmesg | grep -aiE "usb|uvc|vhci" | tail -n 20
for n in /sys/class/video4linux/*; do echo "$n: $(cat "$n/name")"; done
ls -l /dev/video* 2>&1
run_each "${1:-UsbCam*}"
rc=$?
[ "$rc" = 0 ] || { dmesg | tail -n 40; cat /tmp/usbcam.err; }
exit "$rc"
