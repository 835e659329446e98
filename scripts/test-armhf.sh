#!/usr/bin/env bash
# The armhf stage: cross-builds the plugin, the simulated camera and the test
# suites for 32-bit ARM hard-float twice (the C library's 32-bit time, and
# 64-bit time and file offsets) and runs each suite under qemu-arm.
#   scripts/test-armhf.sh              both builds
#   scripts/test-armhf.sh time64       one of: default | time64
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(default time64)

bash scripts/setup-armhf.sh

# The substitute host and its browser and ffmpeg tests are native-only; the
# benchmarks measure the build machine, not an emulated one.
common=(
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
  -DTESSIK_WERROR=ON -DTESSIK_BUILD_BENCH=OFF -DTESSIK_BUILD_CAMHOST=OFF
)

failed=()
for variant in "${variants[@]}"; do
  case "$variant" in
    default) dir="$root/build/ci-armhf";        extra=() ;;
    time64)  dir="$root/build/ci-armhf-time64"; extra=(-DTESSIK_TIME64=ON) ;;
    *) echo "unknown armhf variant: $variant" >&2; exit 2 ;;
  esac
  started=$SECONDS
  echo "=== armhf $variant: configure and build"
  cmake -S "$root" -B "$dir" "${common[@]}" "${extra[@]}" >/dev/null
  # The 64-bit time flags seed the compiler flags on a build directory's first
  # configure only: refuse a directory whose cache lacks them.
  if [ "$variant" = time64 ] && ! grep -q '^CMAKE_CXX_FLAGS:.*-D_TIME_BITS=64' "$dir/CMakeCache.txt"; then
    echo "$dir was configured without 64-bit time; remove it and rerun" >&2
    exit 1
  fi
  cmake --build "$dir" -j "$jobs"
  built=$SECONDS
  echo "=== armhf $variant: tests under qemu-arm"
  # Both builds run their tests even when the first fails: a failure in only one says which time layout is at fault.
  result=passed
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -LE camhost || { result=FAILED; failed+=("$variant"); }
  echo "=== armhf $variant: tests $result; build $((built - started)) s, tests $((SECONDS - built)) s"
done
[ ${#failed[@]} -eq 0 ] || { echo "=== armhf: tests failed in: ${failed[*]}" >&2; exit 1; }
