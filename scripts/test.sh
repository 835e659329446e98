#!/usr/bin/env bash
# The whole test suite: setup, then each build configuration with its CTest run.
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh native     one stage: native | sanitize | thread | fuzz | armhf | arm64 | package | vm
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native sanitize thread fuzz armhf arm64 package vm)

bash scripts/setup.sh

# LeakSanitizer: what the plugin hands to the host for good is not a leak.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

build_and_test() {  # name, cmake options...
  local name=$1; shift
  local dir="$root/build/ci-$name"
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -DTESSIK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_fuzzers() {  # each libFuzzer target for a bounded time, from an empty corpus
  local dir="$root/build/ci-fuzz"
  echo "=== fuzz: configure and build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DTESSIK_WERROR=ON -DTESSIK_BUILD_FUZZ=ON \
    -DTESSIK_BUILD_TESTS=OFF -DTESSIK_BUILD_BENCH=OFF -DTESSIK_BUILD_CAMHOST=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_mjpeg_completion fuzz_raw_compression
  for target in fuzz_mjpeg_completion fuzz_raw_compression; do
    echo "=== fuzz: $target"
    mkdir -p "$dir/corpus/$target"
    "$dir/fuzz/$target" -max_total_time="${TESSIK_FUZZ_SECONDS:-30}" "$dir/corpus/$target" 2>&1 | tail -n 1
  done
}

for stage in "${stages[@]}"; do
  stage_start=$SECONDS
  case "$stage" in
    native)   build_and_test native ;;
    sanitize) build_and_test sanitize -DTESSIK_SANITIZE=address,undefined -DTESSIK_BUILD_BENCH=OFF ;;
    thread)   build_and_test thread -DTESSIK_SANITIZE=thread -DTESSIK_BUILD_BENCH=OFF ;;
    fuzz)     run_fuzzers ;;
    armhf)    scripts/test-armhf.sh ;;
    arm64)    scripts/test-arm64.sh ;;
    package)  scripts/test-package.sh ;;
    vm)       [ -x tests/vm/run.sh ] && tests/vm/run.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
  echo "=== $stage: stage done in $((SECONDS - stage_start)) s"
done
echo "=== all stages passed: ${stages[*]}"
