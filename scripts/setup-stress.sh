#!/usr/bin/env bash
# The CPU load that scripts/stress-test.sh runs beside the tests (idempotent).
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

install_missing stress-ng
exit 0
