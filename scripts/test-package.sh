#!/usr/bin/env bash
# The package stage: builds the three architectures' Debian packages
# (scripts/package.sh all, lintian included), checks their file lists, runs
# the unpacked armhf and arm64 camhost under qemu with the unpacked plugin on
# the simulated camera, installs the amd64 packages with dpkg -i, runs the
# installed camhost, has systemd-analyze verify the service and rate its
# sandbox (at most 2.0 of 10), and purges the packages again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work="$root/build/package-check"
rm -rf "$work" && mkdir -p "$work"

fail() { echo "=== package: FAILED: $*" >&2; exit 1; }
step() { echo "=== package: $*"; }
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

started=$SECONDS
# These packages are checked, not shipped: line tables only (the last -g wins)
# build them about a quarter faster.
DEB_CFLAGS_APPEND=-g1 DEB_CXXFLAGS_APPEND=-g1 scripts/package.sh all
step "packages built in $((SECONDS - started)) s"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)

triplet() { case $1 in amd64) echo x86_64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; arm64) echo aarch64-linux-gnu ;; esac; }
deb() { echo "$root/build/package/$2/$1_${version}_$2.deb"; }

# Files where the README says they are.
for arch in amd64 armhf arm64; do
  t=$(triplet "$arch")
  expect=(
    "tessik ./usr/lib/$t/tessik/input_tessik.so"
    "tessik-dev ./usr/include/tessik/host_interface.h"
    "tessik-dev ./usr/lib/$t/pkgconfig/tessik.pc"
    "tessik-camhost ./usr/bin/camhost"
    "tessik-camhost ./usr/lib/$t/tessik/libsimcam.so"
    "tessik-camhost ./etc/tessik/camhost.conf"
    "tessik-camhost ./lib/systemd/system/camhost.service"
    "tessik-camhost ./usr/lib/modules-load.d/tessik-camhost.conf"
    "tessik-camhost ./usr/share/man/man1/camhost.1.gz"
  )
  for e in "${expect[@]}"; do
    read -r pkg path <<<"$e"
    dpkg-deb --contents "$(deb "$pkg" "$arch")" | awk '{print $6}' | grep -qx "$path" || fail "$pkg ($arch) lacks $path"
  done
done
step "file lists: every file where the README says"

