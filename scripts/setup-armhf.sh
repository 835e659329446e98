#!/usr/bin/env bash
# Packages for the 32-bit ARM hard-float build (idempotent): the cross
# compiler, the user-mode emulator that runs the armhf tests, and the armhf
# (multiarch) packages of every library the plugin, the simulated camera,
# camhost and the tests link.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/cross-setup.sh armhf arm-linux-gnueabihf
