#!/usr/bin/env bash
# Runs the plugin against real kernel drivers (vivid, v4l2loopback) inside a
# small emulated guest booted from Debian's kernel package, and the Debian
# packages as a board runs them in a guest with systemd.
#   tests/vm/run.sh [BUILD_DIR]     BUILD_DIR (or $TESSIK_BUILD_DIR) holds the
#                                   native build, default build/ci-native
# Downloads and builds are cached in $TESSIK_VM_CACHE (default
# ~/.cache/tessik-vm). $TESSIK_VM_JOBS limits the guests run at once,
# $TESSIK_VM_ONLY names the jobs to run (default all). The systemd job
# installs build/package/amd64/*.deb (scripts/package.sh amd64 makes them
# when they are missing) and boots with KVM when /dev/kvm can be used, else
# emulated ($TESSIK_VM_ACCEL=tcg forces the emulation).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${TESSIK_BUILD_DIR:-build/ci-native}}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cache=${TESSIK_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessik-vm}
work="$root/build/vm"
parallel=${TESSIK_VM_JOBS:-$(nproc)}
guest_timeout=${TESSIK_VM_TIMEOUT:-480}

fail() { echo "vm: FAILED: $*" >&2; exit 1; }
step() { echo "=== vm: $*"; }

# Jobs: name, guest script, test filter, virtual CPUs. The camhost jobs get
# two: camhost's server, the plugin's capture thread and the client run at once.
# The systemd job boots its own disk (tests/vm/systemd) and has no filter;
# it takes longest, so it starts first and the others run beside it.
jobs=(
  "camhost-systemd systemd - 2"
  "vivid-640x360 vivid Vivid/VividCapture.*/yuv_640x360 1"
  "vivid-1280x720 vivid Vivid/VividCapture.*/quality70_1280x720_nodynctrl 1"
  "vivid-faults vivid Vivid/VividInjection.*:VividSetup.* 1"
  "loopback loopback Loopback*:StandardTables.* 1"
  "loopback-default loopback-default Loopback/LoopbackMjpeg.*:LoopbackBuffers.* 1"
  "camhost camhost CamhostOnVivid* 2"
  "camhost-unplug camhost-unplug CamhostUnplug* 2"
  "camhost-stall camhost-stall CamhostStall* 2"
  "usbcam usbcam UsbCam* 2"
)

