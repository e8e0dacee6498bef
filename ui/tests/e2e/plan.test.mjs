// The Plan step against a real host, as a person reaches it: a holiday tree
// scanned from Import and compared, then the Plan page with its library
// folder (the folder picker's one call answered by the test, everything
// else reaching the host), the space plan, an event renamed, the camera's
// clock fixed, a year guessed in the game used and an undated folder dated;
// all of it still there after a reload, and the source untouched.
// Screenshots go to $PM_SHOTS when it is set.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { CAMERA, makeTripTree } from '../fixtures/trip.mjs';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { sleep, startHost, until } from './host.mjs';

let host;
let tree;
let treeBefore;
let library;
/** The commands the page sent, in order, and the picker calls the test answered. */
const sent = [];
let picked = 0;

before(async () => {
  host = await startHost();
  tree = join(host.root, 'trees', 'trip');
  library = join(host.root, 'disk', 'Photo Library');
  mkdirSync(join(library, '..'), { recursive: true });
  const painter = await host.newPage();
  await makeTripTree(painter, tree);
  await painter.close();
  treeBefore = treeSnapshot(tree);
  // The native folder picker is the one call a browser cannot make: the
  // test answers it with the library folder; every other call goes on.
  await host.page.route('**/invoke', (route) => {
    const body = route.request().postDataJSON();
    sent.push(body?.cmd);
    if (body?.cmd !== 'plugin:dialog|open') return route.continue();
    picked++;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: [library] }) });
  });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});


// The test's own calls go through a page of their own, outside the route.
const call = (cmd, args = {}) => host.callAside(cmd, args);

const button = (name, scope = host.page) => scope.getByRole('button', { name, exact: true });
const EVENT = '2023-06-10 Summer 2023';
const RENAMED = '2023-06-10 Lyon and the Alps';

async function shot(name, target) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  // An event's pictures come once its row has stayed in view a moment.
  await sleep(400);
  await host.page
    .waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 10000 })
    .catch(() => {});
  await (target ?? host.page).screenshot({ path: join(dir, `plan-${name}.png`), fullPage: !target });
}

/** From the Import step to the Plan page, once the page knows the scan. */
async function openPlan() {
  const page = host.page;
  await page.waitForSelector('.import');
  const skip = button('Skip');
  if (await skip.isVisible().catch(() => false)) await skip.click();
  await button('See the plan').click();
  await page.waitForSelector('.card.organize');
}

test('scan and compare from Import, then the Plan page with what the comparison found', async () => {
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
  const counts = await call('analysis_counts');
  const groups = Object.fromEntries(counts.classes.filter((c) => c.groups > 0).map((c) => [c.class, c.groups]));
  assert.equal(groups.duplicate, 1, 'the photo stored twice is one proven copy');
  assert.equal(Object.values(groups).reduce((a, b) => a + b), 2, `the resent photo is the one group to look at: ${JSON.stringify(groups)}`);

  // A guess from the photo game, kept as a date to confirm.
  const { undated } = await call('game_photos', { dated: 0, undated: 3 });
  assert.ok(undated.length > 0);
  await call('game_suggest_year', { fileId: undated[0], year: 1998 });

  await button('See the plan').click();
  await page.waitForSelector('.card.organize .ev-row');
  await until('the camera clock', async () => (await page.locator('.clock').count()) > 0);
  assert.match(await page.locator('.card.dates').innerText(), new RegExp(`${CAMERA.model} runs 1 h behind`));
  assert.equal(await page.locator('.ev-row .ev-title').first().innerText(), EVENT);
  await shot('results');
});

test('the library folder from the picker, and its space plan', async () => {
  const page = host.page;
  const card = page.locator('.card.space');
  await button('Choose a folder', card).click();
  await until('the library folder', async () => (await card.locator('.lib-name').innerText().catch(() => '')).includes('Photo Library'));
  assert.equal(picked, 1, 'one picker call');
  const plan = await call('plan_space');
  assert.equal(plan.library, library);
  assert.equal(plan.library_ok, true);
  assert.equal(plan.enough, true);
  assert.ok(plan.free_bytes > plan.peak_bytes);
  const shown = await card.innerText();
  for (const row of ['Library size', 'Space needed at the peak', 'Free on that disk']) assert.match(shown, new RegExp(row));
  await shot('library', card);
});

