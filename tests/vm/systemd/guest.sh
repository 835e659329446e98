# The checks of the systemd guest, run by tessik-guest.service at every boot
# from the host's share (/mnt/tessik: this script, camhost_client, the
# packages in debs/). The guest's disk is an overlay that keeps its state
# across its boots: between phases the guest powers off and the host starts
# it again (tests/vm/run.sh); the phase reached is kept in
# /var/lib/tessik-guest.
#   1  install the packages with apt (offline), wait without a camera, the
#      exposure score, vivid arrives (no MJPEG: automatic -y, no restarts),
#      Disconnect and driver reload, -a 0.0.0.0 with passwords; then the next
#      boot with the package's modules-load entry masked
#   2  no videodev at boot: the camera arrives and is opened (after camhost
#      restarts with fresh device rules); the next boot with the entry back
#   3  videodev loaded at boot by the entry: the camera arrives and is opened
#      without a restart; the next boot with vivid loaded at boot
#   4  streaming after the boot with no user action, the journal of one
#      start on vivid and on the simulated camera, purge
# Results go to the serial line (standard output): TESSIK-CHECK per check,
# TESSIK-MEASURE for measured times and figures, TESSIK-TESTS and
# TESSIK-JOB-END at the end, and the status through the debug-exit port.
set -u
share=/mnt/tessik
state=/var/lib/tessik-guest
client=$share/camhost_client
conf=/etc/tessik/camhost.conf
entry=/etc/modules-load.d/tessik-camhost.conf  # masks the package's entry of this name
vivid_args="n_devs=1 node_types=0x1 num_inputs=1 input_types=0"
mkdir -p "$state" "$share/out"
phase=$(cat "$state/phase" 2>/dev/null || echo 1)
export SYSTEMD_PAGER="" SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive

now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
measure() { echo "TESSIK-MEASURE systemd: $*"; }
check() {  # name, command...: one result, kept across boots
  local name=$1; shift
  if "$@"; then
    echo "TESSIK-CHECK $name: ok"
    echo "ok $name" >>"$state/results"
  else
    echo "TESSIK-CHECK $name: FAILED"
    echo "FAILED $name" >>"$state/results"
    return 1
  fi
}
finish() {  # the summary of every boot's checks, then the status to the emulator
  local passed failed names rc code
  passed=$(grep -c '^ok ' "$state/results" 2>/dev/null)
  failed=$(grep -c '^FAILED ' "$state/results" 2>/dev/null)
  names=$(sed -n 's/^FAILED / /p' "$state/results" | tr -d '\n')
  echo "TESSIK-TESTS passed=$passed failed=$failed$names"
  rc=1 code=20
  if [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; then rc=0 code=10; fi
  journalctl -q -o short-monotonic -b -u camhost >"$share/out/camhost-journal-boot$phase.log" 2>&1
  echo "TESSIK-JOB-END systemd status=$rc"
  sync
  printf "\\$(printf %03o $code)" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  systemctl poweroff --force --force
}
next_boot() {  # the phase after the power cycle (the host starts the guest again)
  echo "$1" >"$state/phase"
  journalctl -q -o short-monotonic -b -u camhost >"$share/out/camhost-journal-boot$phase.log" 2>&1
  sync
  echo "guest: powering off for phase $1"
  systemctl poweroff
  exit 0
}

prop() { systemctl show -p "$1" --value camhost; }
restarts() { prop NRestarts; }
# camhost's own lines of its current start (systemd's are not counted), less
# the access log's lines, which come from the checks' requests.
start_lines() {
  journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" | grep -v '^camhost: access '
}
journal_of_boot() { journalctl -q -o cat -b -u camhost; }
wait_for() {  # seconds, command...: until the command succeeds, bounded
  local until_t
  until_t=$(awk -v t="$(now)" -v s="$1" 'BEGIN { print t + s }'); shift
  while ! "$@"; do
    awk -v t="$(now)" -v u="$until_t" 'BEGIN { exit !(t >= u) }' && return 1
    sleep 0.5
  done
}
waiting() { start_lines | grep -q 'waiting for the camera'; }
stream() {  # seconds, client options...: decodable frames of the shipped 640x480
  local within=$1; shift
  client_start=$(now)
  "$client" --frames 30 --size 640x480 --within "$within" "$@" | tee "$state/client.out"
  [ "${PIPESTATUS[0]}" -eq 0 ]
}
first_frame_since() {  # uptime: seconds from then to the last stream's first frame
  awk -v t0="$1" -v s="$client_start" -v f="$(sed -n 's/^first_frame_s=\([0-9.]*\).*/\1/p' "$state/client.out")" \
    'BEGIN { printf "%.1f", s - t0 + f }'
}
vivid_node() { [ -c /dev/video0 ]; }
load_vivid() { modprobe vivid $vivid_args && wait_for 30 vivid_node; }
score() {  # the overall exposure level of systemd-analyze security's output on standard input
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' | tail -n1
}
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a <= b) }'; }
show_camhost_lines() { journal_of_boot | grep -v '^camhost: access ' | tail -n "${1:-15}" | sed 's/^/    journal: /'; }

