// The AI folder names panel against a real host: four days of loose photos,
// known only by their time, scanned and compared from Import, then on the
// Plan page the panel switched on without a client, the client put in
// place, a run stopped, a run that finds the person signed out and the
// "Try again" that names every event, and the names used, edited and
// turned down with the folder tree following.
//
// No real AI client runs: the host finds the stand-in (tests/support/
// fake_ai_client.cpp, from $PM_FAKE_AI_CLIENT) in its HOME as
// .local/bin/claude, acting out the scenario written beside it. The host's
// PATH is an empty folder and its fixed install folders lie under another
// empty one, so the machine's own client is never found. Screenshots go to
// $PM_SHOTS when it is set, at both window widths in light and dark.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { sleep, startHost, until } from './host.mjs';

// The stand-in client; beside pm-host's build folder when not given.
const FAKE_CLIENT =
  process.env.PM_FAKE_AI_CLIENT ?? (process.env.PM_HOST ? resolve(dirname(process.env.PM_HOST), '../tests/pm-fake-ai-client') : '');

/** The four days, three shots each a few minutes apart, in one year so it opens first. */
const DAYS = ['2019-03-03', '2019-05-05', '2019-07-07', '2019-09-09'];

let host;
let tree;
let treeBefore;
let clientDir;

