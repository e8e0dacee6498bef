// The library build against a real host, as a person goes through it: the
// Apply step's summary (first without a library folder), the confirmation
// and its ways out, the build with its phases, a pause and a resume, a build
// stopped by a full disk and resumed once there is room, the hand-over to
// Done, the receipt, a read-back of the library, the library and its
// manifest opened by the desktop's default handler (a recorder here), the
// tidy-up, and the Done step with reduced motion.
//
// The library lies on a small tmpfs of its own, so the disk can fill up on
// purpose; mounting needs root, and without it the full-disk part is skipped.
// Screenshots go to $PM_SHOTS when it is set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeTripTree } from '../fixtures/trip.mjs';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { startHost, until } from './host.mjs';

let host;
let tree;
let treeBefore;
let disk;
let library;
let record;
let mounted = false;
let picked = 0;

/** Extra photos, big enough that a build takes a moment to copy and read back. */
const BULK = 160;


/** Noise photos drawn and encoded by the browser, each distinct and about 300 KB. */
async function paintBulk(page, dir, count) {
  mkdirSync(dir, { recursive: true });
  for (let start = 0; start < count; start += 20) {
    const n = Math.min(20, count - start);
    const pictures = await page.evaluate(
      async ([start, n]) => {
        const canvas = new OffscreenCanvas(1024, 768);
        const ctx = canvas.getContext('2d');
        const out = [];
        for (let k = start; k < start + n; k++) {
          let seed = k * 2654435761;
          const r = () => ((seed = (Math.imul(seed, 1103515245) + 12345) | 0) >>> 0) / 4294967296;
          const img = ctx.createImageData(1024, 768);
          for (let i = 0; i < img.data.length; i += 4) {
            img.data[i] = r() * 255;
            img.data[i + 1] = r() * 255;
            img.data[i + 2] = r() * 255;
            img.data[i + 3] = 255;
          }
          ctx.putImageData(img, 0, 0);
          const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.6 });
          const bytes = new Uint8Array(await blob.arrayBuffer());
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          out.push(btoa(text));
        }
        return out;
      },
      [start, n],
    );
    pictures.forEach((p, i) => writeFileSync(join(dir, `DSC_${String(start + i).padStart(4, '0')}.jpg`), Buffer.from(p, 'base64')));
  }
}

/**
 * The desktop's default handler for folders and CSV files: a script that
 * writes what it was asked to open, found through the host's own XDG folders.
 */
