#!/usr/bin/env bash
# A cross stage: builds the plugin, the simulated camera, camhost and the test
# suites with a Debian cross compiler and runs each suite under qemu-user.
# The armhf build with the C library's 32-bit time runs the suites but camhost's
# server suites; armhf with 64-bit time and arm64 run those that their type
# layouts can break.
#   scripts/test-cross.sh armhf [default|time64]...   32-bit ARM hard-float, twice:
#                                                     the C library's 32-bit time, and
#                                                     64-bit time and file offsets
#   scripts/test-cross.sh arm64                       64-bit ARM
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# Under emulation the tests spend their time computing: two at once per core (four
# starve a 720p frame switch past the plugin's 3 s wait for the device).
test_jobs=$((jobs * 2))
arch=${1:?which architecture: armhf or arm64}; shift
variants=("$@")

case "$arch" in
  armhf) [ ${#variants[@]} -gt 0 ] || variants=(default time64) ;;
  arm64) [ ${#variants[@]} -gt 0 ] || variants=(default) ;;
  *) echo "unknown architecture: $arch" >&2; exit 2 ;;
esac
bash "scripts/setup-$arch.sh"

# The benchmarks measure the build machine, not an emulated one; the tests
# that need Chromium or ffmpeg leave themselves out of cross builds.
common=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch.cmake" -DTESSIK_WERROR=ON -DTESSIK_DEBUG_INFO=-g1 -DTESSIK_BUILD_BENCH=OFF)

failed=()
for variant in "${variants[@]}"; do
  case "$arch/$variant" in
    # The 32-bit build with the C library's own time layout runs the suites but camhost's
    # server suites (HTTP behaviour, the same on every processor: the package stage runs
    # the ARM camhost); the other two check what their layout changes: 64-bit time in the
    # plugin, the host records and camhost's units; the 64-bit processor's host records
    # and JPEG conversions.
    armhf/default) dir="$root/build/ci-$arch";        extra=(-DTESSIK_CAMHOST_SERVER_SUITES=OFF) ;;
    armhf/time64)  dir="$root/build/ci-$arch-time64"
                   extra=(-DTESSIK_TIME64=ON "-DTESSIK_TEST_AREAS=abi;plugin;camhost" -DTESSIK_CAMHOST_SERVER_SUITES=OFF) ;;
    arm64/default) dir="$root/build/ci-$arch"
                   extra=("-DTESSIK_TEST_AREAS=abi;jpeg;plugin" -DTESSIK_BUILD_CAMHOST=OFF) ;;
    *) echo "unknown $arch variant: $variant" >&2; exit 2 ;;
  esac
  started=$SECONDS
  echo "=== $arch $variant: configure and build"
  cmake -S "$root" -B "$dir" "${common[@]}" "${extra[@]}" >/dev/null
  # The 64-bit time flags seed the compiler flags on a build directory's first
  # configure only: refuse a directory whose cache lacks them.
  if [ "$variant" = time64 ] && ! grep -q '^CMAKE_CXX_FLAGS:.*-D_TIME_BITS=64' "$dir/CMakeCache.txt"; then
    echo "$dir was configured without 64-bit time; remove it and rerun" >&2
    exit 1
  fi
  cmake --build "$dir" -j "$jobs"
  built=$SECONDS
  echo "=== $arch $variant: tests under emulation"
  # Every build runs its tests even when an earlier one failed: a failure in only one says which layout is at fault.
  result=passed
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 || { result=FAILED; failed+=("$variant"); }
  echo "=== $arch $variant: tests $result; build $((built - started)) s, tests $((SECONDS - built)) s"
done
[ ${#failed[@]} -eq 0 ] || { echo "=== $arch: tests failed in: ${failed[*]}" >&2; exit 1; }
