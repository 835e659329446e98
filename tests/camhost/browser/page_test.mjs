// Drives Debian's Chromium through camhost's page and prints what it saw as
// JSON; the GoogleTest side judges it. Usage: node page_test.mjs URL SCREENSHOT
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, screenshot] = process.argv.slice(2);
const bound = 30000;  // every wait is bounded, generously for loaded machines
const profile = mkdtempSync(join(tmpdir(), 'camhost-chromium-'));
const seen = { errors: [] };

// Mean brightness and a fingerprint of the live picture, from a small canvas copy.
const sample = (page) => page.evaluate(() => {
  const img = document.getElementById('live-0');
  const c = document.createElement('canvas');
  c.width = 64; c.height = 48;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0, c.width, c.height);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let sum = 0, sq = 0, print = 0;
  for (let i = 0; i < d.length; i += 4) {
    const y = (d[i] + d[i + 1] + d[i + 2]) / 3;
    sum += y; sq += y * y; print = (print * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0;
  }
  const n = d.length / 4, mean = sum / n;
  return { mean, stddev: Math.sqrt(Math.max(0, sq / n - mean * mean)), print,
           width: img.naturalWidth, height: img.naturalHeight };
});

async function until(page, test, what) {
  const end = Date.now() + bound;
  for (;;) {
    const s = await sample(page);
    if (test(s)) return s;
    if (Date.now() > end) { seen.errors.push('timed out waiting for ' + what); return s; }
    await page.waitForTimeout(100);
  }
}

// A fresh profile directory each run; Playwright adds --no-sandbox itself when it must (as root).
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-proxy-server'],
  chromiumSandbox: process.getuid() !== 0,
  viewport: { width: 1280, height: 900 },
  // HTTPS runs use a certificate made by the test, and a password.
  ignoreHTTPSErrors: url.startsWith('https:'),
  httpCredentials: process.env.CAMHOST_PAGE_USER
    ? { username: process.env.CAMHOST_PAGE_USER, password: process.env.CAMHOST_PAGE_PASSWORD || '' } : undefined,
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(bound);
  page.on('pageerror', (e) => seen.errors.push('page: ' + e.message));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('live-0')?.naturalWidth > 0);

  // A live picture: not blank, and different a moment later.
  const first = await sample(page);
  const later = await until(page, (s) => s.print !== first.print, 'the picture to change');
  seen.picture = { first, later };

  // Brightness: to its minimum, then to its maximum, through the page's slider.
  const row = page.locator('.row[data-name="Brightness"]');
  const slider = row.locator('input[type=range]');
  const lo = await slider.getAttribute('min'), hi = await slider.getAttribute('max');
  seen.brightness = { min: Number(lo), max: Number(hi) };
  for (const [key, value] of [['dark', lo], ['bright', hi]]) {
    const before = await sample(page);
    await slider.fill(value);
    await page.waitForFunction(([v]) =>
      document.querySelector('.row[data-name="Brightness"] .reported')?.textContent === v, [value]);
    const reported = await row.locator('.reported').textContent();
    // Wait for the picture to settle on the new level: two samples 0.5 s apart that agree.
    let s = before, prev;
    const end = Date.now() + bound;
    do {
      prev = s;
      await page.waitForTimeout(500);
      s = await sample(page);
    } while ((Math.abs(s.mean - prev.mean) > 1 || s.print === before.print) && Date.now() < end);
    seen.brightness[key] = { reported, mean: s.mean };
  }

  // Another frame size from the select: the picture's natural size follows.
  const select = page.locator('select.frame-size');
  const options = await select.locator('option').evaluateAll((os) => os.map((o) => ({ value: o.value, text: o.textContent })));
  const now = await sample(page);
  const pick = options.find((o) => !o.text.startsWith(now.width + ' '));
  const [w, h] = pick.text.split('×').map((t) => Number(t.trim()));
  await select.selectOption(pick.value);
  const after = await until(page, (s) => s.width === w, 'the new frame size');
  seen.frame_size = { before: [now.width, now.height], chosen: [w, h], after: [after.width, after.height],
                      reported: await page.locator('.row[data-name="Frame size"] .reported').textContent() };

  await page.waitForTimeout(300);
  await page.screenshot({ path: screenshot, fullPage: true });
  seen.screenshot = screenshot;
} catch (e) {
  seen.errors.push(String(e && e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