echo "TESSIK-JOB-BEGIN systemd phase $phase, $(now) s after boot"
systemctl is-system-running --wait >/dev/null 2>&1
boot_s=$(now)
{ systemd-analyze time; systemd-analyze critical-chain tessik-guest.service; systemd-analyze blame; } \
  >"$share/out/blame-boot$phase.log" 2>&1
measure "boot $phase: system up ${boot_s} s after the kernel started; slowest units: $(systemd-analyze blame | head -n 3 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')"

case "$phase" in
1)
  : >"$state/results"
  # The packages, from the share, with apt and no network.
  started=$(now)
  apt-get install -y -q "$share"/debs/tessik_*.deb "$share"/debs/tessik-camhost_*.deb >"$share/out/install.log" 2>&1
  rc=$?
  check install-offline [ "$rc" -eq 0 ]
  [ "$rc" -eq 0 ] || { tail -n 30 "$share/out/install.log"; finish; }
  measure "apt install: $(since "$started") s"
  check install-without-adduser-warning sh -c "! grep -i 'warning' $share/out/install.log"
  grep -i 'warning' "$share/out/install.log" | sed 's/^/    install: /'
  check videodev-loaded-by-postinst test -d /sys/module/videodev
  check camhost-in-video-group sh -c 'id camhost | grep -q "(video)"'

  # Enabled and started, it waits quietly without a camera.
  check waits-without-camera wait_for 60 waiting
  check active-while-waiting [ "$(prop ActiveState)" = active ]
  check state-directory sh -c '[ "$(stat -c %U /var/lib/tessik)" = camhost ]'
  measure "journal lines of one start waiting without a camera: $(start_lines | wc -l)"

  # The running unit's exposure beside the shipped file's.
  running=$(systemd-analyze security camhost 2>&1 | score)
  offline=$(systemd-analyze security --offline=true /lib/systemd/system/camhost.service 2>&1 | score)
  measure "exposure: running unit ${running:-?}, unit file offline ${offline:-?}"
  systemd-analyze security camhost 2>&1 | grep -E '^✗' | sed 's/^/    exposure: /' | head -n 12
  check exposure-running-at-most-2.0 at_most "$running" 2.0

  # vivid arrives: it offers no MJPEG, so the shipped configuration (MJPEG)
  # streams only after camhost's automatic -y, and with no restart.
  r0=$(restarts)
  started=$(now)
  load_vivid
  if check camera-after-install-streams stream 120; then
    measure "camera after install: first frame $(first_frame_since "$started") s after modprobe vivid; $(restarts) restarts"
  else
    measure "camera after install: no stream within 120 s; camhost restarted $(($(restarts) - r0)) times"
    show_camhost_lines
  fi
  check no-restart-without-mjpeg [ "$(restarts)" = "$r0" ]
  check automatic-yuv-said sh -c "journalctl -q -o cat -b -u camhost | grep -q 'software'"
  measure "journal lines of one start on vivid (camera arriving): $(start_lines | wc -l)"
  start_lines | grep -c 'UVCIOC_CTRL' | sed 's/^/    extension-unit lines: /'

  # Disconnect: camhost ends with the lost-camera line and the service starts
  # it again; it waits until the driver is reloaded, then streams.
  r0=$(restarts)
  started=$(now)
  v4l2-ctl -d /dev/video0 -c disconnect=1 >/dev/null 2>&1
  restarted() { [ "$(restarts)" -gt "$r0" ]; }
  check restart-after-disconnect wait_for 60 restarted
  measure "disconnect: restarted $(since "$started") s after the Disconnect"
  check lost-camera-said sh -c "journalctl -q -o cat -b -u camhost | grep -q 'lost its camera'"
  journal_of_boot | grep 'lost its camera' | tail -n1 | sed 's/^/    journal: /'
  if check streams-after-disconnect stream 60; then
    measure "disconnect: streaming again $(first_frame_since "$started") s after the Disconnect"
  else
    rmmod vivid
    started=$(now)
    load_vivid
    check streams-after-driver-reload-after-disconnect stream 90 &&
      measure "disconnect: streaming again $(first_frame_since "$started") s after the driver was loaded again"
  fi
  # The driver unloaded and loaded again while streaming.
  rmmod vivid
  started=$(now)
  load_vivid
  if check streams-after-driver-reload stream 90; then
    measure "driver reload: first frame $(first_frame_since "$started") s after modprobe vivid"
  else
    show_camhost_lines
  fi

  # Beyond loopback: passwords, and a Host header naming the guest's own
  # address (camhost lists the machine's addresses through netlink).
  ip link add tessik0 type dummy && ip addr add 192.0.2.10/24 dev tessik0 && ip link set tessik0 up
  cp "$conf" "$state/camhost.conf.shipped"
  printf 'viewer:%s\n' "$(printf 'guest secret\n' | camhost --hash-password)" >/etc/tessik/camhost-users
  chown root:camhost /etc/tessik/camhost-users && chmod 0640 /etc/tessik/camhost-users
  sed -i 's|^-a 127\.0\.0\.1$|-a 0.0.0.0 --auth-file /etc/tessik/camhost-users|' "$conf"
  systemctl restart camhost
  wide=(--address 192.0.2.10 --host 192.0.2.10:8080 --user "viewer:guest secret")
  check wildcard-own-address-streams stream 60 "${wide[@]}" || show_camhost_lines
  check wildcard-foreign-host-refused "$client" --address 192.0.2.10 --host 203.0.113.7:8080 \
    --user "viewer:guest secret" --path /inputs/0/snapshot.jpg --expect-status 421
  check wildcard-needs-password "$client" --address 192.0.2.10 --path /inputs/0/snapshot.jpg --expect-status 401
  cp "$state/camhost.conf.shipped" "$conf"
  rm -f /etc/tessik/camhost-users

  ln -sf /dev/null "$entry"
  next_boot 2
  ;;
