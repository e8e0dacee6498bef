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
// The host and the browser talk to a session bus of the test's own, which
// starts no services; on it a stand-in file manager records what the host
// asks it to show. Nothing reaches the desktop's real bus.
//
// The second copy needs a disk other than the library's: a small tmpfs of
// its own, which only root may mount; without it those parts are skipped.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { makeTree, treeSnapshot } from '../fixtures/tree.mjs';
import { sleep, startHost, until } from './host.mjs';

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
/** The private session bus and the stand-in file manager on it, while they run. */
let bus = null;
let fileManager = null;
/** Where the stand-in writes "show URI|STARTUP_ID" for each item it is asked to show. */
let shown = null;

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

/** Waits for the entrances and colour changes under way to end; endless ones go on. */
function settled(page) {
  return page.evaluate(() =>
    Promise.race([
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
      new Promise((ok) => setTimeout(ok, 5000)),
    ]),
  );
}

/**
 * The state in view, whole page, at both window widths in light and dark
 * with reduced motion, into PM_SHOTS when that names a folder; the page is
 * left as it was.
 */
async function shots(page, name) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  const size = page.viewportSize();
  for (const width of [860, 1100])
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height: size.height });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await settled(page);
      await page.screenshot({ path: join(dir, `${name}-${width}-${scheme}.png`), fullPage: true });
    }
  await page.emulateMedia({ colorScheme: null, reducedMotion: null });
  await page.setViewportSize(size);
}


/** Starts `argv` and resolves with the child once its first stdout line answers `ready(line)`. */
function spawnUntil(argv, env, ready) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((ok, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error(`${argv[0]} did not answer`)), 10000);
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error(`${argv[0]} ended (${code}) before it was ready`)));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const line = text.slice(0, nl).trim();
      if (ready(line)) ok({ child, line });
      else fail(new Error(`${argv[0]} said ${line}`));
    });
  });
}

/** Ends a child this test started and waits for it. */
async function end(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((ok) => child.on('exit', ok));
  child.kill('SIGTERM');
  await gone;
}

/**
 * Records every sound the page starts, by name, in `window.__pmSounds`: the
 * player fetches each effect once, decodes it and starts a buffer source
 * per play, so the bytes are followed from the fetch to the start.
 */
function recordSounds() {
  const names = new WeakMap();
  const heard = [];
  Object.defineProperty(window, '__pmSounds', { value: heard });
  const fetchNow = window.fetch;
  window.fetch = async function (input, init) {
    const res = await fetchNow.call(this, input, init);
    const m = /\/sfx\/([\w-]+)\.mp3$/.exec(String(input?.url ?? input));
    if (m) {
      const bytes = res.arrayBuffer.bind(res);
      res.arrayBuffer = async () => {
        const b = await bytes();
        names.set(b, m[1]);
        return b;
      };
    }
    return res;
  };
  const decode = BaseAudioContext.prototype.decodeAudioData;
  BaseAudioContext.prototype.decodeAudioData = function (bytes, ...rest) {
    const name = names.get(bytes);
    return decode.call(this, bytes, ...rest).then((buffer) => {
      if (name) names.set(buffer, name);
      return buffer;
    });
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    heard.push(names.get(this.buffer) ?? 'unknown');
    return start.apply(this, args);
  };
}

