// Leaving Google Photos against a real host: a folder source and a Takeout
// zip with 30 photos no disk has, the flow from Import through the export
// and the scan, the library built by the host, the proof and its savings,
// and the safe-to-erase checklist reached from the proof, the banner and the
// Done step: a read-back, the backup folder's refusals, and a second copy
// made, refused a second time, stopped and made again. The Done step's
// cloud section shows the same proof.
//
// Two calls never reach the host. The folder and zip dialogs are answered by
// the test, as a person would pick. Opening the service's web page is
// recorded, never opened: no test reaches the internet. Every other answer
// on the page is the host's own.
//
// The second copy needs a disk other than the library's: a small tmpfs of
// its own, which only root may mount; without it those parts are skipped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeTree, treeSnapshot } from '../fixtures/tree.mjs';
import { screenshot, startHost } from './host.mjs';

let host;
let trees;
let folder;
let zip;
let treeBefore;
let library;
let disk;
let mounted = false;
/** Platform calls the page made, as the test answered them. */
const asked = [];
/** What the next folder or zip dialog picks. */
let pick = null;

/**
 * Large photos, so a second copy takes long enough to be refused and
 * stopped while it runs.
 */
const BULK = { files: 48, bytes: 4 * 1024 * 1024 };

function writeBulk(dir) {
  mkdirSync(dir, { recursive: true });
  const body = Buffer.alloc(BULK.bytes);
  for (let i = 0; i < BULK.files; i++) {
    randomFillSync(body);
    body.set([0xff, 0xd8, 0xff, 0xe0], 0);
    body.set([0xff, 0xd9], body.length - 2);
    writeFileSync(join(dir, `DSC_${String(i).padStart(4, '0')}.jpg`), body);
  }
}