function installRecorder() {
  record = join(host.root, 'opened.txt');
  const script = join(host.root, 'recorder.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  const apps = join(host.env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'pm-test-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nMimeType=inode/directory;text/csv;\nExec=${script} %f\n`,
  );
  mkdirSync(host.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    join(host.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\ninode/directory=pm-test-recorder.desktop\ntext/csv=pm-test-recorder.desktop\n',
  );
}
const opened = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);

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
const resizeDisk = (kb) => execFileSync('mount', ['-o', `remount,size=${kb}k`, disk], { stdio: 'pipe' });
const usedKb = () => Number(execFileSync('df', ['--output=used', '-k', disk], { encoding: 'utf8' }).trim().split('\n')[1]);

before(async () => {
  host = await startHost();
  tree = join(host.root, 'trees', 'trip');
  disk = join(host.root, 'disk');
  mkdirSync(disk, { recursive: true });
  mounted = mountDisk(400);
  library = join(disk, 'Photo Library');
  const painter = await host.newPage();
  await makeTripTree(painter, tree);
  await paintBulk(painter, join(tree, 'Camera roll'), BULK);
  await painter.close();
  treeBefore = treeSnapshot(tree);
  installRecorder();
  // The native folder picker is the one call a browser cannot make: the
  // test answers it with the library folder; every other call goes on.
  await host.page.route('**/invoke', (route) => {
    if (route.request().postDataJSON()?.cmd !== 'plugin:dialog|open') return route.continue();
    picked++;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: [library] }) });
  });
});
after(async () => {
  // The host goes first: nothing may hold the library's disk while it is unmounted.
  const ended = await host?.stop({ keep: mounted });
  if (mounted) {
    execFileSync('umount', [disk]);
    execFileSync('rm', ['-rf', '--one-file-system', host.root]);
  }
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

// The test's own calls go through a page of their own, outside the route.
const call = (cmd, args = {}) => host.callAside(cmd, args);

const button = (name, scope = host.page) => scope.getByRole('button', { name, exact: true });
const title = () => host.page.locator('.stage h1').first().innerText();
const dialog = () => host.page.getByRole('alertdialog');

async function shot(name) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await host.page.screenshot({ path: join(dir, `apply-${name}.png`), fullPage: true });
}

test('scan and compare, then Apply without a library folder warns and leads to the plan', async () => {
  const page = host.page;
  await call('add_source', { path: tree });
  await call('start_scan');
  await until(
    'the comparison ends',
    () => host.comparisonEnded(),
    240000,
  );
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await button('See the plan').click();
  await button('Review the rest').click();
  await button('Leave the rest as they are and finish').click();
  await page.getByText('Choose a library folder on the plan first.').waitFor();
  assert.equal(await button('Build my library').isDisabled(), true);
  await shot('no-library');
  await button('Go to the plan').click();
  await page.locator('.card.space').waitFor();
});

test('the summary page shows what the build will do', async () => {
  const page = host.page;
  await button('Choose a folder', page.locator('.card.space')).click();
  await until('the library folder', async () => (await call('plan_space')).library === library);
  assert.equal(picked, 1);
  await button('Skip review and keep everything').click();
  await page.locator('.apply-lib').waitFor();
  const summary = await call('apply_summary');
  assert.equal(summary.library, library);
  assert.equal(await page.locator('.apply-lib b').innerText(), 'Photo Library');
  assert.equal(await page.locator('.apply-lib-path').getAttribute('title'), library);
  const figures = await page.locator('.hero-stats .hero-n').allInnerTexts();
  await until('the figures counted up', async () => {
    const shown = await page.locator('.hero-stats .hero-n').allInnerTexts();
    return shown.join('|') === [summary.kept, summary.set_aside, summary.proven_copies].map((n) => n.toLocaleString('en-US')).join('|');
  });
  assert.equal(figures.length, 3);
  assert.match(await page.locator('.sum-lines').innerText(), new RegExp(`${summary.files_in} files from your sources are all accounted for`));
  await shot('summary');
});

test('the confirmation closes with Escape and the backdrop, and Build it starts the build', async () => {
  const page = host.page;
  await button('Build my library').click();
  await dialog().waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Build it');
  await page.keyboard.press('Escape');
  await dialog().waitFor({ state: 'detached' });
  await button('Build my library').click();
  await dialog().waitFor();
  await page.mouse.click(4, 4);
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await call('apply_status'), null, 'nothing started yet');

  await host.listen('apply-progress');
  // The host holds every copy until the pause, so the build is paused in
  // its copy phase however fast this machine copies.
  await call('hold_builds', { hold: true });
  await button('Build my library').click();
  await button('Build it', dialog()).click();
  await button('Pause').click();
  await until('paused', async () => (await title()) === 'Paused. Pick up any time.');
  await until('the host paused', async () => (await call('apply_status'))?.state === 'paused');
  await call('hold_builds', { hold: false });
  const status = await call('apply_status');
  assert.equal(status.phase, 'copy', 'paused while copying');
  assert.ok(status.work_done < status.work_total, `work left: ${status.work_done}/${status.work_total}`);
  assert.match(await page.locator('.run-meter').innerText(), /Paused/);
  await shot('paused');
});

test('a build that fills the disk fails, and resumes once there is room', async (t) => {
  if (!mounted) return t.skip('mounting a small disk needs root');
  const page = host.page;
  // Just over what is already written: the next photos no longer fit.
  resizeDisk(usedKb() + 512);
  await button('Resume').click();
  await until('the build failed', async () => (await title()) === 'Something stopped the build', 120000);
  assert.match(await page.locator('.err-note').innerText(), /The disk is full\./);
  assert.match((await call('apply_status')).error, /No space left on device/);
  await shot('failed');
  resizeDisk(400 * 1024);
  await button('Resume').click();
  await until('running again', async () => (await title()) !== 'Something stopped the build');
});

test('the build goes through its phases and hands over to Done', async () => {
  const page = host.page;
  if ((await title()) === 'Paused. Pick up any time.') await button('Resume').click();
  await until('built', async () => (await title()) === 'Your library is built!', 240000);
  const since = Date.now();
  const phases = [...new Set((await host.seen('apply-progress')).map((s) => s.phase))];
  for (const phase of ['copy', 'verify', 'manifest']) assert.ok(phases.includes(phase), `phases seen: ${phases}`);
  await page.locator('.receipt-card').waitFor({ timeout: 5000 });
  const waited = Date.now() - since;
  assert.ok(waited >= 1000 && waited < 4000, `handed over after ${waited} ms`);
});

test('the receipt, a read-back, and the library and manifest opened', async () => {
  const page = host.page;
  const receipt = await call('apply_receipt');
  assert.equal(receipt.lost, 0);
  await until('the receipt counted up', async () =>
    (await page.locator('.rc-line').allInnerTexts()).join('|') ===
    [
      ['Files in', receipt.files_in],
      ['Kept in your library', receipt.kept],
      ['Copies set aside', receipt.set_aside],
      ['Proven copies, not needed', receipt.proven_copies],
    ]
      .map(([l, n]) => `${l}\n${n.toLocaleString('en-US')}`)
      .join('|'),
  );
  assert.match(await page.locator('.completeness').innerText(), new RegExp(`All ${receipt.accounted} files accounted for · 0 lost`));

  await button('Run verify').click();
  await until('the check', async () => /read back and match/.test(await page.locator('.verify-line').innerText()));
  const check = (await call('apply_receipt')).last_check;
  assert.equal(check.problems, 0);
  assert.equal(await page.locator('.verify-line').innerText(), `All ${check.files.toLocaleString('en-US')} files read back and match. Nothing lost.`);
  await until('verified', async () => (await page.locator('.verify-head h3').innerText()) === 'Verified');

  await button('Open library in the file manager').click();
  await until('the folder opened', async () => opened().includes(library));
  await button('View manifest').click();
  await until('the manifest opened', async () => opened().includes(join(library, 'manifest.csv')));
  assert.equal(await page.locator('.verify-card .err-note').count(), 0);
  await shot('done');
});

test('the tidy-up gathers every print once', async () => {
  const page = host.page;
  await button('Let the marmix tidy up').click();
  assert.equal(await page.locator('.cb-marm').isDisabled(), true);
  await until('all gathered', async () => (await page.locator('.cb-print.gone').count()) === 9, 10000);
  await until('the last word', async () => /you can get back!$/.test(await page.locator('.cb-say').innerText().catch(() => '')), 10000);
  assert.equal(await page.locator('.cb-marm').getAttribute('aria-label'), 'The marmix');
  await shot('tidied');
});

test('with reduced motion the Done step opens tidied and still', async () => {
  const page = await host.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await host.open(page);
  await page.locator('.receipt-card').waitFor();
  assert.equal(await page.locator('.cb-print.gone').count(), 9);
  assert.equal(await page.locator('.cb-marm').isDisabled(), true);
  assert.equal(await page.locator('.sparks, .cb-confetti').count(), 0);
  await page.close();
});

test('the sources are untouched and the page saw no errors', () => {
  assert.equal(treeSnapshot(tree), treeBefore);
  assert.deepEqual(host.problems, []);
});
