// A Virud Ediri deal of 18 pairs with cold thumbnails, in headless Chromium
// over pm-host --http: from "Play" to the first board with its pictures
// shown, against curl fetching the same 36 thumbnails four at a time from a
// second host that scanned an identical library (so both start cold), in one
// run. Prints both times and the ratio (target at most 1.5).
// Usage: PM_HOST=build/release/app/pm-host node bench/games_deal.mjs
import { execFileSync, execSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startHost } from '../ui/tests/e2e/host.mjs';

const PAIRS = 18;

function makeLibrary(root) {
  mkdirSync(join(root, 'album'), { recursive: true });
  mkdirSync(join(root, 'backup'));
  for (let i = 0; i < PAIRS; i++) {
    const name = `IMG_20${String(i + 1).padStart(2, '0')}0601_120000.jpg`;
    execFileSync('convert', ['-seed', String(i + 1), '-size', '2400x1600', 'plasma:fractal', '-quality', '88', join(root, 'album', name)]);
    copyFileSync(join(root, 'album', name), join(root, 'backup', name));
  }
}

/** A host whose library of 18 photos and their copies is scanned and compared. */
async function comparedHost() {
  const host = await startHost({ viewport: { width: 1100, height: 800 }, open: false });
  await host.context.addInitScript(() => {
    const Real = window.EventSource;
    window.__pmStreams = [];
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        window.__pmStreams.push(this);
      }
    };
  });
  await host.page.emulateMedia({ reducedMotion: 'reduce' });
  await host.open();
  const tree = join(host.root, 'photos');
  makeLibrary(tree);
  // A complete scan starts the comparison by itself.
  await host.listen('analysis-done');
  await host.call('add_source', { path: tree });
  await host.call('start_scan');
  await host.waitForEvent('analysis-done', { timeout: 300000 });
  const twins = await host.call('game_twins', { count: 200 });
  if (twins.length !== PAIRS) throw new Error(`expected ${PAIRS} pairs, the comparison gave ${twins.length}`);
  return { host, ids: twins.flatMap((t) => [t.a, t.b]) };
}

async function stop(host) {
  await host.call('hold_scans', { hold: false }).catch(() => {});
  await host.call('cancel_scan').catch(() => {});
  await host.stop();
}

// curl: 36 thumbnails, four at a time.
const a = await comparedHost();
let curlMs;
try {
  const urls = a.ids.map((id) => `${a.host.base}/thumb/${id}`).join('\n');
  const t0 = performance.now();
  execSync(`xargs -P 4 -n 1 curl -sf -o /dev/null -b pm_token=${a.host.token}`, { input: urls });
  curlMs = performance.now() - t0;
} finally {
  await stop(a.host);
}

// The page: a scan held before it reads, the offer, "Play" to the board.
const b = await comparedHost();
let pageMs;
try {
  const page = b.host.page;
  await page.reload();
  await page.waitForSelector('.import');
  const skip = page.getByRole('button', { name: 'Skip', exact: true });
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await b.host.call('hold_scans', { hold: true });
  await page.getByRole('button', { name: 'Scan again', exact: true }).click();
  await page.getByRole('button', { name: 'Cancel', exact: true }).waitFor();
  await page.evaluate(() => {
    // The held scan reports no time left every quarter second; this says ten
    // minutes more often than that, until the window is open.
    const progress = { files_seen: 1, files_read: 0, bytes_seen: 1, bytes_read: 0, files_total: 36, bytes_total: 36, elapsed_secs: 4, read_rate: 1, eta_secs: 900, current_source: '' };
    const say = () => {
      for (const s of window.__pmStreams) s.dispatchEvent(new MessageEvent('scan-progress', { data: JSON.stringify(progress) }));
    };
    say();
    window.__pmSaying = setInterval(say, 40);
  });
  await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
  pageMs = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const play = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Play');
        const t0 = performance.now();
        play.click();
        clearInterval(window.__pmSaying);
        const poll = () => {
          const faces = [...document.querySelectorAll('.pt-face img')];
          if (faces.length && faces.every((img) => img.complete && img.naturalWidth > 0)) resolve(performance.now() - t0);
          else requestAnimationFrame(poll);
        };
        poll();
      }),
  );
} finally {
  await stop(b.host);
}

console.log(`curl, 36 thumbnails four at a time: ${curlMs.toFixed(0)} ms`);
console.log(`"Play" to the first board of ${PAIRS} pairs: ${pageMs.toFixed(0)} ms`);
console.log(`ratio page/curl: ${(pageMs / curlMs).toFixed(2)} (target at most 1.5)`);
