// The Import step in a small window against a real host: the welcome fits or
// scrolls, what cannot be added is said in words, a second Enter on Scan does
// not stop the scan it started, and while it runs the meter and Cancel stay in
// view however many sources sit above them.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeTree } from '../fixtures/tree.mjs';
import { startHost } from './host.mjs';

const SMALL = { width: 860, height: 560 };
const DEFAULT = { width: 1100, height: 720 };

let host;
let trees;
before(async () => {
  host = await startHost({ viewport: SMALL });
  trees = join(host.root, 'trees');
  for (const name of ['Pictures', 'Phone', 'Camera']) makeTree(join(trees, name), 2, 50);
  // Long enough to still run after the second Enter and the measuring.
  makeTree(join(trees, 'Old laptop'), 40, 500);
  writeFileSync(join(trees, 'notes.txt'), 'not photos');
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const button = (name) => host.page.getByRole('button', { name, exact: true });
const errorLine = () => host.page.locator('.err-line').first().textContent({ timeout: 10000 });
async function addPath(path) {
  await host.page.fill('.path-field input', path);
  await host.page.click('.path-field button[type="submit"]');
}
/** The part of the element matching `selector` that lies outside the window, in pixels (0: wholly in view). */
const outside = (selector) =>
  host.page.evaluate((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    if (!r) return null;
    return Math.max(0, -r.top) + Math.max(0, r.bottom - window.innerHeight);
  }, selector);

test('the welcome, refusals, a double Enter and the meter in a small window', async () => {
  const page = host.page;

  // The second welcome screen at 860×560: its top is not cut, and its last
  // button can be reached.
  await page.waitForSelector('.onb');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('.onb h2')?.textContent === 'Add your photos');
  await page.waitForTimeout(500); // the dialog's pop-in
  const top = await page.evaluate(() => document.querySelector('.onb').getBoundingClientRect().top);
  assert.ok(top >= 0, `the welcome's top is in the window: ${top}`);
  await page.evaluate(() => {
    const b = document.querySelector('.modal-backdrop');
    b.scrollTop = b.scrollHeight;
  });
  assert.equal(await outside('.onb .actions'), 0, "the welcome's buttons can be scrolled into view");
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.onb'));

  // A browser has no file picker: a sentence, not the host's text.
  await button('Add folder').click();
  assert.equal(await errorLine(), "A file picker can't open here. Type its full path instead.");

  // A plain file is not a folder.
  await addPath(join(trees, 'notes.txt'));
  await page.waitForFunction(() => /not a folder/.test(document.querySelector('.err-line')?.textContent ?? ''));
  assert.equal(await errorLine(), 'That is a file, not a folder. Pick the folder that holds it, or a Takeout zip.');

  for (const name of ['Pictures', 'Phone', 'Camera', 'Old laptop']) {
    await addPath(join(trees, name));
    await page.waitForFunction((n) => [...document.querySelectorAll('.src-name')].some((e) => e.textContent === n), name);
  }
  assert.equal(await page.locator('.err-note').count(), 0);

  // The same folder again: said, the list as it was, the path left to correct.
  await addPath(join(trees, 'Phone') + '/');
  assert.equal(await errorLine(), 'That is already one of your sources.');
  assert.equal(await page.locator('.src').count(), 4);
  assert.equal(await page.inputValue('.path-field input'), join(trees, 'Phone') + '/');

  // Enter on Scan, and again a moment later. The scan is held before it
  // reads, so it is surely still running when the meter is measured.
  assert.equal(await host.call('hold_scans', { hold: true }), null);
  await button('Scan').focus();
  await page.keyboard.press('Enter');
  await page.waitForTimeout(400);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.scan-meter', { timeout: 30000 });
  await button('Cancel').waitFor({ timeout: 30000 });

  // The meter and Cancel in view at both sizes while the scan runs.
  let measured = 0;
  for (const size of [DEFAULT, SMALL]) {
    await page.setViewportSize(size);
    await page.waitForTimeout(300);
    if (!(await button('Cancel').isVisible())) break; // the scan already ended
    measured++;
    const label = `${size.width}×${size.height}`;
    assert.equal(await outside('.scan-meter'), 0, `${label}: the meter is in view`);
    assert.equal(await outside('.scan-meter .eta'), 0, `${label}: the time left is in view`);
    const cancel = await button('Cancel').boundingBox();
    assert.ok(cancel && cancel.y >= 0 && cancel.y + cancel.height <= size.height, `${label}: Cancel is in view`);
  }
  assert.ok(measured > 0, 'the scan ran long enough to be measured');
  assert.equal(await host.call('hold_scans', { hold: false }), null);

  await button('See the plan').waitFor({ timeout: 120000 });
  const summary = await host.call('scan_summary');
  assert.equal(summary.summary.complete, true, 'the second Enter did not cancel the scan');
  assert.deepEqual(host.problems, []);
});
