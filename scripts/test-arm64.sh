#!/usr/bin/env bash
# The arm64 stage: scripts/test-cross.sh for 64-bit ARM.
set -euo pipefail
exec "$(dirname "$0")/test-cross.sh" arm64 "$@"
