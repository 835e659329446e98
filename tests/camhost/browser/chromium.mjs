// Headless Chromium for the page tests, on a fresh profile directory; Playwright
// adds --no-sandbox itself when it must (as root). Without the driver the run
// ends with one line that says how to install it.
import { readFileSync } from 'node:fs';

const { chromium } = await import('playwright-core').catch(() => {
  process.stderr.write("the browser's driver (playwright-core) is not installed: run scripts/setup-camhost.sh\n");
  process.exit(2);
});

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

// What a screenshot shows: its size in pixels, and the mean and spread of the
// brightness in `box` (page coordinates, as a full-page screenshot has them),
// read back from the PNG file in a blank page of the same browser (the page's own
// policy admits no data: images).
export async function look_at(page, file, box) {
  const png = 'data:image/png;base64,' + readFileSync(file).toString('base64');
  const blank = await page.context().newPage();
  try {
    return await blank.evaluate(async ([src, b]) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = 64; c.height = 48;
      const g = c.getContext('2d');
      g.drawImage(img, b.x, b.y, b.width, b.height, 0, 0, c.width, c.height);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let sum = 0, sq = 0;
      for (let i = 0; i < d.length; i += 4) {
        const y = (d[i] + d[i + 1] + d[i + 2]) / 3;
        sum += y; sq += y * y;
      }
      const n = d.length / 4, mean = sum / n;
      return { width: img.naturalWidth, height: img.naturalHeight, mean,
               stddev: Math.sqrt(Math.max(0, sq / n - mean * mean)) };
    }, [png, box]);
  } finally {
    await blank.close();
  }
}

// Where the live picture of input 0 stands on the page.
export function picture_box(page) {
  return page.evaluate(() => {
    const r = document.getElementById('live-0').getBoundingClientRect();
    return { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
  });
}
