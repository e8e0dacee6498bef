// The shell against a real host: a first start shows the welcome over
// Import, closing it is remembered by the back end, a home with no scan,
// build or gate shows no error, the top bar keeps one row at 860 pixels,
// and a script error of the page reaches the application log.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startHost } from './host.mjs';

let host;
before(async () => {
  host = await startHost({ viewport: { width: 860, height: 720 } });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const frame = () =>
  host.page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const mids = [...(document.querySelector('.topbar')?.children ?? [])].map((k) => (rect(k).top + rect(k).bottom) / 2);
    return {
      welcome: document.querySelector('.onb h2')?.textContent ?? null,
      current: document.querySelector('.stepper .now')?.textContent ?? null,
      oneRow: mids.length === 3 && mids.every((m) => Math.abs(m - mids[0]) <= 4),
      stepWraps: [...document.querySelectorAll('.stepper > li')].some((li) => rect(li).height > 34),
      sideways: document.documentElement.scrollWidth > window.innerWidth,
      errors: [...document.querySelectorAll('.err, [role="alert"]')].map((e) => e.textContent),
      banner: document.querySelector('.erase-banner')?.textContent ?? null,
    };
  });

/** The "ui: " lines of the application log. */
function uiLogLines() {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (dir.endsWith('logs')) files.push(p);
    }
  };
  walk(host.env.XDG_STATE_HOME);
  return files.flatMap((f) => readFileSync(f, 'utf8').split('\n')).filter((l) => l.includes(' ui: '));
}

test('first start, the welcome remembered, a fresh home quiet, errors logged', async () => {
  const page = host.page;
  await page.waitForSelector('.onb');
  let f = await frame();
  assert.equal(f.welcome, "Hi, I'm Photo Marmix");
  assert.equal(f.current, '1Import');
  // No comparison, build or gate yet: nothing is an error and no banner shows.
  assert.deepEqual(f.errors, []);
  assert.equal(f.banner, null);

  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('.onb h2')?.textContent === 'Add your photos');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.onb'));
  f = await frame();
  assert.ok(f.oneRow, 'the top bar is one row at 860 px');
  assert.ok(!f.stepWraps, 'no step wraps');
  assert.ok(!f.sideways, 'nothing scrolls sideways');
  assert.equal((await host.call('app_prefs')).onboarded, true, 'closing is stored in the back end');

  // A script error, long enough to be cut.
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error(`shell probe ${'x'.repeat(3000)}`);
    });
  });
  // The line travels page -> host -> log; a loaded machine may take a while.
  for (let i = 0; i < 100 && !uiLogLines().some((l) => l.includes('shell probe')); i++) await page.waitForTimeout(100);

  // The next start shows no welcome.
  await host.open();
  await page.waitForSelector('.import');
  await page.waitForTimeout(500);
  f = await frame();
  assert.equal(f.welcome, null);
  assert.deepEqual(f.errors, []);

  const lines = uiLogLines();
  const probe = lines.find((l) => l.includes('shell probe'));
  assert.match(probe ?? '', / ERROR ui: Uncaught Error: shell probe x+$/);
  assert.equal(probe.slice(probe.indexOf(' ui: ') + 5).length, 2000, 'cut to 2000 characters');
  assert.ok(!lines.some((l) => /not found/.test(l)), 'a missing command is not logged as an error');

  // The probe itself is the only trouble the page had.
  assert.deepEqual(host.problems.filter((p) => !p.includes('shell probe')), []);
});
