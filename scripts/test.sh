#!/usr/bin/env bash
# The whole test suite: setup, then each build configuration with its CTest run.
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh native     one stage: native | sanitize | thread | fuzz | armhf | arm64 | package | vm
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# Most tests spend their time waiting for frames or for camhost: four at once per core.
test_jobs=$((jobs * 4))
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native sanitize thread fuzz armhf arm64 package vm)

# The packages of the stages asked for; with none, every stage's.
bash scripts/setup.sh "$@"

# LeakSanitizer: what the plugin hands to the host for good is not a leak.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

build_and_test() {  # name, cmake options...
  local name=$1; shift
  local dir="$root/build/ci-$name"
  echo "=== $name: configure and build"
  local started=$SECONDS
  cmake -S "$root" -B "$dir" -DTESSIK_WERROR=ON -DTESSIK_DEBUG_INFO=-g1 "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests (built in $((SECONDS - started)) s)"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300
}

fuzz_targets=(fuzz_mjpeg_completion fuzz_raw_compression fuzz_grab fuzz_discovery fuzz_options)

fuzz_one() {  # target: a bounded run from its seed corpus in fuzz/corpus; 1 on a finding
  local dir="$root/build/ci-fuzz" target=$1
  mkdir -p "$dir/corpus/$target"
  # New inputs go to the build's corpus; the seeds stay as they are. The plugin's own
  # messages (stderr) are closed; libFuzzer and the sanitizers keep theirs.
  "$dir/fuzz/$target" -max_total_time="${TESSIK_FUZZ_SECONDS:-30}" -max_len=1048576 -malloc_limit_mb=8192 \
    -close_fd_mask=2 -artifact_prefix="$dir/$target-" "$dir/corpus/$target" "$root/fuzz/corpus/$target" \
    >"$dir/$target.log" 2>&1
}

run_fuzzers() {  # every target, as many at once as there are cores: each is single-threaded
  local dir="$root/build/ci-fuzz"
  echo "=== fuzz: configure and build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DTESSIK_WERROR=ON -DTESSIK_DEBUG_INFO=-g1 -DTESSIK_BUILD_FUZZ=ON \
    -DTESSIK_BUILD_TESTS=OFF -DTESSIK_BUILD_BENCH=OFF -DTESSIK_BUILD_CAMHOST=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${fuzz_targets[@]}"
  local -A pids=()
  local target running=0
  for target in "${fuzz_targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    fuzz_one "$target" &
    pids[$target]=$!
    running=$((running + 1))
  done
  local failed=0 rc
  for target in "${fuzz_targets[@]}"; do
    rc=0
    wait "${pids[$target]}" || rc=$?
    local log="$dir/$target.log"
    echo "=== fuzz: $target"
    if [ "$rc" -ne 0 ]; then
      tail -n 40 "$log"
      echo "fuzz: $target found a fault (log: $log)" >&2
      failed=1
      continue
    fi
    { grep -aE "^#[0-9]+[[:space:]].*cov: " "$log" | tail -n 1; grep -aE "^Done [0-9]+ runs" "$log"; } || true
  done
  return "$failed"
}

for stage in "${stages[@]}"; do
  stage_start=$SECONDS
  case "$stage" in
    native)   bash scripts/check-format.sh && build_and_test native ;;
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
