#!/usr/bin/env bash
# Packages for camhost and its tests: the HTTP, TLS, password-hash, JSON and TurboJPEG
# libraries; ffmpeg, curl and Chromium as real clients, nginx as the reverse
# proxy in front of camhost (the test runs its own, on a free port), openssl
# and certtool (gnutls-bin) for the test certificates, Node for the browser
# test, Prometheus's parser for the metrics test (idempotent).
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
cd "$(dirname "$0")/.."

packages=(libmicrohttpd-dev libgnutls28-dev libcrypt-dev nlohmann-json3-dev libturbojpeg0-dev ffmpeg curl openssl gnutls-bin chromium
          nginx-light python3-prometheus-client)
# Node may come from elsewhere (with npm bundled); install Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

install_missing "${packages[@]}"

# The browser test's driver, pinned by package-lock.json, into a git-ignored directory.
browser=tests/camhost/browser
installed() {  # version of playwright-core in node_modules, if any
  node -p "require('./$browser/node_modules/playwright-core/package.json').version" 2>/dev/null || true
}
locked() {
  node -p "require('./$browser/package-lock.json').packages['node_modules/playwright-core'].version"
}
if [ -f "$browser/package-lock.json" ] && [ "$(installed)" != "$(locked)" ]; then
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
exit 0
