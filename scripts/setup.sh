#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (idempotent).
#   scripts/setup.sh             every stage's packages (what CI runs)
#   scripts/setup.sh STAGE...    only what those stages of scripts/test.sh need: native | sanitize | thread |
#                                fuzz | armhf | arm64 | package | vm, or stress for scripts/stress-test.sh
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
cd "$(dirname "$0")/.."

# Every stage builds, and tests with GoogleTest: the build's packages (setup-build.sh) and these.
packages=(
  git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  binutils clang libclang-rt-14-dev clang-format-14
)

# The further scripts/setup-NAME.sh each stage needs beyond those. The package
# stage's own script installs the ARM architectures' packages it builds for.
extras_of() {  # stage
  case "$1" in
    native | sanitize | thread) echo camhost ;;  # camhost's suites, with its real clients
    fuzz) ;;
    armhf | arm64 | package | vm | stress) echo "$1" ;;
    *) echo "setup: unknown stage: $1 (native sanitize thread fuzz armhf arm64 package vm stress)" >&2; return 2 ;;
  esac
}

extras=(build)
if [ $# -eq 0 ]; then
  for script in scripts/setup-*.sh; do
    name=${script#scripts/setup-}
    [ "$name" = build.sh ] || extras+=("${name%.sh}")
  done
else
  for stage in "$@"; do
    wanted=$(extras_of "$stage") || exit 2
    for name in $wanted; do
      [[ " ${extras[*]} " == *" $name "* ]] || extras+=("$name")
    done
  done
fi

install_missing "${packages[@]}"
for name in "${extras[@]}"; do
  bash "scripts/setup-$name.sh"
done
exit 0
