#!/usr/bin/env bash
# Runs the test suite the way a busy machine would: pinned to a few cores
# while a CPU load of the same size runs on them. For developers hunting tests
# that depend on the machine's speed; not part of CI.
#
#   scripts/stress-test.sh [options] [STAGE...]
#
# STAGEs (native sanitize thread fuzz armhf arm64 package vm) run through
# scripts/test.sh pinned to the cores. With -n, chosen tests of an existing
# build then run N times each under the same load, and the runs each test
# failed in are listed.
#
#   -c CPUS    cores to pin to and to load, as taskset takes them (default 0,1)
#   -p PERCENT load of each stress-ng worker, one worker per core (default 100; 0: no load)
#   -n N       run the chosen tests N times each
#   -B DIR     build directory whose tests are repeated (default build/ci-native)
#   -R REGEX   repeat the tests whose names match (ctest -R)
#   -L LABEL   repeat the tests with this label (ctest -L)
#   -E REGEX   leave out the tests whose names match (ctest -E)
#   -x LABEL   leave out the tests with this label (ctest -LE)
#   -j JOBS    tests at once in a repeat round (default: the number of cores)
#   -u         one `ctest --repeat until-fail:N` instead of N rounds: faster, but
#              each test stops at its first failure (one failed run per test at most)
#
# Examples:
#   scripts/stress-test.sh native armhf                  # two stages on cores 0,1, loaded
#   scripts/stress-test.sh -c 4,5 -n 20 -L camhost       # camhost's tests 20 times, loaded
#   scripts/stress-test.sh -n 20 -x 'unit|jpeg'          # all but the unit and JPEG tests
#   scripts/stress-test.sh -n 20 -u -B build/ci-thread -R 'Stalled|Stress'
# Logs: build/stress/ (each round's CTest output, the load's output).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cpus=0,1 percent=100 repeats=0 build=build/ci-native jobs="" until_fail=0
select=()
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d;s/^# \{0,1\}//'; exit "${1:-0}"; }
while getopts "c:p:n:B:R:L:E:x:j:uh" opt; do
  case "$opt" in
    c) cpus=$OPTARG ;;
    p) percent=$OPTARG ;;
    n) repeats=$OPTARG ;;
    B) build=$OPTARG ;;
    R) select+=(-R "$OPTARG") ;;
    L) select+=(-L "$OPTARG") ;;
    E) select+=(-E "$OPTARG") ;;
    x) select+=(-LE "$OPTARG") ;;
    j) jobs=$OPTARG ;;
    u) until_fail=1 ;;
    h) usage ;;
    *) usage 2 >&2 ;;
  esac
done
shift $((OPTIND - 1))
stages=("$@")
[ ${#stages[@]} -gt 0 ] || [ "$repeats" -gt 0 ] || { echo "stress-test: name stages or -n N" >&2; usage 2 >&2; }

# Cores in the list (0,1 or 2-5,7).
count_cpus() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
ncpus=$(count_cpus "$cpus")
[ -n "$jobs" ] || jobs=$ncpus
logs="$root/build/stress"
mkdir -p "$logs"

command -v stress-ng >/dev/null || { echo "stress-test: stress-ng is missing: run scripts/setup.sh stress" >&2; exit 2; }
load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=""
  fi
}
trap stop_load EXIT
if [ "$percent" -gt 0 ]; then
  # One CPU worker per core, each bound to the cores under test; ended with this script.
  stress-ng --cpu "$ncpus" --cpu-load "$percent" --taskset "$cpus" --timeout 0 >"$logs/load.log" 2>&1 &
  load_pid=$!
  echo "=== stress-test: load of $ncpus worker(s) at $percent % on cores $cpus (stress-ng, pid $load_pid)"
else
  echo "=== stress-test: no load on cores $cpus"
fi

# LeakSanitizer as scripts/test.sh sets it, for repeats of the sanitizer build.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
if [ ${#stages[@]} -gt 0 ]; then
  start=$SECONDS
  # scripts/test.sh sizes its builds and CTest runs by nproc, which counts the pinned cores.
  taskset -c "$cpus" scripts/test.sh "${stages[@]}" 2>&1 | tee "$logs/stages-${stages[*]// /-}.log" || status=1
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  echo "=== stress-test: stages ${stages[*]} on cores $cpus: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
fi

if [ "$repeats" -gt 0 ]; then
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  [ -f "$build/CTestTestfile.cmake" ] || { echo "stress-test: no tests in $build: build it first (scripts/test.sh STAGE)" >&2; exit 2; }
  tag="$(basename "$build")-c${cpus//[,-]/_}"  # runs on other cores keep their own logs
  ctest_run=(taskset -c "$cpus" ctest --test-dir "$build" "${select[@]}" -j "$jobs" --timeout 300 --output-on-failure)
  rm -f "$logs/$tag"-*.log
  chosen=$(ctest --test-dir "$build" "${select[@]}" -N | grep -c "Test *#" || true)
  [ "$chosen" -gt 0 ] || { echo "stress-test: no test of $build matches ${select[*]}" >&2; exit 2; }
  declare -A failed_in=()
  # The names CTest lists after "The following tests FAILED:" ("  12 - Suite.Case (Failed)").
  failed_tests() { awk '/^The following tests FAILED:/ { on = 1; next }
                        on && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \([^()]*\)$/, ""); print }' "$1"; }
  start=$SECONDS
  if [ "$until_fail" -eq 1 ]; then
    echo "=== stress-test: $chosen test(s) of $tag, each until it fails, at most $repeats times"
    log="$logs/$tag-until-fail.log"
    "${ctest_run[@]}" --repeat "until-fail:$repeats" >"$log" 2>&1 || true
    # CTest prints a line per run of a test, and stops a test at its failure: the failed run is its last line.
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      failed_in[$name]=$(awk -v name="$name" '{ sub(/^.*Test +#[0-9]+: /, "") } $1 == name { n++ } END { print n }' \
        <(grep -E 'Test +#[0-9]+: ' "$log"))
    done <<<"$(failed_tests "$log")"
  else
    echo "=== stress-test: $chosen test(s) of $tag, $repeats round(s)"
    for run in $(seq 1 "$repeats"); do
      log="$logs/$tag-run-$run.log"
      "${ctest_run[@]}" >"$log" 2>&1 || true
      failed=$(failed_tests "$log")
      echo "--- round $run: $( [ -z "$failed" ] && echo "no failure" || echo "$(wc -l <<<"$failed") failed")$(grep -m1 -o 'Total Test time (real) = .*' "$log" | sed 's/Total Test time (real) = */ in /')"
      while IFS= read -r name; do
        [ -n "$name" ] && failed_in[$name]="${failed_in[$name]:-}${failed_in[$name]:+ }$run"
      done <<<"$failed"
    done
  fi
  echo "=== stress-test: repeats of $tag on cores $cpus in $((SECONDS - start)) s"
  if [ ${#failed_in[@]} -eq 0 ]; then
    echo "no test failed in any run (logs: $logs/$tag-*.log)"
  else
    status=1
    echo "tests that failed, and the runs they failed in (logs: $logs/$tag-*.log):"
    printf '%s\n' "${!failed_in[@]}" | sort | while IFS= read -r name; do echo "  $name: ${failed_in[$name]}"; done
  fi
fi
exit "$status"
