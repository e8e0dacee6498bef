// Leaving Google Photos against a real host: a folder source and a Takeout
// zip with 30 photos no disk has, the flow from Import through the export
// and the scan, the proof and its savings, and the safe-to-erase checklist
// reached from the proof and from the banner, with its refusals.
//
// Three calls never reach the host. The folder and zip dialogs are answered
// by the test, as a person would pick. Opening the service's web page is
// recorded, never opened: no test reaches the internet. And this host has no
// library build yet, so the build's status is answered as finished; every
// other answer on the page (sources, scan, proof, plans, savings, gate,
// backups) is the host's own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeTree, treeSnapshot } from '../fixtures/tree.mjs';
import { screenshot, startHost } from './host.mjs';

let host;
let trees;
let folder;
let zip;
let treeBefore;
/** Platform calls the page made, as the test answered them. */
const asked = [];
/** What the next folder or zip dialog picks. */
let pick = null;

const FINISHED_BUILD = {
  state: 'done',
  phase: 'done',
  done_files: 35,
  total_files: 35,
  done_bytes: 1,
  total_bytes: 1,
  eta_secs: null,
  verified_files: 35,
  elapsed_secs: 1,
};

before(async () => {
  host = await startHost({ viewport: { width: 860, height: 720 } });
  trees = join(host.root, 'trees');
  folder = join(trees, 'Pictures');
  makeTree(folder, 1, 5);
  // The export: 30 photos of its own in two albums, and three that the
  // folder holds too.
  const stage = join(host.root, 'stage');
  makeTree(join(stage, 'Takeout', 'Google Photos'), 2, 15);
  const dup = join(stage, 'Takeout', 'Google Photos', 'Photos from 2019');
  mkdirSync(dup, { recursive: true });
  for (let i = 0; i < 3; i++) copyFileSync(join(folder, 'album00', `IMG_000${i}.jpg`), join(dup, `SAME_${i}.jpg`));
  zip = join(trees, 'takeout-20240101T000000Z-001.zip');
  execFileSync('zip', ['-qrX', zip, 'Takeout'], { cwd: stage });
  treeBefore = treeSnapshot(trees);

  await host.page.route('**/invoke', async (route) => {
    const call = route.request().postDataJSON();
    const answer = (ok) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok }) });
    if (call?.cmd === 'plugin:dialog|open') {
      asked.push(['dialog', call.args?.options ?? {}]);
      return answer(pick);
    }
    if (call?.cmd === 'open_url') {
      asked.push(['open_url', call.args?.url]);
      return answer(null);
    }
    if (call?.cmd === 'apply_status' && built) return answer(FINISHED_BUILD);
    if (call?.cmd === 'apply_receipt' && built) return answer({ verified: false });
    return route.fallback();
  });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

let built = false;
const button = (name) => host.page.getByRole('button', { name, exact: true });
const current = () => host.page.locator('.p5-wsteps [aria-current=step]').textContent();
const stored = () => host.page.evaluate(() => JSON.parse(localStorage.getItem('pm.leave') ?? 'null'));

