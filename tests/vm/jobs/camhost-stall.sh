# camhost on v4l2loopback whose producer, in the test process, freezes
# mid-stream and goes on again.
. /jobs/common.sh
modprobe v4l2loopback devices=1 video_nr=10 max_buffers=8 || exit 1
[ -x /opt/tessik/camhost ] || { echo "camhost was not built"; exit 1; }
export TESSIK_LOOPBACK_NODE=/dev/video10
run_each "${1:-CamhostStall*}"
