#!/usr/bin/env bash
# The armhf stage: scripts/test-cross.sh for 32-bit ARM hard-float, both time
# layouts (or the one named: default | time64).
set -euo pipefail
exec "$(dirname "$0")/test-cross.sh" armhf "$@"
