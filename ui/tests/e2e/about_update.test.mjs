// Updating from the About dialog against a real host and a loopback HTTPS
// release server (its own CA and minisign key): a release whose signature
// does not match, or an older signed build offered as newer, fails in words
// with the host's reason under "Details" and leaves the executable as it
// was; a good one downloads with its progress
// shown, is swapped in, and the restart runs the same process anew on the
// new file, which prints a new port line and serves the page again.
//
// The host is a copy of pm-host in a throw-away folder, never the build's
// own binary: the install replaces the file it runs from.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { screenshot, startHost } from './host.mjs';
import { startReleaseServer } from './release_server.mjs';

const TARGET = 'test-linux';

let dir;
let bin;
let exe;
let server;
let host;
let oldBytes;
let newBytes;

before(async () => {
  if (!process.env.PM_HOST) throw new Error('PM_HOST must name the pm-host binary');
  dir = mkdtempSync(join(tmpdir(), 'pm-e2e-update-'));
  bin = join(dir, 'bin');
  mkdirSync(bin);
  mkdirSync(join(dir, 'server'));
  exe = join(bin, 'pm-host');
  copyFileSync(process.env.PM_HOST, exe);
  chmodSync(exe, 0o755);
  oldBytes = readFileSync(exe);
  // Bytes after the end of an ELF file leave it runnable: a "new build"
  // that is told apart from the old one byte for byte.
  newBytes = Buffer.concat([oldBytes, Buffer.from('a newer build')]);
  server = await startReleaseServer(join(dir, 'server'));
  host = await startHost({
    host: exe,
    args: ['--update-endpoint', server.endpoint, '--update-key', server.publicKey, '--update-ca', server.caFile, '--update-target', TARGET],
    viewport: { width: 860, height: 720 },
  });
});
after(async () => {
  const ended = await host?.stop();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

const button = (name) => host.page.getByRole('button', { name, exact: true });
const statusText = () => host.page.locator('.about-status').textContent();

async function openAbout() {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await button('About, updates and help').click();
  await page.getByRole('dialog', { name: 'Photo Marmix' }).waitFor();
}

// Releases before and after any version this build can carry.
const older = '0.0.1';
const newer = '999.0.0';

/** The version line the dialog should show, as the host answers the version. */
async function versionLine() {
  const version = await host.call('plugin:app|version');
  assert.match(version, /^\d+\.\d+\.\d+/);
  return `Version ${version}`;
}

/** The running process's file, as the kernel sees it. */
const runningFile = () => readlinkSync(`/proc/${host.child.pid}/exe`);

test('About: a refused release, then install with progress and a restart onto the new file', async () => {
  const page = host.page;
  await openAbout();
  const shownVersion = await versionLine();
  await page.waitForFunction((v) => document.querySelector('.about-version')?.textContent === v, shownVersion);

  // An older release: the running version is current.
  server.offer({ version: older, file: newBytes, signature: server.sign(newBytes, older), target: TARGET });
  await button('Check for updates').click();
  await page.waitForSelector('.about-status.current');
  assert.equal(await statusText(), 'You have the latest version.');
  assert.equal(await button('Install and restart').count(), 0);

  // A signature made over other bytes: found, but refused at install.
  server.offer({ version: newer, file: newBytes, signature: server.sign(Buffer.concat([newBytes, Buffer.from('x')]), newer), target: TARGET });
  await button('Check for updates').click();
  await page.waitForSelector('.about-status.available');
  assert.equal(await statusText(), `Version ${newer} is ready.`);
  await screenshot(page, 'about-update-ready');
  await button('Install and restart').click();
  await page.waitForSelector('.about-status.failed', { timeout: 120000 });
  assert.equal(await statusText(), "Couldn't check for updates. Check your connection and try again.");
  await page.locator('.about-details summary').click();
  assert.match(await page.locator('.about-details .err-detail').textContent(), /does not match the file/);
  await screenshot(page, 'about-update-refused');
  // The handle is spent: only a new check offers the install again.
  assert.equal(await button('Install and restart').count(), 0);
  assert.ok(readFileSync(exe).equals(oldBytes), 'the executable is byte for byte as before');
  assert.deepEqual(readdirSync(bin), ['pm-host'], 'nothing left beside it');
  assert.equal(runningFile(), exe);

  // An older signed build offered as newer: refused before it is fetched.
  server.offer({ version: newer, file: newBytes, signature: server.sign(newBytes, older), target: TARGET });
  await button('Check for updates').click();
  await page.waitForSelector('.about-status.available');
  await button('Install and restart').click();
  await page.waitForSelector('.about-status.failed', { timeout: 120000 });
  await page.locator('.about-details summary').click();
  assert.match(await page.locator('.about-details .err-detail').textContent(), /signed as version 0\.0\.1, not the offered 999\.0\.0/);
  assert.ok(readFileSync(exe).equals(oldBytes), 'the executable is byte for byte as before');
  assert.deepEqual(readdirSync(bin), ['pm-host'], 'nothing written beside it');
  assert.equal(server.requests.filter((u) => u === '/release.bin').length, 1, 'only the first refusal fetched the file');

  // A good release, held part way so its progress can be seen.
  server.offer({ version: newer, file: newBytes, signature: server.sign(newBytes, newer), target: TARGET });
  server.holdAt(0.4);
  await button('Check for updates').click();
  await page.waitForSelector('.about-status.available');
  const restarted = host.nextPortLine(180000);
  const oldPort = host.port;
  await button('Install and restart').click();
  await page.waitForFunction(() => {
    const m = /^Downloading… (\d+)%$/.exec(document.querySelector('.about-status')?.textContent ?? '');
    return m !== null && Number(m[1]) > 0 && Number(m[1]) < 100;
  });
  await screenshot(page, 'about-update-progress');
  assert.equal(await button('Check for updates').isDisabled(), true, 'no second check while installing');
  assert.equal(await button('Install and restart').count(), 0);
  server.release();

  // The same process runs anew on the new file and prints a new port line.
  await restarted;
  assert.notEqual(host.port, oldPort);
  assert.equal(runningFile(), exe);
  assert.ok(readFileSync(exe).equals(newBytes), 'the new build is in place');
  assert.ok(readFileSync(join(bin, 'pm-host.previous')).equals(oldBytes), 'the old build is kept beside it');
  assert.deepEqual(readdirSync(bin).sort(), ['pm-host', 'pm-host.previous']);
  assert.equal(server.requests.filter((u) => u === '/release.bin').length, 2);

  // The page finds the new host, which still knows its update settings.
  const lost = host.problems.length;
  await host.open();
  await openAbout();
  await page.waitForFunction((v) => document.querySelector('.about-version')?.textContent === v, shownVersion);
  server.offer({ version: older, file: newBytes, signature: server.sign(newBytes, older), target: TARGET });
  await button('Check for updates').click();
  await page.waitForSelector('.about-status.current');
  await screenshot(page, 'about-update-after-restart');
  // The old host going away cuts the old page's event stream (and a retry
  // may find nobody listening, even after the new page has started loading
  // on a slow machine); the new page must see no trouble at all.
  const oldOrigin = `http://127.0.0.1:${oldPort}/`;
  assert.deepEqual(
    host.problems.slice(lost).filter((_, i) => !host.problemUrls[lost + i].startsWith(oldOrigin)),
    [],
  );
  assert.deepEqual(
    host.problems.filter(
      (p) => !/^console: Failed to load resource: net::ERR_(INCOMPLETE_CHUNKED_ENCODING|CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET)$/.test(p),
    ),
    [],
  );
});
