# The plugin on v4l2loopback as it loads by default: it grants two buffers.
. /jobs/common.sh
modprobe v4l2loopback devices=1 video_nr=10 || exit 1
export TESSIK_LOOPBACK_NODE=/dev/video10
export TESSIK_LOOPBACK_GRANT=2
run_each "${1:-Loopback/LoopbackMjpeg.*:LoopbackBuffers.*}"
