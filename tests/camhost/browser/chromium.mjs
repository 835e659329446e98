// Headless Chromium for the page tests, on a fresh profile directory; Playwright
// adds --no-sandbox itself when it must (as root).
import { chromium } from 'playwright-core';

export function launch(profile, options) {
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-proxy-server'],
    chromiumSandbox: process.getuid() !== 0,
    ...options,
  });
}
