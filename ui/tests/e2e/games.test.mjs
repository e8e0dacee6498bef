// The games against a real host, over a library it scanned and compared:
// while a second scan runs (held before it reads, its time left given to the
// page as a progress event), the offer opens the window; a Virud Ediri game
// is played to its end, a year is suggested for an undated photo, a Marmix
// Sort game is played, and the window closes by itself when the scan ends.
// Then the offer under the Plan screen's comparison, held at its start while
// the page hears it moving on, opens the window, which closes once the
// comparison ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { screenshot, startHost } from './host.mjs';

let host;
let tree;
let before_;

/** Small real photos: dated by their names in two decades, two without a date, and copies of some. */
function makePhotos(root) {
  const dated = ['19940612_101010', '19960704_120000', '19981224_180000', '20010101_090000', '20030315_141500', '20050820_083000', '20070909_190000', '20091111_111111'];
  const colours = ['#d9534f', '#5bc0de', '#5cb85c', '#f0ad4e', '#8e44ad', '#34495e', '#e67e22', '#16a085', '#c0392b', '#2980b9'];
  const names = [...dated.map((d) => `IMG_${d}.jpg`), 'scan_attic_a.jpg', 'scan_attic_b.jpg'];
  mkdirSync(join(root, 'album'), { recursive: true });
  names.forEach((name, i) => {
    execFileSync('convert', [
      '-size', '200x150', `xc:${colours[i]}`,
      '-fill', '#fff8e0', '-draw', `circle ${40 + i * 12},${50 + (i % 3) * 20} ${60 + i * 12},${50 + (i % 3) * 20}`,
      '-fill', '#20303a', '-draw', `rectangle 0,${110 - i * 3} 200,150`,
      join(root, 'album', name),
    ]);
  });
  // Exact copies of three, saved again at a lower quality for two more.
  mkdirSync(join(root, 'backup'));
  for (const name of names.slice(0, 3)) copyFileSync(join(root, 'album', name), join(root, 'backup', name));
  for (const name of names.slice(3, 5))
    execFileSync('convert', [join(root, 'album', name), '-quality', '55', join(root, 'backup', name)]);
}