# TESSIK_VM_ONLY="name ...": only these jobs.
if [ -n "${TESSIK_VM_ONLY:-}" ]; then
  chosen=()
  for j in "${jobs[@]}"; do
    for want in $TESSIK_VM_ONLY; do [ "${j%% *}" = "$want" ] && chosen+=("$j"); done
  done
  [ ${#chosen[@]} -gt 0 ] || fail "no job named $TESSIK_VM_ONLY"
  jobs=("${chosen[@]}")
fi

systemd_job=""
for j in "${jobs[@]}"; do
  read -r _ script _ _ <<<"$j"
  [ "$script" = systemd ] && systemd_job=1
done

mkdir -p "$work"
step "checking the tools"
tools=(qemu-system-x86_64 busybox usbip depmod modprobe cpio python3 apt-get dpkg-deb make gcc cmake timeout)
[ -z "$systemd_job" ] || tools+=(mmdebstrap mkfs.ext4 qemu-img)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup-vm.sh"
done
qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg || fail "qemu-system-x86_64 cannot emulate (no tcg accelerator)"

step "building the plugin in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DTESSIK_WERROR=ON -DTESSIK_BUILD_TESTS=OFF -DTESSIK_BUILD_BENCH=OFF >/dev/null || fail "cannot configure $build"
fi
targets=(--target input_tessik)
if [ -f "$root/camhost/CMakeLists.txt" ]; then targets+=(--target camhost); fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >"$work/plugin-build.log" 2>&1 ||
  { tail -n 30 "$work/plugin-build.log" >&2; fail "cannot build the plugin"; }
plugin=$(find "$build" -name input_tessik.so -type f | head -n1)
[ -n "$plugin" ] || fail "no input_tessik.so in $build"

step "building the guest programs"
mkdir -p "$work"
cmake -S "$here/guest" -B "$work/guest" -DTESSIK_WERROR=ON >"$work/guest-configure.log" 2>&1 ||
  { tail -n 30 "$work/guest-configure.log" >&2; fail "cannot configure the guest programs"; }
cmake --build "$work/guest" -j "$(nproc)" >"$work/guest-build.log" 2>&1 ||
  { tail -n 30 "$work/guest-build.log" >&2; fail "cannot build the guest programs"; }

step "preparing the kernel, its modules and v4l2loopback (cache: $cache)"
kver=$("$here/prepare-kernel.sh" "$cache") || fail "cannot prepare the guest kernel"
kdir="$cache/$kver"

step "packing the initramfs"
files=("$plugin=/opt/tessik/input_tessik.so" "$work/guest/vm_guest_tests=/opt/tessik/vm_guest_tests"
  "$work/guest/usbcam=/opt/tessik/usbcam" "$(command -v usbip)=/usr/sbin/usbip")
camhost=$(find "$build" -name camhost -type f -perm -u+x 2>/dev/null | head -n1 || true)
if [ -n "$camhost" ]; then files+=("$camhost=/opt/tessik/camhost"); fi
"$here/make-initramfs.sh" "$kdir" "$kver" "$work/initramfs.cpio" "${files[@]}" || fail "cannot pack the initramfs"

# Some hosts offer /dev/kvm but fail on it: a short boot of the job
# initramfs (no job: it ends at once, status 41) tells.
kvm_works() {
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 1
  local err="$work/kvm-probe.log" pid rc=0
  qemu-system-x86_64 -accel kvm -smp 1 -m 256 -net none -no-reboot -display none -monitor none -serial null \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$kdir/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 tessik.job=none" >"$err" 2>&1 &
  pid=$!
  for _ in $(seq 50); do  # 10 s at most (a working KVM takes one or two); a failing one stops the guest
    kill -0 "$pid" 2>/dev/null || break
    grep -q 'internal error\|failed to initialize' "$err" && break
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  [ "$rc" = 41 ]
}

if [ -n "$systemd_job" ]; then
  debs="$root/build/package/amd64"
  # The package stage's packages, unless a source they are built from is newer.
  newest=$(ls -t "$debs"/tessik-camhost_*_amd64.deb 2>/dev/null | head -n1 || true)
  if [ -z "$newest" ] || [ ! -e "${newest/tessik-camhost_/tessik_}" ] ||
    [ -n "$(cd "$root" && find CMakeLists.txt cmake plugin simcam camhost debian -newer "$newest" -type f -print -quit)" ]; then
    step "building the amd64 packages (scripts/package.sh amd64)"
    "$root/scripts/package.sh" amd64 >"$work/package.log" 2>&1 ||
      { tail -n 30 "$work/package.log" >&2; fail "cannot build the packages"; }
  fi
  packages=("$debs"/tessik_*_amd64.deb "$debs"/tessik-camhost_*_amd64.deb)
  step "the systemd guest's disk (cache: $cache), for $(basename -a "${packages[@]}" | tr '\n' ' ')"
  # The packages' dependencies go into the disk: the guest has no network.
  mapfile -t depends < <(for d in "${packages[@]}"; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^tessik' | grep . | sort -u)
  rootfs=$("$here/make-rootfs.sh" "$cache" "$kdir" "$kver" "${depends[@]}") || fail "cannot make the systemd guest's disk"
  share="$work/systemd-share"
  rm -rf "$share" && mkdir -p "$share/debs"
  cp "${packages[@]}" "$share/debs/"
  cp "$here/systemd/guest.sh" "$work/guest/camhost_client" "$share/"
  accel=tcg
  if [ "${TESSIK_VM_ACCEL:-}" != tcg ] && kvm_works; then accel=kvm; fi
  step "the systemd guest boots with $accel"
fi

# The systemd guest: its disk is an overlay of the cached one, so that its
# boots keep their state; the checks come from the share and report on the
# serial line. Between its phases the guest powers off (having said so on
# the serial line) and is started again on the same disk, as a board is
# switched off and on; it ends through the debug-exit port. Three times the time
# of a job in all.
boot_systemd() {  # job name, CPUs, log
  local name=$1 cpus=$2 log=$3 disk="$work/logs/$1.qcow2" cpu=() boots=0 rc=0 left
  local until_s=$(( $(date +%s) + 3 * guest_timeout ))
  qemu-img create -q -f qcow2 -b "$rootfs/rootfs.qcow2" -F qcow2 "$disk" || return 1
  [ "$accel" = kvm ] && cpu=(-cpu host)
  echo "accelerator: $accel" >"$work/logs/$name.qemu"
  : >"$log"
  while :; do
    boots=$((boots + 1)) rc=0
    left=$(( until_s - $(date +%s) ))
    [ "$left" -gt 0 ] || return 124
    timeout "$left" qemu-system-x86_64 -accel "$accel" "${cpu[@]}" -smp "$cpus" -m 1024 -nic none -no-reboot \
      -display none -monitor none -chardev "file,id=serial,path=$log,append=on" -serial chardev:serial \
      -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
      -kernel "$kdir/vmlinux" -initrd "$rootfs/boot.cpio" \
      -drive "file=$disk,if=virtio,format=qcow2" \
      -virtfs "local,path=$share,mount_tag=tessik,security_model=none" \
      -append "console=ttyS0 root=/dev/vda rw quiet loglevel=3 systemd.show_status=false panic=-1" \
      >>"$work/logs/$name.qemu" 2>&1 || rc=$?
    # Powered off on purpose (not a panic): the next boot, at most six.
    [ "$rc" = 0 ] && [ "$boots" -lt 6 ] && [ "$(grep -ac '^guest: powering off for phase' "$log")" = "$boots" ] || break
  done
  return "$rc"
}

boot() {  # job name, script, filter, CPUs: boots one guest, its log in $work/logs
  local name=$1 script=$2 filter=$3 cpus=$4 log="$work/logs/$1.log" start rc=0
  start=$(date +%s)
  if [ "$script" = systemd ]; then
    boot_systemd "$name" "$cpus" "$log" || rc=$?
    rm -f "$work/logs/$name.qcow2"
    echo "$rc $(( $(date +%s) - start ))" >"$work/logs/$name.rc"
    return
  fi
  timeout "$guest_timeout" qemu-system-x86_64 -accel tcg -smp "$cpus" -m 1024 -net none -no-reboot \
    -display none -monitor none -serial "file:$log" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$kdir/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 tessik.job=$script tessik.filter=$filter" \
    >"$work/logs/$name.qemu" 2>&1 || rc=$?
  echo "$rc $(( $(date +%s) - start ))" >"$work/logs/$name.rc"
}

step "running ${#jobs[@]} guest jobs, $parallel at a time"
rm -rf "$work/logs" && mkdir -p "$work/logs"
running=0
for j in "${jobs[@]}"; do
  read -r name script filter cpus <<<"$j"
  boot "$name" "$script" "$filter" "$cpus" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

passed=0 failed=0
for j in "${jobs[@]}"; do
  read -r name _ _ _ <<<"$j"
  log="$work/logs/$name.log"
  read -r rc secs <"$work/logs/$name.rc"
  summary=$(grep -a '^TESSIK-TESTS ' "$log" 2>/dev/null | tail -n1 | cut -d' ' -f2- || true)
  # The guest writes 10 to the debug-exit port after a passing job: status 21.
  if [ "$rc" = 21 ] && grep -aq "^TESSIK-JOB-END .* status=0" "$log"; then
    echo "vm job $name: passed in ${secs}s ($summary)"
    grep -a '^TESSIK-MEASURE ' "$log" | cut -d' ' -f2- | sed 's/^/    /' || true
    passed=$((passed + 1))
  else
    why="status $rc"
    [ "$rc" = 124 ] && why="no result within ${guest_timeout}s"
    echo "vm job $name: FAILED in ${secs}s, $why ($summary); log: $log"
    if grep -aq '^TESSIK-CHECK .*: FAILED$' "$log"; then
      grep -a -A8 '^TESSIK-CHECK .*: FAILED$' "$log" | grep -a -v '^TESSIK-CHECK .*: ok$' | head -n 60 | sed 's/^/    /' || true
    elif grep -aq ': Failure$' "$log"; then
      grep -a -A8 -E ': Failure$' "$log" | grep -av 'GetParam() = ' | head -n 60 | sed 's/^/    /' || true
    else  # no assertion failed: the process or the guest ended early
      grep -av -E 'UVCIOC_CTRL|(mapping|Adding) control for' "$log" | tail -n 20 | sed 's/^/    /' || true
    fi
    if [ -s "$work/logs/$name.qemu" ]; then head -n 5 "$work/logs/$name.qemu" | sed 's/^/    qemu: /'; fi
    failed=$((failed + 1))
  fi
done
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
