// The About dialog against a real host: the version the platform gives, the
// credits the back end carries, a diagnostics report written where the save
// dialog (answered by the test) pointed, a save the back end refuses, and a
// failed update check shown in words with its failure under "Details". The
// updater is answered by the test too, so nothing here reaches the internet.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { screenshot, startHost } from './host.mjs';

let host;
before(async () => {
  host = await startHost({ viewport: { width: 860, height: 720 } });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

/**
 * Answers the page's calls named in `answers` (a value, or a function of the
 * arguments) the way the host would; every other call goes to the host.
 */
async function answerCalls(page, answers) {
  await page.route('**/invoke', async (route) => {
    const call = JSON.parse(route.request().postData() ?? '{}');
    if (!Object.prototype.hasOwnProperty.call(answers, call.cmd)) return route.continue();
    const a = answers[call.cmd];
    const envelope = typeof a === 'function' ? a(call.args) : a;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(envelope) });
  });
}

test('About: version, credits, diagnostics export, a failed update check', async () => {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = page.getByRole('button', { name: 'Skip', exact: true });
  if (await skip.isVisible().catch(() => false)) await skip.click();

  const out = join(host.root, 'reports');
  mkdirSync(out);
  const saveAnswers = [join(out, 'report'), join(out, 'report.txt'), 'reports/report.txt'];
  await answerCalls(page, {
    'plugin:dialog|save': () => ({ ok: saveAnswers.shift() ?? null }),
    'plugin:updater|check': { err: 'error sending request for url (https://example.invalid/latest.json): dns error' },
  });

  await page.getByRole('button', { name: 'About, updates and help' }).click();
  const dialog = page.getByRole('dialog', { name: 'Photo Marmix' });
  await dialog.waitFor();

  const version = await host.invoke('plugin:app|version');
  const wantVersion = 'ok' in version && version.ok ? `Version ${version.ok}` : 'Version unknown';
  await page.waitForFunction((v) => document.querySelector('.about-version')?.textContent === v, wantVersion);

  const credits = await host.call('attributions');
  await page.waitForFunction(() => !/Loading…/.test(document.querySelector('.about')?.textContent ?? ''));
  const shown = await page.locator('.credits > li').allTextContents();
  if (credits.length) assert.deepEqual(shown, credits);
  else assert.match(await dialog.textContent(), /Credits are in the app's documentation\./);

  // A name without ".txt" is written with it added.
  await page.getByRole('button', { name: 'Export diagnostics' }).click();
  await page.waitForSelector('.about-saved');
  // The support address is a build setting (PM_SUPPORT_EMAIL, else the default).
  const support = process.env.PM_SUPPORT_EMAIL || 'support@photomarmix.veldane.net';
  assert.equal(await page.locator('.about-mail').textContent(), support);
  assert.equal(await page.locator('.about-saved').textContent(), `Saved. Attach it to an email to ${support}.`);
  const report = readFileSync(join(out, 'report.txt'), 'utf8');
  assert.ok(report.length > 0);
  assert.doesNotMatch(report, new RegExp(host.root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'no folder names in the report');

  // Refusals come in words, and the dialog stays usable for the next try.
  for (const sentence of [
    "There's already a file with that name there. Pick another name.",
    'Pick a place to save it.',
  ]) {
    await page.getByRole('button', { name: 'Export diagnostics' }).click();
    await page.waitForFunction((want) => document.querySelector('.about-export .err-line')?.textContent === want, sentence);
    assert.equal(await page.getByRole('button', { name: 'Export diagnostics' }).isDisabled(), false);
  }
  assert.equal(readFileSync(join(out, 'report.txt'), 'utf8'), report, 'the first report stays as it was');

  await page.getByRole('button', { name: 'Check for updates' }).click();
  await page.waitForSelector('.about-status.failed');
  assert.equal(await page.locator('.about-status').textContent(), "Couldn't check for updates. Check your connection and try again.");
  await page.locator('.about-details summary').click();
  await screenshot(page, 'about-failed-check');
  assert.match(await page.locator('.about-details .err-detail').textContent(), /dns error$/);
  assert.equal(await page.getByRole('button', { name: 'Install and restart' }).count(), 0);

  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'About, updates and help');
  assert.deepEqual(host.problems, []);
});
