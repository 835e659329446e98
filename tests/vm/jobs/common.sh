# Shared by the guest jobs: runs each test of a filter in a process of its
# own (the plugin keeps process-wide state) and prints one summary line.
TESTS=/opt/tessik/vm_guest_tests

run_each() {  # gtest filter
  passed=0 failed=0 names=""
  for t in $("$TESTS" --gtest_list_tests --gtest_filter="$1" | awk '
      /^[^ ]/ { suite = $1; next }
      /^  /   { print suite $1 }'); do
    if "$TESTS" --gtest_filter="$t" --gtest_color=no; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1)); names="$names $t"
    fi
  done
  echo "TESSIK-TESTS passed=$passed failed=$failed$names"
  [ "$passed" -gt 0 ] && [ "$failed" -eq 0 ]
}
