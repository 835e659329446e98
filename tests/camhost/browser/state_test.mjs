// Opens camhost's page in Debian's Chromium and waits until input 0 says, in
// words, what the test expects (a regular expression); keeps a screenshot and
// prints what it saw as JSON. Usage: node state_test.mjs URL SCREENSHOT PATTERN [NEXT_FIFO]
// With NEXT_FIFO it then writes "next" into it (the test lets the camera come
// or go on) and waits for the live picture to come back by itself.
import { launch, look_at } from './chromium.mjs';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, screenshot, pattern, nextFifo] = process.argv.slice(2);
const bound = 60000;  // every wait is bounded, generously for loaded machines
const profile = mkdtempSync(join(tmpdir(), 'camhost-chromium-'));
const seen = { errors: [] };

const browser = await launch(profile, {
  viewport: { width: 1100, height: 700 },
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(bound);
  page.on('pageerror', (e) => seen.errors.push('page: ' + e.message));
  await page.goto(url);
  await page.waitForFunction(([p]) => new RegExp(p).test(document.querySelector('.input-state')?.textContent || ''),
    [pattern]).catch(() => seen.errors.push('the page did not say ' + pattern));
  const look = () => page.evaluate(() => {
    const words = document.querySelector('.input-state');
    const status = document.querySelector('.picture .status');
    const img = document.getElementById('live-0');
    return { words: words?.textContent, state: words?.dataset.state, overlay: status?.textContent,
             overlay_shown: status ? !status.hidden : false, picture_width: img ? img.naturalWidth : 0 };
  });
  seen.before = await look();
  await page.screenshot({ path: screenshot, fullPage: true });
  const whole = await page.evaluate(() => ({ x: 0, y: 0, width: document.documentElement.scrollWidth,
                                             height: document.documentElement.scrollHeight }));
  seen.screenshot = { file: screenshot, look: await look_at(page, screenshot, whole) };
  if (nextFifo) {
    writeFileSync(nextFifo, 'next\n');
    await page.waitForFunction(() => {
      const img = document.getElementById('live-0');
      return document.querySelector('.input-state')?.dataset.state === 'streaming' && img?.naturalWidth > 0 &&
        document.querySelector('.picture .status')?.hidden;
    }).catch(() => seen.errors.push('the picture did not come back'));
    seen.after = await look();
  }
} catch (e) {
  seen.errors.push(String(e && e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
