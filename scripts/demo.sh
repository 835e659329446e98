#!/usr/bin/env bash
# Tries the plugin on the simulated camera: installs what is needed (Debian 12),
# builds the plugin, the simulated camera and camhost, and starts camhost. It
# prints the address to open in a browser; Ctrl-C stops it.
#   scripts/demo.sh                      one simulated camera on http://127.0.0.1:8080/
#   scripts/demo.sh -p 8081 -i "-r QVGA -f 15"    camhost options are passed on
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=build/demo
cmake -S . -B "$build" -DTESSIK_BUILD_TESTS=OFF -DTESSIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target camhost >/dev/null
exec "$build/camhost/camhost" --simulate "$@"