before(async () => {
  assert.ok(existsSync(FAKE_CLIENT), `the stand-in AI client is missing: "${FAKE_CLIENT}" (set PM_FAKE_AI_CLIENT)`);
  const root = mkdtempSync(join(tmpdir(), 'pm-e2e-'));
  for (const empty of ['empty-path', 'no-root']) mkdirSync(join(root, empty));
  host = await startHost({
    root,
    hostEnv: { PATH: join(root, 'empty-path'), PM_HOST_AI_ROOT: join(root, 'no-root') },
  });
  clientDir = join(host.env.HOME, '.local', 'bin');
  tree = join(root, 'trees', 'days');
  makeDaysTree(tree, root);
  treeBefore = treeSnapshot(tree);
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

/** Small distinct JPEG files with a camera and a time each, and no place. */
function makeDaysTree(root, scratch) {
  mkdirSync(root, { recursive: true });
  const args = [];
  DAYS.forEach((day, d) => {
    for (let i = 0; i < 3; i++) {
      const n = d * 3 + i;
      const file = join(root, `IMG_${2000 + n}.jpg`);
      const hue = (n * 37) % 360;
      execFileSync('convert', [
        '-size', '320x240', `gradient:hsl(${hue},70%,40%)-hsl(${(hue + 150) % 360},70%,70%)`,
        '-fill', `hsl(${(hue + 90) % 360},80%,50%)`, '-draw', `circle ${60 + n * 17},${50 + n * 11} ${90 + n * 3},${120 + n * 5}`,
        '-quality', '90', file,
      ]);
      if (args.length) args.push('-execute');
      args.push('-overwrite_original', '-Make=Canon', '-Model=Canon EOS R6', `-DateTimeOriginal=${day.replace(/-/g, ':')} 1${i}:0${i}:00`);
      args.push('-ExposureTime=1/250', '-FNumber=2.8', '-ISO=100', file);
    }
  });
  const argFile = join(scratch, 'days-exiftool.args');
  writeFileSync(argFile, args.join('\n') + '\n');
  execFileSync('exiftool', ['-q', '-@', argFile], { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Puts the stand-in in place as `claude` with its steps; calls count from 0 again. */
function putClient(steps) {
  mkdirSync(clientDir, { recursive: true });
  const path = join(clientDir, 'claude');
  if (!existsSync(path)) {
    copyFileSync(FAKE_CLIENT, path);
    chmodSync(path, 0o700);
  }
  writeFileSync(join(clientDir, 'scenario.json'), JSON.stringify({ steps }));
  rmSync(join(clientDir, 'calls'), { force: true });
}
const clientCalls = () => {
  const file = join(clientDir, 'calls');
  return existsSync(file) ? Number(readFileSync(file, 'utf8')) : 0;
};
/** A step whose answer names the event `what`. */
const answer = (what) => ({
  stdout: `${JSON.stringify({ type: 'result', subtype: 'success', is_error: false, result: JSON.stringify({ what }) })}\n`,
});


const button = (name, scope = host.page) => scope.getByRole('button', { name, exact: true });
const panel = () => host.page.locator('.ai-wrap');
const note = () => panel().locator('.ai-note');
const rowOf = (day) => panel().locator('.ai-sug', { hasText: day });
const treeText = () => host.page.locator('.card.organize .tree-ul.root').innerText();

/** The panel at both window widths, light and dark. */
async function shots(name) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const page = host.page;
  // The action row stays at the window's foot and would cover the panel.
  await page.evaluate(() => document.querySelectorAll('.sticky-actions').forEach((e) => (e.style.position = 'static')));
  for (const width of [860, 1100]) {
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height: 720 });
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await panel().scrollIntoViewIfNeeded();
      await sleep(250);
      await panel().screenshot({ path: join(dir, `ai-names-${name}-${width}-${scheme}.png`) });
    }
  }
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
  await page.evaluate(() => document.querySelectorAll('.sticky-actions').forEach((e) => (e.style.position = '')));
}

test('the panel starts off, under the folder tree of the scanned days', async () => {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await page.fill('.path-field input', tree);
  await page.click('.path-field button[type="submit"]');
  await button('Scan').click();
  await button('See the plan').waitFor({ timeout: 60000 });
  await until(
    'the comparison ends',
    () => host.comparisonEnded(),
    120000,
  );
  const plan = await host.call('organize_plan');
  assert.deepEqual(
    plan.events.filter((e) => e.source === 'cluster').map((e) => e.start.slice(0, 10)),
    DAYS,
    JSON.stringify(plan.events),
  );
  await button('See the plan').click();
  await page.waitForSelector('.card.organize .ai-wrap');

  const toggle = panel().getByRole('switch', { name: 'Smarter folder names' });
  await until('the status', async () => await toggle.isEnabled());
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  assert.match(await panel().innerText(), /Off\. Your folders get names from old folders, albums, places and time\./);
  assert.equal(await button('Suggest names', panel()).count(), 0);
  await shots('off');
});

test('switched on without a client: the note and "Check again", which finds the client once it is there', async () => {
  const toggle = panel().getByRole('switch', { name: 'Smarter folder names' });
  await toggle.click();
  await note().waitFor();
  assert.equal(await toggle.getAttribute('aria-checked'), 'true');
  assert.match(await note().innerText(), /Claude's command line tool isn't on this computer\./);
  assert.equal(await button('Suggest names', panel()).count(), 0);
  assert.deepEqual(await host.call('ai_names_status'), { enabled: true, cli_found: false, cli_path: null, version: null });
  await shots('missing');

  putClient([{}]);
  await button('Check again', panel()).click();
  await button('Suggest names', panel()).waitFor();
  assert.equal(await note().count(), 0);
});

test('a running run follows its events, and "Stop" ends it without a word', async () => {
  putClient([{ sleep_ms: 60000, read_input: false }]);
  await button('Suggest names', panel()).click();
  const run = panel().locator('.ai-run');
  await until('the first event looked at', async () => /Looking at 2019-03-03 \(1 of 4\)/.test(await run.innerText().catch(() => '')));
  assert.equal(await panel().getByRole('switch').isDisabled(), true);
  await shots('running');

  await button('Stop', panel()).click();
  await run.waitFor({ state: 'detached', timeout: 30000 });
  assert.equal(await note().count(), 0);
  assert.equal(await panel().locator('.err-note').count(), 0, 'a stop asked for shows nowhere');
  assert.equal(await panel().locator('.actions').innerText(), 'Suggest names\nNo new names this time.');
});

test('signed out: the note and "Try again", which names every event', async () => {
  putClient([{ stderr: 'Not logged in \u00b7 Please run /login\n', exit: 1 }]);
  await button('Suggest names', panel()).click();
  await note().waitFor();
  assert.match(await note().innerText(), /Your Claude app is signed out\. Sign in there, then try again\. Nothing was sent\./);
  assert.equal(clientCalls(), 1, 'the run stopped at the first refusal');
  assert.equal(await panel().locator('.ai-sug').count(), 0);
  await shots('signed-out');

  putClient([answer('Birthday'), answer('Beach   day'), answer('Zoo'), answer('Museum')]);
  await button('Try again', panel()).click();
  await until('the run to end', async () => /4 names suggested\./.test(await panel().innerText()));
  assert.equal(await note().count(), 0);
  assert.equal(clientCalls(), 4);
  assert.equal(await panel().locator('.ai-sug').count(), 4);
  assert.match(await panel().locator('.dates-sec h4').innerText(), /^Suggested names\s*4$/);
  assert.match(await rowOf('2019-05-05').innerText(), /2019-05-05 Beach day\s+Suggested from the photos only/);
  await shots('suggested');
});

test('names used, edited and turned down, the folder tree following each used one', async () => {
  const page = host.page;
  // Used as it came.
  await button('Use it', rowOf('2019-03-03')).click();
  await rowOf('2019-03-03').waitFor({ state: 'detached' });
  await until('the used name in the tree', async () => (await treeText()).includes('2019-03-03 Birthday'));

  // Edited: blanks save nothing, then a name of the person's own.
  await button('Edit', rowOf('2019-05-05')).click();
  const input = rowOf('2019-05-05').getByRole('textbox', { name: 'Folder name' });
  await input.fill('   ');
  assert.equal(await button('Save', rowOf('2019-05-05')).isDisabled(), true);
  await input.press('Enter');
  await input.fill('  Our trip  ');
  await input.press('Enter');
  await rowOf('2019-05-05').waitFor({ state: 'detached' });
  await until('the edited name in the tree', async () => (await treeText()).includes('2019-05-05 Our trip'));

  // Turned down: the event keeps its own name.
  await button('No thanks', rowOf('2019-07-07')).click();
  await rowOf('2019-07-07').waitFor({ state: 'detached' });
  assert.match(await panel().locator('.dates-sec h4').innerText(), /^Suggested names\s*1\s*·\s*2 used$/);
  await shots('decided');

  const plan = await host.call('organize_plan');
  const byDay = Object.fromEntries(plan.events.map((e) => [e.start.slice(0, 10), e]));
  assert.equal(byDay['2019-03-03'].name, 'Birthday');
  assert.equal(byDay['2019-05-05'].name, 'Our trip');
  assert.equal(byDay['2019-07-07'].renamed, false);
  assert.ok(!(await treeText()).includes('Zoo'));
  const list = await host.call('ai_names_suggestions');
  assert.deepEqual(
    list.map((s) => [s.start.slice(0, 10), s.status, s.final_name]),
    [
      ['2019-03-03', 'accepted', 'Birthday'],
      ['2019-05-05', 'edited', 'Our trip'],
      ['2019-07-07', 'rejected', null],
      ['2019-09-09', 'pending', null],
    ],
  );
  // The page stays calm: no script error, no policy violation.
  await page.waitForTimeout(100);
  assert.deepEqual(host.problems, []);
  assert.equal(treeSnapshot(tree), treeBefore, 'the source is byte for byte and time for time as before');
});
