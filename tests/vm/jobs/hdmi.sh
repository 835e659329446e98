# camhost on vivid's one HDMI input (frame size from the timings: no crop, compose or
# scaling), its source switched by vivid's DV timings controls from the test.
. /jobs/common.sh
modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=3 ccs_cap_mode=0 || exit 1
[ -x /opt/tessik/camhost ] || { echo "camhost was not built"; exit 1; }
export TESSIK_VIVID_NODE=/dev/video0
run_each "${1:-HdmiOnVivid*}"