test('an event renamed, the clock fixed, the guess used and a folder dated', async () => {
  const page = host.page;
  // The name.
  // While it is edited the name is an input's value, not the row's text.
  const id = await page.locator('.tree-li.k-event', { hasText: 'Summer 2023' }).getAttribute('data-id');
  const row = page.locator(`.tree-li[data-id="${id}"]`);
  await row.locator('.ev-title').click();
  await row.locator('.ev-input').fill('Lyon and the Alps');
  await row.locator('.ev-input').press('Enter');
  await until('the new name', async () => (await page.locator('.ev-row .ev-title').first().innerText()) === RENAMED);

  // The camera's clock.
  const dates = page.locator('.card.dates');
  const clock = dates.locator('.clock', { hasText: CAMERA.model });
  await button('Fix it', clock).click();
  await clock.locator('.tag', { hasText: 'Fixed' }).waitFor();

  // The game's guess.
  const guess = dates.locator('.clock.guess', { hasText: '1998' });
  await button('Use it', guess).click();
  await guess.waitFor({ state: 'detached' });

  // An undated folder.
  const folder = dates.locator('.nodate', { hasText: 'Shoebox' });
  await button('Date this folder', folder).click();
  await folder.locator('.year-in').fill('1995');
  await button('Date it', folder).click();
  // Marked dated, then gone from the list once the plan moves it into its year.
  await until('the folder dated', async () => (await dates.locator('.nodate:not(.dated)', { hasText: 'Shoebox' }).count()) === 0);
  await until('the year in the tree', async () => /1995/.test(await page.locator('.card.organize .tree-ul.root').innerText()));
  await shot('decided');
  assert.deepEqual(host.problems, []);
});

test('after a reload every choice is still there, and the source is untouched', async () => {
  const page = host.page;
  await page.reload({ waitUntil: 'load' });
  await openPlan();
  await until('the library card', async () => (await page.locator('.card.space .lib-name').innerText().catch(() => '')).includes('Photo Library'));
  await until('the renamed event', async () => (await page.locator('.ev-row .ev-title').first().innerText().catch(() => '')) === RENAMED);
  const dates = page.locator('.card.dates');
  await dates.locator('.clock', { hasText: CAMERA.model }).locator('.tag', { hasText: 'Fixed' }).waitFor();
  assert.equal(await dates.locator('.clock.guess').count(), 0, 'no guess left to confirm');
  assert.equal(await dates.locator('.nodate', { hasText: 'Shoebox' }).count(), 0, 'the dated folder left the undated ones');
  // The dated folder sits in its year now.
  assert.match(await page.locator('.card.organize .tree-ul.root').innerText(), /1995/);

  // The host holds the same.
  assert.equal((await call('plan_space')).library, library);
  const plan = await call('organize_plan');
  const event = plan.events.find((e) => e.folder?.endsWith('Lyon and the Alps'));
  assert.ok(event?.renamed, JSON.stringify(plan.events));
  assert.ok(!plan.undated.some((f) => f.folder.endsWith('/Shoebox')), JSON.stringify(plan.undated));
  const summary = await call('dates_summary');
  assert.deepEqual(summary.clock_offsets.map((c) => [c.model, c.offset_seconds, c.status]), [[CAMERA.model, 3600, 'accepted']]);
  assert.ok(summary.suggestions.every((s) => s.status !== 'pending'), JSON.stringify(summary.suggestions));
  await shot('reloaded');

  assert.equal(picked, 1, 'the picker was asked once');
  assert.ok(sent.includes('set_library') && sent.includes('organize_rename_event') && sent.includes('clock_offset_decide') && sent.includes('date_folder'));
  assert.equal(treeSnapshot(tree), treeBefore, 'the source is byte for byte and time for time as before');
  assert.deepEqual(host.problems, []);
});