# Starts camhost (the command given) on a free port of 127.0.0.1 and checks
# that a snapshot decodes and a control command takes effect, then stops it.
# Every wait is bounded generously (an emulated camhost on two loaded cores
# starts in seconds); only a fault reaches the bounds.
bound=120
running() {  # pid: the process runs (an ended child stays a zombie until waited for)
  local state
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
check_camhost() {  # label, command...
  local label=$1; shift
  local dir="$work/$label" port="" url
  mkdir -p "$dir"
  "$@" -p 0 -a 127.0.0.1 >"$dir/out" 2>"$dir/err" </dev/null &
  local pid=$!
  for _ in $(seq $((bound * 10))); do
    port=$(sed -n 's|.* at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$dir/out")
    [ -n "$port" ] && break
    running "$pid" || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$dir/err" >&2; kill "$pid" 2>/dev/null || true; fail "$label: camhost does not serve"; }
  url="http://127.0.0.1:$port"
  curl -sf --max-time "$bound" -o "$dir/snapshot.jpg" "$url/inputs/0/snapshot.jpg" || fail "$label: no snapshot"
  ffmpeg -nostdin -v error -xerror -err_detect explode -i "$dir/snapshot.jpg" -f null - 2>"$dir/ffmpeg.err" ||
    { cat "$dir/ffmpeg.err" >&2; fail "$label: the snapshot does not decode"; }
  curl -sf --max-time "$bound" -o "$dir/controls.json" "$url/inputs/0/controls" || fail "$label: no control list"
  # Brightness to a value inside its range other than the current one.
  local body
  body=$(python3 -c '
import json, sys
c = next(c for c in json.load(open(sys.argv[1]))["controls"] if c["name"] == "Brightness")
lo, hi, v = c["minimum"], c["maximum"], c["value"]
print(json.dumps({"control": c["id"], "group": 1, "value": lo if v != lo else hi}))' "$dir/controls.json") ||
    fail "$label: no Brightness control in the list"
  curl -sf --max-time "$bound" -H 'Content-Type: application/json' -d "$body" "$url/inputs/0/command" >"$dir/command.json" ||
    fail "$label: the command was not answered"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["result"] != 0)' "$dir/command.json" ||
    fail "$label: the command was refused: $(cat "$dir/command.json")"
  kill -TERM "$pid"
  local rc=0
  for _ in $(seq $((bound * 10))); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    cat "$dir/err" >&2
    fail "$label: camhost did not end within $bound s of SIGTERM"
  fi
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || { cat "$dir/err" >&2; fail "$label: camhost ended with status $rc after SIGTERM"; }
  step "$label: snapshot decodes, command $body done, clean stop"
}

# The unpacked ARM packages under the emulator; camhost takes the plugin and
# the simulated camera from next to itself.
for arch in armhf arm64; do
  tree="$work/unpacked-$arch"
  for pkg in tessik tessik-camhost; do dpkg-deb -x "$(deb "$pkg" "$arch")" "$tree"; done
  qemu=qemu-arm
  [ "$arch" = arm64 ] && qemu=qemu-aarch64
  check_camhost "$arch-unpacked" "$qemu" "$tree/usr/bin/camhost" --simulate
done

# The amd64 packages installed on this machine.
$SUDO dpkg -i "$(deb tessik amd64)" "$(deb tessik-dev amd64)" "$(deb tessik-camhost amd64)" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log" >&2; fail "dpkg -i of the amd64 packages"; }
trap '$SUDO dpkg --purge tessik-camhost tessik-dev tessik >"$work/dpkg-purge.log" 2>&1 || true' EXIT
! grep -i 'warning' "$work/dpkg-install.log" || fail "installing the packages warns"
id camhost | grep -q '(video)' || fail "the camhost user is not in the video group: $(id camhost)"
[ "$(pkg-config --variable=plugindir tessik)" = "/usr/lib/$(triplet amd64)/tessik" ] || fail "pkg-config tessik: wrong plugindir"
step "installed: $(dpkg-query -W -f '${Package} ${Version}, ' tessik tessik-dev tessik-camhost)user $(id camhost)"
# As the service runs it (its user, its configuration), on the simulated camera.
runner=()
[ "$(id -u)" -eq 0 ] && runner=(setpriv --reuid=camhost --regid=camhost --init-groups)
check_camhost installed "${runner[@]}" /usr/bin/camhost --config /etc/tessik/camhost.conf --simulate

systemd-analyze verify /lib/systemd/system/camhost.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify rejects camhost.service"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns about camhost.service"; }
step "systemd-analyze verify accepts camhost.service"
# The sandbox: systemd's exposure level, at most 2.0 (20 on its 0-100 scale).
systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/camhost.service >"$work/security.log" 2>&1 ||
  { cat "$work/security.log" >&2; fail "camhost.service's exposure level is above 2.0"; }
step "systemd-analyze security: $(sed -n 's/.*Overall exposure level for [^:]*: //p' "$work/security.log")"

# Purge: the state directory goes (here made by hand: no systemd runs the
# service on this machine), the camhost user stays.
$SUDO install -d -o camhost -g camhost /var/lib/tessik
$SUDO dpkg --purge tessik-camhost tessik-dev tessik >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge of the packages"; }
trap - EXIT
[ ! -e /var/lib/tessik ] || fail "purge leaves /var/lib/tessik"
[ ! -e /etc/tessik ] || fail "purge leaves /etc/tessik"
getent passwd camhost >/dev/null || fail "purge removed the camhost user"
step "purged: /var/lib/tessik and /etc/tessik removed, the camhost user kept"
step "all checks passed in $((SECONDS - started)) s"
