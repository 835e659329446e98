# Loads both drivers and lists their nodes: proves the guest itself works.
modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0 || exit 1
modprobe v4l2loopback devices=1 video_nr=10 || exit 1
ls -l /dev/video*
[ -c /dev/video0 ] && [ -c /dev/video10 ]