2)
  # The entry masked: no video driver when the service starts.
  check no-videodev-at-boot test ! -d /sys/module/videodev
  check waits-without-videodev wait_for 60 waiting
  r0=$(restarts)
  started=$(now)
  load_vivid
  if check camera-without-videodev-at-boot-streams stream 120; then
    measure "camera without videodev at boot: first frame $(first_frame_since "$started") s after modprobe vivid; $(($(restarts) - r0)) restarts"
  else
    show_camhost_lines
  fi
  journal_of_boot | grep -iE 'not permitted|device rules' | head -n 2 | sed 's/^/    journal: /'
  rm -f "$entry"
  next_boot 3
  ;;
3)
  # The entry back: videodev is loaded at boot, before the service starts.
  check videodev-loaded-at-boot test -d /sys/module/videodev
  check waits-with-videodev wait_for 60 waiting
  r0=$(restarts)
  started=$(now)
  load_vivid
  if check camera-with-videodev-at-boot-streams stream 120; then
    measure "camera with videodev at boot: first frame $(first_frame_since "$started") s after modprobe vivid"
  fi
  check camera-with-videodev-at-boot-no-restart [ "$(restarts)" = "$r0" ]
  # A camera that is there at boot, as on a board.
  echo vivid >/etc/modules-load.d/vivid.conf
  echo "options vivid $vivid_args" >/etc/modprobe.d/vivid.conf
  next_boot 4
  ;;
4)
  if check streams-after-reboot stream 120; then
    measure "after switching on again: first frame $(first_frame_since 0) s after the kernel started, with no user action; $(restarts) restarts"
  else
    measure "after switching on again: no stream within 120 s; camhost restarted $(restarts) times since boot"
    show_camhost_lines
  fi
  measure "journal lines of one start on vivid (camera at boot): $(start_lines | wc -l)"
  start_lines | sed 's/^/    start: /'
  # The same on the simulated camera, for comparison.
  mkdir -p /run/systemd/system/camhost.service.d
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/camhost --config %s --simulate\n' "$conf" \
    >/run/systemd/system/camhost.service.d/simulate.conf
  systemctl daemon-reload && systemctl restart camhost
  check simulated-camera-streams stream 60
  measure "journal lines of one start on the simulated camera: $(start_lines | wc -l)"
  rm -rf /run/systemd/system/camhost.service.d && systemctl daemon-reload

  # Purge: the state directory and the configuration go, the user stays.
  apt-get purge -y -q tessik-camhost tessik >"$share/out/purge.log" 2>&1
  check purge [ $? -eq 0 ]
  check purge-removes-state test ! -e /var/lib/tessik
  check purge-removes-configuration test ! -e /etc/tessik/camhost.conf
  check purge-removes-modules-load-entry test ! -e /usr/lib/modules-load.d/tessik-camhost.conf
  check purge-removes-unit sh -c '! systemctl cat camhost >/dev/null 2>&1'
  check purge-keeps-user getent passwd camhost
  finish
  ;;
*)
  echo "guest: unknown phase $phase"
  finish
  ;;
esac
