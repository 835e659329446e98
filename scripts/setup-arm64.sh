#!/usr/bin/env bash
# Packages for the 64-bit ARM build (idempotent): the cross compiler, the
# user-mode emulator that runs the arm64 tests, and the arm64 (multiarch)
# packages of every library the plugin, the simulated camera, camhost and the
# tests link.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/cross-setup.sh arm64 aarch64-linux-gnu