test('from Import through the export and the scan', async () => {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  pick = [folder];
  await button('Add folder').click();
  await page.waitForFunction(() => document.querySelectorAll('.src').length === 1);

  await page.locator('.p5-leave-card').click();
  await page.waitForSelector('.p5-leave-flow');
  assert.equal(await current(), '1Export');
  await button('Open Google Takeout').click();
  await button('I have my export').click();
  assert.equal(await current(), '2Add it');
  assert.match(await page.locator('.p5-wcard').textContent(), /The sources you added don't look like a Google Photos export\./);
  assert.equal(await button('Next').isDisabled(), true, 'Next waits for an export');

  pick = [zip];
  await button('Add Takeout zips').click();
  await page.waitForSelector('.p5-exports li');
  assert.equal(await page.locator('.p5-exports b').textContent(), 'takeout-20240101T000000Z-001.zip');
  await button('Next').click();
  assert.equal(await current(), '3Sort');
  assert.equal(await page.locator('.p5-wsteps button').nth(3).isDisabled(), true, 'no proof before the build');
  await screenshot(page, 'leave-sort');

  await button('Start the scan').click();
  // The flow hands over to Import, which shows the scan to its end.
  await page.waitForSelector('.import');
  assert.equal(await page.locator('.p5-leave-flow').count(), 0);
  await button('See the plan').waitFor({ timeout: 120000 });

  // Back in the flow, the stored step is settled again: the export is there,
  // the library is not built.
  await page.locator('.p5-leave-card').click();
  assert.equal(await current(), '3Sort');
  assert.deepEqual(await stored(), { service: 'google_photos', step: 3, plans: {} });
  await button('Back').click();

  assert.deepEqual(
    asked.map(([what, detail]) => (what === 'open_url' ? [what, detail] : [what, !!detail.directory])),
    [
      ['dialog', true],
      ['open_url', 'https://takeout.google.com/'],
      ['dialog', false],
    ],
  );
});

test('the proof and the savings once the library is built', async () => {
  const page = host.page;
  built = true;
  await page.reload();
  await page.waitForSelector('.import');
  await page.locator('.p5-leave-card').click();
  // A finished library with the export goes straight to the proof.
  await page.waitForSelector('.p5-proof-hero');
  assert.equal(await current(), '4Proof');

  const source = (await host.call('list_sources')).find((s) => s.kind === 'takeout_zip');
  const proof = await host.call('cloud_proof', { sourceId: source.id });
  assert.equal(proof.cloud_only, 30);
  assert.equal(proof.total, 33);
  await page.waitForFunction(
    (want) => document.querySelector('.p5-sr')?.textContent === want,
    `${proof.total - proof.missing} of ${proof.total} accounted for`,
  );
  assert.equal(await page.locator('.p5-only-count').textContent(), String(proof.cloud_only));
  assert.match(await page.locator('.p5-only').textContent(), /The other 3 were also on a disk\./);
  assert.equal(await page.locator('.p5-only-grid li').count(), 24);
  await button('Show more').click();
  await page.waitForFunction(() => document.querySelectorAll('.p5-only-grid li').length === 30);
  assert.equal(await button('Show more').count(), 0);
  const albums = await page.locator('.p5-bar-label').allTextContents();
  assert.deepEqual(albums.sort(), ['Not in an album', 'album00', 'album01']);

  assert.equal(await page.locator('.p5-save-total').textContent(), 'Pick a plan to see your yearly savings.');
  await page.locator('.p5-planrow').first().getByRole('radio', { name: /2 TB/ }).click();
  const savings = await host.call('savings', { planIds: ['google_one_2tb'] });
  await page.waitForFunction(
    (want) => document.querySelector('.p5-save-total .p5-sr')?.textContent === want,
    `You can stop paying $${(savings.usd_per_year_cents / 100).toFixed(2)} a year`,
  );
  assert.deepEqual((await stored()).plans, { google_one: 'google_one_2tb' });
  await screenshot(page, 'leave-proof');
});

test('the checklist from the proof and from the banner', async () => {
  const page = host.page;
  await button('Open the safe-to-erase checklist').click();
  await page.waitForSelector('.p5-checklist');
  await page.waitForFunction(() => document.querySelectorAll('.p5-gate').length === 2);
  assert.equal(await page.locator('.p5-count').textContent(), '0 of 2 sources safe to erase');
  assert.equal(await page.locator('.p5-safe').count(), 0);

  // Without a finished library on the host, any folder is refused beside
  // the button with a sentence, never a code, and nothing is remembered.
  pick = [join(host.root, 'tmp')];
  await button('Choose backup folder').click();
  await page.waitForSelector('.p5-target-msg.bad');
  assert.match(await page.locator('.p5-target-msg').textContent(), /Build your new library first, then make its second copy\./);
  assert.equal(await page.evaluate(() => localStorage.getItem('pm.backupFolder')), null);
  assert.equal(await button('Make my second copy').count(), 0);
  assert.equal(await page.locator('.err-note').count(), 0, 'a refused folder is not the screen error');
  assert.doesNotMatch(await page.locator('body').innerText(), /no_library|os error|not_\w+/);
  await screenshot(page, 'checklist-refused');

  // The checklist took the flow's place: closing it shows the step beneath.
  await button('Back').click();
  await page.waitForSelector('.import');
  // The banner's way in.
  await page.locator('.erase-banner').getByRole('button', { name: 'See the checklist' }).click();
  await page.waitForSelector('.p5-checklist');
  assert.equal(await page.locator('.p5-gate').count(), 2);

  assert.equal(treeSnapshot(trees), treeBefore, 'the sources are byte for byte and time for time as before');
  // The generated photos are JPEG-framed noise: their thumbnails answer 415
  // and the tiles show their no-preview face, which is not a fault.
  assert.deepEqual(host.problems.filter((p) => !/status of 415/.test(p)), []);
});
