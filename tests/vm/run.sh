#!/usr/bin/env bash
# Runs the plugin against real kernel drivers (vivid, v4l2loopback) inside a
# small emulated guest booted from Debian's kernel package.
#   tests/vm/run.sh [BUILD_DIR]     BUILD_DIR (or $TESSIK_BUILD_DIR) holds the
#                                   native build, default build/ci-native
# Downloads and builds are cached in $TESSIK_VM_CACHE (default
# ~/.cache/tessik-vm). $TESSIK_VM_JOBS limits the guests run at once,
# $TESSIK_VM_ONLY names the jobs to run (default all).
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
jobs=(
  "vivid-640x360 vivid Vivid/VividCapture.*/yuv_640x360 1"
  "vivid-1280x720 vivid Vivid/VividCapture.*/quality70_1280x720_nodynctrl 1"
  "vivid-faults vivid Vivid/VividInjection.*:VividSetup.* 1"
  "loopback loopback Loopback*:StandardTables.* 1"
  "loopback-default loopback-default Loopback/LoopbackMjpeg.*:LoopbackBuffers.* 1"
  "camhost camhost CamhostOnVivid* 2"
  "camhost-unplug camhost-unplug CamhostUnplug* 2"
  "camhost-stall camhost-stall CamhostStall* 2"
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

mkdir -p "$work"
step "checking the tools"
for tool in qemu-system-x86_64 busybox depmod modprobe cpio python3 apt-get dpkg-deb make gcc cmake timeout; do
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
files=("$plugin=/opt/tessik/input_tessik.so" "$work/guest/vm_guest_tests=/opt/tessik/vm_guest_tests")
camhost=$(find "$build" -name camhost -type f -perm -u+x 2>/dev/null | head -n1 || true)
if [ -n "$camhost" ]; then files+=("$camhost=/opt/tessik/camhost"); fi
"$here/make-initramfs.sh" "$kdir" "$kver" "$work/initramfs.cpio" "${files[@]}" || fail "cannot pack the initramfs"

boot() {  # job name, script, filter, CPUs: boots one guest, its log in $work/logs
  local name=$1 script=$2 filter=$3 cpus=$4 log="$work/logs/$1.log" start rc=0
  start=$(date +%s)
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
    if grep -aq ': Failure$' "$log"; then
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