/** Mounts a tmpfs of `mb` megabytes at `disk`; false when this user may not. */
function mountDisk(mb) {
  if (process.getuid?.() !== 0) return false;
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mb}m,mode=0700`, 'tmpfs', disk], { stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

before(async () => {
  host = await startHost({ viewport: { width: 860, height: 720 } });
  trees = join(host.root, 'trees');
  folder = join(trees, 'Pictures');
  library = join(host.root, 'Photo Library');
  disk = join(host.root, 'backup-disk');
  mkdirSync(disk, { recursive: true });
  mounted = mountDisk(400);
  makeTree(folder, 1, 5);
  if (mounted) writeBulk(join(folder, 'bulk'));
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
    return route.fallback();
  });
});
after(async () => {
  // The host goes first: nothing may hold the backup disk while it is unmounted.
  const ended = await host?.stop({ keep: mounted });
  if (mounted) {
    execFileSync('umount', [disk]);
    execFileSync('rm', ['-rf', '--one-file-system', host.root]);
  }
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const button = (name, scope = host.page) => scope.getByRole('button', { name, exact: true });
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
  await until(
    'the comparison ends',
    async () =>
      !(await host.call('scan_running')) && !(await host.call('analysis_running')) && (await host.call('analysis_counts'))?.summary != null,
    240000,
  );
  await host.call('set_library', { path: library });
  await host.call('start_apply');
  await until('the library is built', async () => (await host.call('apply_status'))?.state === 'done', 240000);
  await page.reload();
  // A finished build opens on the Done step.
  await page.waitForSelector('.receipt-card');
  await button('Start over').click();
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

  // A folder inside a source is refused beside the button with a sentence,
  // never a code, and nothing is remembered.
  pick = [join(folder, 'album00')];
  await button('Choose backup folder').click();
  await page.waitForSelector('.p5-target-msg.bad');
  assert.match(
    await page.locator('.p5-target-msg').textContent(),
    /That folder is inside one of your sources\. Pick a folder on another disk, so your sources stay as they are\./,
  );
  assert.equal(await page.evaluate(() => localStorage.getItem('pm.backupFolder')), null);
  assert.equal(await button('Make my second copy').count(), 0);
  assert.equal(await page.locator('.err-note').count(), 0, 'a refused folder is not the screen error');
  assert.doesNotMatch(await page.locator('body').innerText(), /inside_source|os error|not_\w+/);
  await screenshot(page, 'checklist-refused');

  // The checklist took the flow's place: closing it shows the step beneath.
  await button('Back').click();
  await page.waitForSelector('.import');
  // The banner's way in.
  await page.locator('.erase-banner').getByRole('button', { name: 'See the checklist' }).click();
  await page.waitForSelector('.p5-checklist');
  assert.equal(await page.locator('.p5-gate').count(), 2);

});


const checklist = () => host.page.locator('.p5-checklist');

test('Run verify reads the built library back', async () => {
  const page = host.page;
  await button('Run verify', checklist()).click();
  await page.waitForSelector('.p5-verified.ok');
  const check = (await host.call('apply_receipt')).last_check;
  assert.equal(check.problems, 0);
  assert.equal(await page.locator('.p5-verified').innerText(), `All ${check.files.toLocaleString('en-US')} files read back and match.`);
  const gate = await host.call('gate_status');
  for (const source of gate.sources)
    assert.equal(source.items.find((i) => i.id === 'library_verified')?.pass, true, source.source_path);
});

test('a stored backup folder whose disk is gone is refused when the checklist opens', async () => {
  const page = host.page;
  const gone = join(host.root, 'unplugged', 'Backup');
  await page.evaluate((path) => localStorage.setItem('pm.backupFolder', path), gone);
  await button('Back').click();
  await page.locator('.erase-banner').getByRole('button', { name: 'See the checklist' }).click();
  await page.waitForSelector('.p5-target-msg.bad');
  assert.equal(await page.locator('.p5-target-msg b').textContent(), gone);
  assert.equal(await page.locator('.err-note').count(), 0);
  assert.equal(await button('Make my second copy').count(), 0);
  assert.doesNotMatch(await page.locator('.p5-target-msg').innerText(), /not_a_folder|os error|_/);
  await page.locator('.p5-backup').scrollIntoViewIfNeeded();
  await screenshot(page, 'checklist-gone');
});

test('a second copy on another disk: made, refused a second time, stopped, and made again', async (t) => {
  if (!mounted) return t.skip('mounting a second disk needs root');
  const page = host.page;
  const target = join(disk, 'Backup');
  mkdirSync(target);
  pick = [target];
  await button('Choose another folder').click();
  await page.getByText('Good spot for your second copy.').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('pm.backupFolder')), target);
  assert.equal(await page.locator('.p5-target-msg b').textContent(), target);

  // A second window that hears no events still offers the copy once it runs
  // in the first: the host refuses that start.
  const other = await host.newPage();
  await other.route('**/events', (route) => route.fulfill({ status: 204 }));
  await host.open(other);
  await other.locator('.receipt-card').waitFor();
  await button('Open the checklist', other).click();
  await other.getByText('Good spot for your second copy.').waitFor();

  // A copy of this library takes a moment; the host is held still while
  // each request is sent, so each lands while the copy runs.
  const hold = () => process.kill(host.child.pid, 'SIGSTOP');
  const release = () => process.kill(host.child.pid, 'SIGCONT');
  await button('Make my second copy').click();
  await page.getByRole('progressbar', { name: 'Making the second copy' }).waitFor();
  hold();
  try {
    await button('Make my second copy', other).click();
  } finally {
    release();
  }
  await other.locator('.p5-backup .err-note').waitFor();
  assert.match(await other.locator('.p5-backup .err-note').innerText(), /A second copy is already being made\. Wait for it to finish\./);
  await other.close();

  hold();
  try {
    await screenshot(page, 'checklist-copying');
    await button('Cancel', page.locator('.p5-backup')).click();
  } finally {
    release();
  }
  await page.getByText('Stopped. Nothing in the backup was replaced.').waitFor({ timeout: 60000 });
  await until('the host stopped', async () => (await host.call('backup_status')) === null);
  assert.equal(await button('Make my second copy').count(), 1);

  await button('Make my second copy').click();
  await page.getByText('Second copy made and checked').waitFor({ timeout: 240000 });
  const records = await host.call('backup_records');
  assert.equal(records[0].result, 'ok');
  assert.equal(records[0].path, target);
  await page.locator('.p5-records').waitFor();
  assert.match(await page.locator('.p5-records li').first().innerText(), /Copied/);
  await screenshot(page, 'checklist-copied');

  const gate = await host.call('gate_status');
  assert.deepEqual(
    gate.sources.map((s) => s.items.find((i) => i.id === 'second_copy')?.pass),
    gate.sources.map(() => true),
  );
});

test("the Done step's cloud section shows the same proof, and leads to the checklist", async () => {
  const page = host.page;
  await button('Back').click();
  await page.reload();
  await page.waitForSelector('.receipt-card');
  const section = page.locator('.done-cards .cloud-slot');
  await section.waitFor();
  assert.equal(await section.locator('#done-cloud-title').innerText(), 'Leaving Google Photos');
  const source = (await host.call('list_sources')).find((s) => s.kind === 'takeout_zip');
  const proof = await host.call('cloud_proof', { sourceId: source.id });
  await page.waitForFunction(
    (want) => document.querySelector('.cloud-slot .p5-sr')?.textContent === want,
    `${proof.total - proof.missing} of ${proof.total} accounted for`,
  );
  assert.equal(await section.locator('.p5-only-count').textContent(), String(proof.cloud_only));
  // The plan chosen in the flow is the one shown here.
  const savings = await host.call('savings', { planIds: ['google_one_2tb'] });
  await page.waitForFunction(
    (want) => document.querySelector('.cloud-slot .p5-save-total .p5-sr')?.textContent === want,
    `You can stop paying $${(savings.usd_per_year_cents / 100).toFixed(2)} a year`,
  );
  await section.evaluate((e) => e.scrollIntoView({ block: 'start' }));
  await screenshot(page, 'done-cloud');

  await button('Open the checklist').click();
  await page.waitForSelector('.p5-checklist');
  assert.equal(await page.locator('.p5-gate').count(), 2);
});

test('the sources are untouched and the page saw no errors', () => {
  assert.equal(treeSnapshot(trees), treeBefore, 'the sources are byte for byte and time for time as before');
  // The generated photos are JPEG-framed noise: their thumbnails answer 415
  // and the tiles show their no-preview face, which is not a fault.
  assert.deepEqual(host.problems.filter((p) => !/status of 415/.test(p)), []);
});
