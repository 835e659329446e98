#!/usr/bin/env bash
# Tries the plugin on the simulated camera: installs the packages the build
# needs (Debian 12; only those: no cross compilers, emulators or test tools),
# builds the plugin, the simulated camera and camhost, and starts camhost. It
# prints the address to open in a browser; Ctrl-C stops it.
#   scripts/demo.sh                      one simulated camera on http://127.0.0.1:8080/
#   scripts/demo.sh -p 8081 -i "-r QVGA -f 15"    camhost options are passed on
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/demo
mkdir -p "$build"
log="$build/demo.log"
: >"$log"
fail() { echo "demo: $1 failed; the last lines of $log:" >&2; tail -n 20 "$log" >&2; exit 1; }

echo "demo: installing the build packages (apt's output: $log)"
bash scripts/setup-build.sh >>"$log" 2>&1 || fail "installing the packages"
echo "demo: configuring in $build"
cmake -S . -B "$build" -DTESSIK_BUILD_TESTS=OFF -DTESSIK_BUILD_BENCH=OFF >>"$log" 2>&1 || fail "configuring"
echo "demo: building the plugin, the simulated camera and camhost"
cmake --build "$build" -j "$(nproc)" --target camhost >>"$log" 2>&1 || fail "building"
echo "demo: starting camhost on the simulated camera"
exec "$build/camhost/camhost" --simulate "$@"
