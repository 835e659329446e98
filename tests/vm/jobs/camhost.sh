# The substitute host serving vivid over HTTP on the guest's loopback.
. /jobs/common.sh
modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0 || exit 1
[ -x /opt/tessik/camhost ] || { echo "camhost was not built"; exit 1; }
export TESSIK_VIVID_NODE=/dev/video0
run_each "${1:-Camhost*}"
