// The Import step against a real host: a folder added by its typed path,
// a scan whose counts move until its summary arrives, a second scan over a
// big tree cancelled while it runs, and the trees untouched afterwards.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeTree, treeSnapshot } from '../fixtures/tree.mjs';
import { startHost } from './host.mjs';

let host;
let trees;
let before_;
before(async () => {
  host = await startHost({ viewport: { width: 860, height: 720 } });
  trees = join(host.root, 'trees');
  makeTree(join(trees, 'tree-small'), 5, 500);
  // The cancelled scan is held before it reads (the host's hold_scans), so
  // the cancel lands while it runs however fast the machine is; the tree
  // only has to be bigger than any count a finished scan would leave.
  makeTree(join(trees, 'tree-big'), 40, 500);
  before_ = treeSnapshot(trees);
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const button = (name) => host.page.getByRole('button', { name, exact: true });
const text = (selector) => host.page.locator(selector).first().textContent({ timeout: 5000 });
async function addPath(path) {
  await host.page.fill('.path-field input', path);
  await host.page.click('.path-field button[type="submit"]');
}
/** Files seen as the meter shows them, or null without figures. */
const filesSeen = () =>
  host.page.evaluate(() => {
    const m = /([\d,.\s\u00a0\u202f]+) files seen/.exec(document.querySelector('.scan-meter')?.textContent ?? '');
    return m ? Number(m[1].replace(/\D/g, '')) : null;
  });

test('a typed path, a scan to its summary, a cancelled scan', async () => {
  const page = host.page;
  await page.waitForSelector('.import');
  // A first start greets with the welcome; a person may skip it.
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await page.waitForSelector('.src.empty');
  assert.equal(await button('Scan').isDisabled(), true, 'Scan needs a source');

  // Refusals are shown in words, never as codes or system texts.
  const refusals = [
    ['a relative path', 'Photos', /^Pick a folder or a full path\.$/],
    ['a missing folder', join(trees, 'no-such-folder'), /^There's no file or folder at that path\./],
  ];
  for (const [name, path, shown] of refusals) {
    await addPath(path);
    await page.waitForFunction((want) => new RegExp(want).test(document.querySelector('.err-line')?.textContent ?? ''), shown.source);
    assert.doesNotMatch(await page.locator('body').innerText(), /os error|No such file|not_absolute/, name);
  }

  await addPath(join(trees, 'tree-small'));
  await page.waitForFunction(() => [...document.querySelectorAll('.src-name')].some((n) => n.textContent === 'tree-small'));
  assert.equal(await page.locator('.err-note').count(), 0, 'adding clears the error');
  assert.equal(await page.inputValue('.path-field input'), '');

  // Held before it reads, the scan shows its first count; let go, it counts
  // on to the end however quickly the machine reads the tree.
  assert.equal(await host.call('hold_scans', { hold: true }), null);
  await button('Scan').click();
  const seen = new Set();
  await page.waitForFunction(() => / files seen/.test(document.querySelector('.scan-meter')?.textContent ?? ''), null, { timeout: 30000 });
  seen.add(await filesSeen());
  assert.equal(await host.call('hold_scans', { hold: false }), null);
  for (let t = 0; t < 600 && !(await button('See the plan').isVisible()); t++) {
    const n = await filesSeen();
    if (n !== null) seen.add(n);
    await page.waitForTimeout(50);
  }
  assert.ok(await button('See the plan').isVisible(), 'the summary arrives');
  // A scan that ends within a progress tick shows only its first count
  // before the summary; the meter then holds the last.
  const last = await filesSeen();
  if (last !== null) seen.add(last);
  assert.ok(seen.size >= 2, `counts move: ${[...seen]}`);
  assert.ok(await button('Scan again').isVisible());
  assert.equal(await text('.scan-meter .eta'), 'Finished');
  assert.equal(await page.locator('.scan-early').count(), 0, 'a complete scan did not stop early');
  await page.waitForFunction(() => /^2\D?500 files$/.test(document.querySelector('.src-stats')?.textContent ?? ''));

  await addPath(join(trees, 'tree-big'));
  await page.waitForFunction(() => document.querySelectorAll('.src').length === 2);
  // The finished scan started the comparison, which refuses a new scan
  // until it ends.
  for (const until = Date.now() + 120000; (await host.call('analysis_running')) && Date.now() < until; )
    await new Promise((r) => setTimeout(r, 100));
  assert.equal(await host.call('hold_scans', { hold: true }), null);
  await button('Scan again').click();
  await page.waitForFunction(
    () => /files seen/.test(document.querySelector('.scan-meter')?.textContent ?? '') && [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Cancel'),
    null,
    { timeout: 30000 },
  );
  assert.equal(await button('Add folder').isDisabled(), true);
  assert.equal(await page.locator('.p5-leave-card').count(), 0, 'no teaser while scanning');
  await button('Cancel').click();
  await button('Scan again').waitFor({ timeout: 30000 });
  assert.equal(await text('.scan-early'), 'Stopped early. Scan again to pick up where it left off.');
  assert.equal(await text('.scan-meter .eta'), 'Stopped');
  const summary = await host.call('scan_summary');
  assert.equal(summary.summary.complete, false, 'the cancel landed while the scan ran');
  assert.ok(summary.summary.files < 22500, `files recorded: ${summary.summary.files}`);
  assert.equal(await host.call('hold_scans', { hold: false }), null);

  assert.equal(treeSnapshot(trees), before_, 'the source trees are byte for byte and time for time as before');
  assert.deepEqual(host.problems, []);
});
