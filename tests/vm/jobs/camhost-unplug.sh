# camhost on vivid through a stable path, with the camera pulled out and the
# driver unloaded and loaded again by the test itself.
. /jobs/common.sh
export TESSIK_VIVID_MODARGS="n_devs=1 node_types=0x1 num_inputs=1 input_types=0"
modprobe vivid $TESSIK_VIVID_MODARGS || exit 1
[ -x /opt/tessik/camhost ] || { echo "camhost was not built"; exit 1; }
export TESSIK_VIVID_NODE=/dev/video0
run_each "${1:-CamhostUnplug*}"