before(async () => {
  host = await startHost({ viewport: { width: 1100, height: 800 }, open: false });
  // The page's event streams, so the test can hand it a progress with a time left.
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
  tree = join(host.root, 'photos');
  makePhotos(tree);
  before_ = treeSnapshot(tree);
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const button = (name) => host.page.getByRole('button', { name, exact: true });
const texts = (selector) => host.page.locator(selector).allTextContents();

/**
 * A pairing of the cards: a file shown twice is a pair of its own, the
 * others pair along the copy groups' edges (a file can lie in more than one
 * candidate, so this searches for a pairing that uses every card).
 */
function pairCards(files, edges) {
  const pairs = [];
  const left = files.map((f, i) => ({ f, i }));
  const solve = () => {
    if (!left.length) return true;
    const [a] = left.splice(0, 1);
    for (let k = 0; k < left.length; k++) {
      const b = left[k];
      if (b.f !== a.f && !edges.has(`${a.f}-${b.f}`)) continue;
      left.splice(k, 1);
      pairs.push([a.i, b.i]);
      if (solve()) return true;
      pairs.pop();
      left.splice(k, 0, b);
    }
    left.unshift(a);
    return false;
  };
  return solve() ? pairs : null;
}

/** Plays the board to its end, pair by pair, learning from a miss. */
async function playBoard(edges) {
  const page = host.page;
  for (;;) {
    const live = page.locator('.pt-card:not([disabled])');
    const files = await live.evaluateAll((els) =>
      els.map((el) => Number(/\/thumb\/(\d+)/.exec(el.querySelector('.pt-face img').getAttribute('src'))[1])),
    );
    if (!files.length) return;
    const pairs = pairCards(files, edges);
    assert.ok(pairs, `the cards ${files} pair up`);
    const [i, j] = pairs[0];
    for (const k of [i, j]) if (!(await live.nth(k).evaluate((el) => el.classList.contains('open')))) await live.nth(k).click();
    await page.waitForFunction(
      (n) => document.querySelectorAll('.pt-card:not([disabled])').length !== n || /Not a pair/.test(document.querySelector('.pg-msg')?.textContent ?? ''),
      files.length,
    );
    if (/Not a pair/.test(await page.locator('.pg-msg').textContent())) {
      edges.delete(`${files[i]}-${files[j]}`);
      edges.delete(`${files[j]}-${files[i]}`);
      await page.waitForFunction(() => !document.querySelector('.pt-card.open:not([disabled])'));
    }
  }
}

test('the games over a compared library while a scan runs', async () => {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();

  // Scanned and compared once.
  await page.fill('.path-field input', tree);
  await page.click('.path-field button[type="submit"]');
  // A complete scan starts the comparison by itself.
  await host.listen('analysis-done');
  await button('Scan').click();
  await host.waitForEvent('analysis-done', { timeout: 120000 });
  await button('Scan again').waitFor();

  // A second scan held before it reads; the page hears ten minutes are left.
  assert.equal(await host.call('hold_scans', { hold: true }), null);
  await button('Scan again').click();
  await button('Cancel').waitFor();
  await page.evaluate(() => {
    // The held scan reports no time left every quarter second; this says ten
    // minutes more often than that, until the window is open.
    const progress = { files_seen: 3, files_read: 0, bytes_seen: 3000, bytes_read: 0, files_total: 15, bytes_total: 15000, elapsed_secs: 4, read_rate: 20, eta_secs: 600, current_source: '' };
    const say = () => {
      for (const s of window.__pmStreams) s.dispatchEvent(new MessageEvent('scan-progress', { data: JSON.stringify(progress) }));
    };
    say();
    window.__pmSaying = setInterval(say, 40);
  });
  const offer = page.getByRole('region', { name: 'Play while you wait' });
  await offer.waitFor();
  assert.match(await offer.textContent(), /About 10 minutes left\. Three quick games/);
  await button('Play').click();
  const dialog = page.getByRole('dialog', { name: 'Play while you wait' });
  await dialog.waitFor();
  await page.evaluate(() => clearInterval(window.__pmSaying));
  assert.equal(await offer.count(), 0, 'no offer under an open window');

  // Virud Ediri: both rounds, every card with its partner.
  const edges = new Set();
  for (const t of await host.call('game_twins', { count: 200 })) edges.add(`${t.a}-${t.b}`).add(`${t.b}-${t.a}`);
  assert.ok(edges.size > 0, 'the comparison found copies to deal');
  await page.waitForSelector('.pt-card');
  assert.equal(await page.locator('.pt-card').count() % 2, 0);
  await page.locator('.pt-card').first().click();
  await screenshot(page, 'games-twins-first-card');
  await page.locator('.pt-card').first().click(); // open already: nothing happens
  assert.equal(await page.locator('.pt-card.open').count(), 1);
  await playBoard(edges);
  assert.deepEqual(await page.locator('.pt-card.gone').count() > 0, true);
  await page.waitForFunction(() => /^Round clear! \+\d+ bonus$/.test(document.querySelector('.pg-msg > span')?.textContent ?? '') || !!document.querySelector('.pg-over'));
  await page.waitForFunction(() => /round 2 of 2/.test(document.querySelector('.pg-hud')?.textContent ?? ''), null, { timeout: 5000 });
  await page.waitForSelector('.pt-card:not([disabled])');
  await playBoard(edges);
  await page.waitForSelector('.pg-over');
  assert.match((await texts('.pg-over > b'))[0], /^All twins found · \d+ points$/);
  assert.deepEqual(await texts('.pg-best'), ['New best!']);
  await screenshot(page, 'games-twins-end');

  // Guess the Year: three dated photos, then the undated one at the fourth place.
  await page.getByRole('tab', { name: /Guess the Year/ }).click();
  await page.waitForSelector('.gy-slider');
  const focused = (want) => page.waitForFunction((w) => new RegExp(w).test(document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? ''), want.source);
  for (let n = 1; n <= 3; n++) {
    await focused(/^Your guess: year$/);
    await page.keyboard.press('Enter');
    await focused(/^Next photo$/);
    await page.keyboard.press('Enter');
    await page.waitForFunction((k) => new RegExp(`photo ${k} of`).test(document.querySelector('.pg-hud')?.textContent ?? ''), n + 1);
  }
  await page.waitForSelector('.gy-note');
  assert.match(await page.locator('.pg-hud').textContent(), /photo 4 of \d/);
  const undatedId = Number(/\/thumb\/(\d+)/.exec(await page.locator('.gy-print img').getAttribute('src'))[1]);
  await page.locator('.gy-slider').fill('1987');
  await button('Suggest 1987').click();
  await page.waitForSelector('.gy-result');
  assert.match(await page.locator('.gy-result').textContent(), /^Saved as a suggested date: 1987/);
  await screenshot(page, 'games-year-suggested');
  const after = await host.call('game_photos', { dated: 0, undated: 6 });
  assert.ok(!after.undated.includes(undatedId), 'a photo with a suggestion is no longer dealt as undated');

  // Marmix Sort: every print into the middle box until they run out.
  await page.getByRole('tab', { name: /Marmix Sort/ }).click();
  await button('Start').click();
  assert.deepEqual(await texts('.rs-label'), ['1990s', '2000s', '2010s']);
  let presses = 0;
  for (; presses < 60 && !(await page.locator('.pg-over.static').count()); presses++) {
    const before = await page.locator('.rs-print img').getAttribute('src');
    await page.keyboard.press('2');
    // Each press answers the print shown, once: the next one takes its place.
    await page.waitForFunction(
      (b) => document.querySelector('.rs-print img')?.getAttribute('src') !== b || !!document.querySelector('.pg-over.static'),
      before,
      { timeout: 5000 },
    );
  }
  // Every print counted once, as many as were dealt (at least five).
  assert.ok(presses >= 5, `${presses} prints`);
  assert.match((await texts('.pg-over > b'))[0], new RegExp(`^${presses} prints sorted · \\d+ points$`));
  await screenshot(page, 'games-sort-end');

  // The scan goes on and ends: the window says so and closes by itself.
  assert.equal(await host.call('hold_scans', { hold: false }), null);
  await page.waitForSelector('.pww-veil.done', { timeout: 120000 });
  assert.deepEqual(await texts('.pww-veil.done > b'), ['All done!']);
  await page.waitForTimeout(300); // the veil fades in
  await screenshot(page, 'games-done');
  await dialog.waitFor({ state: 'detached', timeout: 10000 });

  assert.equal(treeSnapshot(tree), before_, 'the photos are byte for byte and time for time as before');
  assert.deepEqual(host.problems, []);
});

test('the offer under the Plan screen while a comparison runs', async () => {
  const page = host.page;
  // The scan that just ended started a comparison by itself: let it end.
  const end = Date.now() + 120000;
  while (await host.call('analysis_running')) {
    assert.ok(Date.now() < end, 'the comparison after the scan ends');
    await page.waitForTimeout(100);
  }

  assert.equal(await host.call('hold_analysis', { phase: 'load' }), null);
  await button('See the plan').click();
  await page.waitForSelector('.plan');
  assert.equal(await host.call('start_analysis'), null);
  await page.waitForSelector('.plan-meter');
  const offer = page.getByRole('region', { name: 'Play while you wait' });
  assert.equal(await offer.count(), 0, 'no offer before there is a time left');

  // The held comparison is silent; the page hears it loading 100 files a
  // second of 60,000 from none, so the time left it works out is about ten
  // minutes (the held report's own count, above none, is forgotten when the
  // count goes back).
  await page.evaluate(() => {
    const started = Date.now();
    const say = () => {
      const done = Math.floor((Date.now() - started) / 10);
      for (const s of window.__pmStreams)
        s.dispatchEvent(new MessageEvent('analysis-progress', { data: JSON.stringify({ phase: 'load', done, total: 60000 }) }));
    };
    say();
    window.__pmSaying = setInterval(say, 100);
  });
  // The estimate needs three seconds of samples.
  await offer.waitFor({ timeout: 10000 });
  assert.match(await offer.textContent(), /(About 9 minutes|About 10 minutes) left\. Three quick games/);
  assert.equal(await page.locator('.plan-meter + .pww-offer').count(), 1, 'the offer sits right under the comparison meter');
  await screenshot(page, 'plan-games-offer');

  await button('Play').click();
  const dialog = page.getByRole('dialog', { name: 'Play while you wait' });
  await dialog.waitFor();
  assert.equal(await offer.count(), 0, 'no offer under an open window');
  const meter = Number(await page.locator('.pww-meter').getAttribute('aria-valuenow'));
  assert.ok(meter >= 0 && meter <= 2, `the window shows the comparison's percent (${meter})`);
  assert.match(await page.locator('.pww-status').textContent(), /^about (9|10) minutes left$/);
  await screenshot(page, 'plan-games-window');

  // The comparison goes on and ends: the window says so and closes by itself.
  await page.evaluate(() => clearInterval(window.__pmSaying));
  assert.equal(await host.call('hold_analysis', { phase: null }), null);
  await page.waitForSelector('.pww-veil.done', { timeout: 120000 });
  await dialog.waitFor({ state: 'detached', timeout: 10000 });
  await page.waitForSelector('.plan-meter', { state: 'detached' });
  assert.equal(await offer.count(), 0);

  assert.equal(treeSnapshot(tree), before_, 'the photos are byte for byte and time for time as before');
  assert.deepEqual(host.problems, []);
});