before(async () => {
  // The bus comes first: the host and the browser take its address from the
  // environment they start with, so neither ever sees the desktop's own.
  const conf = resolve(fileURLToPath(new URL('../../../tests/dbus/session.conf', import.meta.url)));
  try {
    bus = await spawnUntil(['dbus-daemon', `--config-file=${conf}`, '--nofork', '--print-address=1'], process.env, (l) =>
      l.startsWith('unix:'),
    );
    process.env.DBUS_SESSION_BUS_ADDRESS = bus.line;
  } catch {
    // No bus of our own: point at none rather than the desktop's.
    bus = null;
    process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/pm-test-bus';
  }
  host = await startHost({ viewport: { width: 860, height: 720 } });
  const standIn = process.env.PM_FAKE_FILE_MANAGER;
  if (bus && standIn && existsSync(standIn)) {
    shown = join(host.root, 'file-manager.log');
    fileManager = (await spawnUntil([standIn, 'serve', shown], { ...host.env, DBUS_SESSION_BUS_ADDRESS: bus.line }, (l) => l === 'ready')).child;
  }
  await host.context.addInitScript(recordSounds);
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
  await end(fileManager);
  await end(bus?.child);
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
  await shots(page, 'leave-export');
  await button('Open Google Takeout').click();
  await button('I have my export').click();
  assert.equal(await current(), '2Add it');
  assert.match(await page.locator('.p5-wcard').textContent(), /The sources you added don't look like a Google Photos export\./);
  assert.equal(await button('Next').isDisabled(), true, 'Next waits for an export');

  pick = [zip];
  await button('Add Takeout zips').click();
  await page.waitForSelector('.p5-exports li');
  assert.equal(await page.locator('.p5-exports b').textContent(), 'takeout-20240101T000000Z-001.zip');
  await shots(page, 'leave-add');
  await button('Next').click();
  assert.equal(await current(), '3Sort');
  assert.equal(await page.locator('.p5-wsteps button').nth(3).isDisabled(), true, 'no proof before the build');
  await shots(page, 'leave-sort');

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
    () => host.comparisonEnded(),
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
  // The pages paged in read as one grid: every row but the last is full.
  await page.locator('.p5-only-grid').scrollIntoViewIfNeeded();
  await settled(page);
  const rows = await page.locator('.p5-only-grid li').evaluateAll((tiles) => {
    const perRow = new Map();
    for (const tile of tiles) {
      const top = Math.round(tile.getBoundingClientRect().top);
      perRow.set(top, (perRow.get(top) ?? 0) + 1);
    }
    return [...perRow.values()];
  });
  assert.ok(rows.length > 1 && rows.slice(0, -1).every((n) => n === rows[0]) && rows.at(-1) <= rows[0], `tiles per row: ${rows}`);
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
  await shots(page, 'leave-proof');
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
  await shots(page, 'checklist-refused');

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
  await shots(page, 'checklist-gone');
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
    await shots(page, 'checklist-copying');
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
  await shots(page, 'checklist-copied');

  const gate = await host.call('gate_status');
  assert.deepEqual(
    gate.sources.map((s) => s.items.find((i) => i.id === 'second_copy')?.pass),
    gate.sources.map(() => true),
  );
});

/** The sounds the page has started since it loaded. */
const sounds = () => host.page.evaluate(() => [...window.__pmSounds]);
/** Waits until the page has started no sound for a second; the sounds so far. */
async function quiet() {
  let before = -1;
  for (;;) {
    const now = await sounds();
    if (now.length === before) return now;
    before = now.length;
    await sleep(1000);
  }
}
const heardSince = async (mark) => (await quiet()).slice(mark.length);

test('each passing source is celebrated once per opening, and shown in the file manager', async (t) => {
  if (!mounted) return t.skip('no source passes without the second copy, which needs a second disk');
  assert.ok(fileManager, 'the stand-in file manager runs on the private bus (PM_FAKE_FILE_MANAGER)');
  const page = host.page;
  const gate = await host.call('gate_status');
  assert.equal(gate.sources.length, 2);
  await button('Back').click();
  // A fresh page, so the sounds counted are this opening's alone; the Done
  // step cheers and its proof celebrates first.
  await page.reload();
  await page.waitForSelector('.cloud-slot .p5-sr');
  let mark = await quiet();
  await button('Open the checklist').click();
  await page.waitForFunction(() => document.querySelectorAll('.p5-gate.safe').length === 2);
  assert.equal(await page.locator('.p5-count').textContent(), '2 of 2 sources safe to erase');
  // Each card bursts on its own; the player starts one sound for two plays at the same moment.
  for (const card of await page.locator('.p5-gate.safe').all()) assert.equal(await card.locator('.p5-safe .spark').count(), 26);
  assert.deepEqual((await heardSince(mark)).filter((s) => s === 'levelup'), ['levelup'], 'celebrated on opening');

  // Reading the library back asks for the gate again: nothing is celebrated twice.
  mark = await sounds();
  await button('Run verify', checklist()).click();
  await page.waitForSelector('.p5-verified.ok');
  await button('Run verify', checklist()).waitFor();
  const again = await heardSince(mark);
  assert.ok(again.includes('scan-done'), `the read-back was heard: ${again}`);
  assert.deepEqual(again.filter((s) => s === 'levelup'), [], 'no second celebration while open');

  // "Show in the file manager" reaches the desktop's file manager with the source's own address.
  let want = '';
  for (const source of gate.sources) {
    const card = page.locator('.p5-gate.safe').filter({ has: page.locator('.mono', { hasText: source.source_path }) });
    mark = await sounds();
    await button('Show in the file manager', card).click();
    want += `show ${pathToFileURL(source.source_path).href}|\n`;
    await until(`${source.source_path} shown`, () => existsSync(shown) && readFileSync(shown, 'utf8') === want, 10000);
    assert.ok((await heardSince(mark)).includes('tick'), 'a shown source ticks');
  }
  assert.equal(readFileSync(shown, 'utf8'), want);
  assert.equal(await page.locator('.p5-toast.bad').count(), 0);
  await shots(page, 'checklist-safe');

  // Opened again, the checklist greets the passing sources once more, once.
  await button('Back').click();
  await page.waitForSelector('.receipt-card');
  mark = await quiet();
  await button('Open the checklist').click();
  await page.waitForFunction(() => document.querySelectorAll('.p5-gate.safe').length === 2);
  assert.deepEqual((await heardSince(mark)).filter((s) => s === 'levelup'), ['levelup'], 'celebrated on the next opening');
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
  await shots(page, 'done-cloud');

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
