# The plugin on v4l2loopback, fed by a producer inside the test process.
. /jobs/common.sh
# Eight buffers: the plugin asks for four and is granted them.
modprobe v4l2loopback devices=1 video_nr=10 max_buffers=8 || exit 1
export TESSIK_LOOPBACK_NODE=/dev/video10
export TESSIK_LOOPBACK_GRANT=4
run_each "${1:-Loopback*:StandardTables*}"
