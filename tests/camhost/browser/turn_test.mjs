// Opens camhost's page on an input whose pictures camhost turns, finds where
// the pattern's marked (orange) corner is shown, turns and mirrors the
// picture from the keyboard, saves a snapshot and goes full screen; prints
// what it saw as JSON. Usage: node turn_test.mjs URL SCREENSHOT_PREFIX
import { launch, look_at, picture_box } from './chromium.mjs';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, prefix] = process.argv.slice(2);
const bound = 30000;
const profile = mkdtempSync(join(tmpdir(), 'camhost-chromium-'));
const seen = { errors: [], turns: [] };

// Which corner of the shown picture is orange, and the picture's natural size.
const corners = (page) => page.evaluate(() => {
  const img = document.getElementById('live-0');
  const w = img.naturalWidth, h = img.naturalHeight;
  if (!w) return { width: 0, height: 0, marked: [] };
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const at = { top_left: [10, 10], top_right: [w - 11, 10], bottom_left: [10, h - 11], bottom_right: [w - 11, h - 11] };
  const marked = Object.entries(at).filter(([, [x, y]]) => {
    const [r, gr, b] = g.getImageData(x, y, 1, 1).data;
    return r > 200 && gr > 90 && gr < 190 && b < 70;
  }).map(([name]) => name);
  return { width: w, height: h, marked };
});

async function until(page, test, what) {
  const end = Date.now() + bound;
  for (;;) {
    const s = await corners(page);
    if (test(s)) return s;
    if (Date.now() > end) { seen.errors.push('timed out waiting for ' + what + ': ' + JSON.stringify(s)); return s; }
    await page.waitForTimeout(100);
  }
}

const browser = await launch(profile, { viewport: { width: 1280, height: 900 }, acceptDownloads: true });
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(bound);
  page.on('pageerror', (e) => seen.errors.push('page: ' + e.message));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('live-0')?.naturalWidth > 0);
  await page.waitForSelector('select.rotate');
  const look = async (step) => {
    const c = await corners(page);
    // The state line is polled: it follows within a second.
    await page.waitForFunction(([size]) =>
      document.querySelector('.picture .state [data-key="size"]')?.textContent === size, [c.width + ' × ' + c.height])
      .catch(() => {});
    seen.turns.push({ step, ...c, rotate: await page.locator('select.rotate').inputValue(),
                      mirror: await page.locator('input.mirror').isChecked(),
                      state_size: await page.locator('.picture .state [data-key="size"]').textContent() });
  };
  await until(page, (s) => s.marked.length === 1, 'the marked corner');
  await look('configured');
  await page.screenshot({ path: prefix + '.png' });
  seen.screenshot = await look_at(page, prefix + '.png', await picture_box(page));

  // The quality the plugin compresses with, shown and not offered.
  const quality = page.locator('.row[data-group="software-quality"]');
  seen.quality = { rows: await quality.count(), value: await quality.locator('.value').textContent().catch(() => null),
                   inputs: await quality.locator('input').count() };

  // From the keyboard: the rotation one step on, then the mirror.
  await page.focus('select.rotate');
  await page.keyboard.press('ArrowDown');
  await until(page, (s) => s.marked[0] === 'bottom_right', 'the turn to 180');
  await look('arrow down on the rotation');
  // The rows are rebuilt from camhost's answer; the focus stays on the rotation.
  await page.waitForFunction(() => document.querySelector('select.rotate')?.value === '180' &&
    document.activeElement === document.querySelector('select.rotate')).catch(() => seen.errors.push('the focus left the rotation'));
  await page.keyboard.press('Tab');
  seen.focus_after_tab = await page.evaluate(() => document.activeElement?.className);
  await page.keyboard.press('Space');
  await until(page, (s) => s.marked[0] === 'bottom_left', 'the mirror');
  await look('space on the mirror');
  // A slider from the keyboard: End moves brightness to its maximum.
  const brightness = page.locator('.row[data-name="Brightness"]');
  await brightness.locator('input[type=range]').focus();
  await page.keyboard.press('End');
  const max = await brightness.locator('input[type=range]').getAttribute('max');
  await page.waitForFunction(([v]) => document.querySelector('.row[data-name="Brightness"] .reported')?.textContent === v, [max])
    .catch(() => seen.errors.push('the brightness did not follow the keyboard'));
  seen.brightness = { max, reported: await brightness.locator('.reported').textContent(),
                      // The rows were built anew from the lists: the focus is on the slider still.
                      focused: await page.evaluate(() => document.activeElement?.closest('.row')?.dataset.name) };

  // The snapshot button saves a JPEG file.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('button.snapshot').click()]);
  const saved = join(profile, 'saved.jpg');
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  seen.snapshot = { name: download.suggestedFilename(), bytes: bytes.length, jpeg: bytes[0] === 0xff && bytes[1] === 0xd8 };

  // Full screen on the picture, and back.
  await page.locator('button.fullscreen').click();
  seen.fullscreen = await page.waitForFunction(() => document.fullscreenElement?.classList.contains('frame'))
    .then(() => true).catch(() => false);
  await page.evaluate(() => document.exitFullscreen());

  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(800);
  seen.phone = await page.evaluate(() => {
    const r = document.getElementById('live-0').getBoundingClientRect();
    return { picture: [r.left, r.top, r.right, r.bottom], width: window.innerWidth };
  });
  await page.screenshot({ path: prefix + '-phone.png' });
  seen.phone.screenshot = await look_at(page, prefix + '-phone.png', await picture_box(page));
} catch (e) {
  seen.errors.push(String(e && e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
