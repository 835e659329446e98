// Drives Debian's Chromium through camhost's page and prints what it saw as
// JSON; the GoogleTest side judges it. Usage: node page_test.mjs URL SCREENSHOT [RESTART_FIFO]
// With RESTART_FIFO, the script asks the test to restart camhost (a line
// "restart" into the FIFO) and watches the picture come back.
import { launch, look_at, picture_box } from './chromium.mjs';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, screenshot, restartFifo] = process.argv.slice(2);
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

const browser = await launch(profile, {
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
  // What the page says about camhost's certificate (the HTTPS run's expires within days).
  seen.certificate_warning = await page.evaluate(() => document.getElementById('certificate-warning')?.textContent ?? null);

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
    // Frames taken before the write may still be on their way (a loaded browser falls
    // many behind): wait for the first picture that shows the write, darker than the
    // picture before it, or brighter than the dark one.
    const shows = key === 'dark' ? (n) => n.mean < before.mean - 20 : (n) => n.mean > seen.brightness.dark.mean + 20;
    const s = await until(page, shows, `the picture to turn ${key} after the brightness write`);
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
  // The reported size follows once the lists are read again after the command.
  const reportedAt = '.row[data-name="Frame size"] .reported';
  const reported = page.locator(reportedAt);
  await page.waitForFunction(([at, text]) => document.querySelector(at)?.textContent === text, [reportedAt, w + '×' + h],
    { timeout: bound }).catch(() => {});
  seen.frame_size = { before: [now.width, now.height], chosen: [w, h], after: [after.width, after.height],
                      reported: await reported.textContent() };

  // The state line: each number once, and moving.
  const stateValues = () => page.evaluate(() => Object.fromEntries(
    [...document.querySelectorAll('.picture .state [data-key]')].map((e) => [e.dataset.key, { text: e.textContent, value: e.dataset.value }])));
  const stateFirst = await stateValues();
  await page.waitForFunction(([age]) =>
    document.querySelector('.picture .state [data-key="age"]')?.dataset.value !== age, [stateFirst.age?.value])
    .catch(() => seen.errors.push('the state line did not move'));
  seen.state = { first: stateFirst, later: await stateValues() };

  // Control names whole: nothing clipped.
  seen.labels = await page.evaluate(() => [...document.querySelectorAll('.controls .row label')].map((l) => ({
    text: l.textContent, clipped: l.scrollWidth > l.clientWidth + 1 || l.scrollHeight > l.clientHeight + 1 })));

  // The device's JPEG quality: a slider until the device refuses it, then a note that stays.
  const quality = page.locator('.row[data-group="3"]');
  seen.jpeg_quality = { slider_before: await quality.locator('input[type=range]').count() };
  if (seen.jpeg_quality.slider_before > 0) {
    await quality.locator('input[type=range]').fill('50');
    await page.waitForFunction(() => document.querySelector('.row[data-group="3"] .unsupported'), null, { timeout: bound })
      .catch(() => seen.errors.push('the refused JPEG quality was not marked'));
  }
  seen.jpeg_quality.note = await quality.locator('.unsupported').textContent().catch(() => null);
  seen.jpeg_quality.slider_after = await quality.locator('input[type=range]').count();

  // A write the camera refuses: the reason camhost gives shows next to the control. The
  // temperature is left to automatic white balance, which the camera starts with.
  const governed = page.locator('.row[data-name="White Balance Temperature"]');
  await governed.locator('input[type=range]').fill('5000');
  await page.waitForFunction(() => document.querySelector('.row[data-name="White Balance Temperature"].refused'), null,
    { timeout: bound }).catch(() => seen.errors.push('the refused write was not marked'));
  seen.refused_write = { reported: await governed.locator('.reported').textContent() };

  // What the page says of the kept settings after the changes above.
  seen.kept = { text: await page.locator('.kept-settings .note').first().textContent() };

  await page.waitForTimeout(300);
  await page.screenshot({ path: screenshot, fullPage: true });
  seen.screenshot = { file: screenshot, look: await look_at(page, screenshot, await picture_box(page)) };

  // camhost stopped and started again: "reconnecting", then the picture by itself.
  if (restartFifo) {
    const before = await sample(page);
    writeFileSync(restartFifo, 'restart\n');
    const status = page.locator('.picture .status');
    await status.waitFor({ state: 'visible', timeout: bound }).catch(() => {});
    seen.restart = { reconnecting: await status.isVisible(), text: await status.textContent() };
    await status.waitFor({ state: 'hidden', timeout: 60000 }).catch(() => {});
    const back = await until(page, (s) => s.width > 0 && s.print !== before.print, 'the picture after the restart');
    seen.restart.back = !(await status.isVisible()) && back.print !== before.print;
    const moved = await until(page, (s) => s.print !== back.print, 'the picture to move after the restart');
    seen.restart.moving = moved.print !== back.print;

    // The brightness the page set came back with camhost (applied after its first frame).
    const brightness = async () => {
      const r = await page.request.get(new URL('inputs/0/controls', url).href);
      return (await r.json()).controls.find((c) => c.name === 'Brightness').value;
    };
    const end = Date.now() + bound;
    let value = await brightness();
    while (value !== seen.brightness.max && Date.now() < end) { await page.waitForTimeout(200); value = await brightness(); }
    seen.restart.brightness = value;
  }

  // The reset button: the kept controls back to their defaults, the page's rows with them.
  const reset = page.locator('.kept-settings button.reset');
  if (await reset.count()) {
    await reset.click();
    await page.locator('.kept-settings .reset-outcome').waitFor({ timeout: bound }).catch(() => {});
    seen.reset = {
      outcome: await page.locator('.kept-settings .reset-outcome').textContent().catch(() => null),
      brightness: Number(await page.locator('.row[data-name="Brightness"] input[type=range]').inputValue()),
      text: await page.locator('.kept-settings .note').first().textContent(),
    };
  }

  // A phone's width: the picture and the controls without horizontal scrolling.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(800);
  seen.phone = await page.evaluate(() => {
    const img = document.getElementById('live-0').getBoundingClientRect();
    const panel = document.querySelector('.controls').getBoundingClientRect();
    return { scroll_width: document.documentElement.scrollWidth, width: window.innerWidth,
             picture: [img.left, img.right], controls: [panel.left, panel.right] };
  });
  seen.phone.screenshot = screenshot.replace(/\.png$/, '-phone.png');
  await page.screenshot({ path: seen.phone.screenshot, fullPage: true });
  seen.phone.look = await look_at(page, seen.phone.screenshot, await picture_box(page));
} catch (e) {
  seen.errors.push(String(e && e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(seen));
