// The Review screen against a real host, reached as a new person reaches
// it, from Import through the plan: a comparison that leaves nothing to look
// at, then a tree of 61 camera bursts and a few other photos scanned and
// compared, the feed paged, every key, the comparison view, the flick and
// the slow drag, the undo drawer, apply to all, the decisions back after the
// host starts again on the same home, and a save the host refuses.
// Screenshots go to $PM_SHOTS when it is set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeBurstTree, shotsOf } from '../fixtures/bursts.mjs';
import { drag } from '../fixtures/gestures.mjs';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { sleep, startHost, until as untilHolds } from './host.mjs';

const BURSTS = 61;

let host;
let tree;
let treeBefore;
/** Replies of review_groups the Review screen received: {cls, offset, limit, count}. */
let pages = [];

before(async () => {
  host = await startHost();
  tree = join(host.root, 'trees', 'bursts');
  const painter = await host.newPage();
  const files = await makeBurstTree(painter, tree, BURSTS, { reencoded: 3, copies: 2 });
  await painter.close();
  assert.equal(files.filter((f) => f.group < BURSTS).length, Array.from({ length: BURSTS }, (_, g) => shotsOf(g)).reduce((a, b) => a + b));
  treeBefore = treeSnapshot(tree);
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});


/** Waits until `check` answers true (it may be async), or fails naming `what`. */
const until = (what, check, timeout = 20000) => untilHolds(what, check, timeout);

const button = (name, page = host.page) => page.getByRole('button', { name, exact: true });

/** Loads the interface at Import and closes the welcome when it shows. */
async function openImport(h = host) {
  await h.open();
  await h.page.waitForSelector('.import');
  const skip = button('Skip', h.page);
  if (await skip.isVisible().catch(() => false)) await skip.click();
}

/** Requests of the Review screen: those sent once "Review the rest" is pressed. */
let reviewRequests = new WeakSet();
const followed = new WeakSet();
/** From Import through the plan to Review, recording the screen's pages of groups. */
async function openReview() {
  const page = host.page;
  if (!followed.has(host)) {
    followed.add(host);
    // The plan asks for groups of its own; only the screen's count here.
    page.on('request', (r) => {
      if (reviewRequests && r.url().endsWith('/invoke') && r.postDataJSON()?.cmd === 'review_groups') reviewRequests.add(r);
    });
    page.on('response', async (r) => {
      if (!reviewRequests?.has(r.request())) return;
      const { args } = r.request().postDataJSON();
      const reply = await r.json().catch(() => null);
      pages.push({ cls: args.class, offset: args.offset, limit: args.limit, count: reply?.ok?.length ?? null });
    });
  }
  reviewRequests = null;
  await openImport();
  await button('See the plan').click();
  await page.waitForSelector('.card.space');
  pages = [];
  reviewRequests = new WeakSet();
  await button('Review the rest').click();
  await page.waitForSelector('.app.is-review');
  assert.equal(await page.locator('.stepper .now').textContent(), '3Review');
  return page;
}

async function shot(name, target) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  // Pictures the host renders on first request may still be on their way.
  await host.page
    .waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 10000 })
    .catch(() => {});
  await (target ?? host.page).screenshot({ path: join(dir, `review-${name}.png`) });
}

// The test's own calls go through a page of their own, so the Review page's
// record of its requests holds only the screen's.
let probe = null;
/** Every burst group as the host stores it, in the host's order. */
async function stored() {
  if (probe?.host !== host) {
    const page = await host.newPage();
    await host.open(page);
    probe = { host, page };
  }
  return host.call('review_groups', { class: 'burst', offset: 0, limit: 200 }, probe.page);
}
const decisionOf = async (id) => (await stored()).find((g) => g.id === id).decision;

/** What the page shows of card `n` (1 = the first): its state and its tiles. */
const card = (n) =>
  host.page.evaluate((n) => {
    const el = document.querySelector(`.gcard[aria-label="Group ${n}"]`);
    if (!el) return null;
    return {
      id: Number(el.dataset.group),
      state: ['undecided', 'approved', 'changed'].find((s) => el.classList.contains(s)) ?? null,
      focused: el.classList.contains('focused'),
      tiles: [...el.querySelectorAll('.tile')].map((t) => ['keep', 'saved', 'aside'].find((s) => t.classList.contains(s)) ?? null),
    };
  }, n);
const focused = () => host.page.evaluate(() => document.querySelector('.gcard.focused')?.getAttribute('aria-label') ?? null);
const press = async (...keys) => {
  for (const k of keys) await host.page.keyboard.press(k);
};

test('a comparison with nothing to look at: Review, back from the build page, says so', async () => {
  // A home of its own, so the bursts' figures below stay their own.
  const other = await startHost();
  try {
    const plain = join(other.root, 'trees', 'plain');
    const painter = await other.newPage();
    await makeBurstTree(painter, plain, 0, { copies: 1 });
    await painter.close();
    await other.call('add_source', { path: plain });
    await other.call('start_scan');
    await until('the comparison ends', () => other.comparisonEnded(), 120000);
    await other.call('set_library', { path: join(other.root, 'Photo Library') });

    const page = other.page;
    await openImport(other);
    await button('See the plan', page).click();
    // A proven copy needs no look: the plan goes straight on to the build.
    await button('Build my library', page).click();
    await page.waitForSelector('.apply-lib');
    await button('Back', page).click();
    await page.waitForSelector('.review-none');
    assert.equal(await page.locator('.stepper .now').textContent(), '3Review');
    assert.equal(await page.locator('.review-none h1').textContent(), 'Nothing needs a look');
    assert.deepEqual(
      await page.locator('.review-none button').allTextContents(),
      ['Back', 'Build my library'],
    );
    if (process.env.PM_SHOTS) {
      mkdirSync(process.env.PM_SHOTS, { recursive: true });
      await sleep(800); // the mascot pops in
      await page.screenshot({ path: join(process.env.PM_SHOTS, 'review-nothing.png') });
    }
    assert.deepEqual(other.problems, []);
  } finally {
    assert.deepEqual(await other.stop(), { code: 0, signal: null }, other.stderr);
  }
});

test('scan and compare: 61 bursts and a few others need a look', async () => {
  assert.ok((await host.call('add_source', { path: tree })).some((s) => s.path === tree));
  await host.call('start_scan');
  // The finished scan starts the comparison; its counts arrive at its end.
  await until(
    'the comparison counts the bursts',
    async () => {
      if ((await host.call('scan_running')) || (await host.call('analysis_running'))) return false;
      const counts = await host.call('analysis_counts');
      return counts?.classes.some((c) => c.class === 'burst' && c.groups > 0);
    },
    120000,
  );
  const counts = await host.call('analysis_counts');
  const groups = Object.fromEntries(counts.classes.filter((c) => c.groups > 0).map((c) => [c.class, c.groups]));
  assert.equal(groups.burst, BURSTS);
  assert.equal(groups.duplicate, 2, 'the copies stored twice are proven and not asked about');
  assert.equal(Object.keys(groups).length, 3, JSON.stringify(groups));
  assert.equal(treeSnapshot(tree), treeBefore, 'the source is byte for byte and time for time as before');
});

test('the feed: 60 groups first, the 61st on scrolling, then the end line', async () => {
  const page = await openReview();
  await page.waitForSelector('.gcard');
  // Bursts come before look-alikes; proven copies have no pass.
  assert.deepEqual(
    await page.locator('.passes .pass').evaluateAll((b) => b.map((x) => x.textContent)),
    ['61Bursts', '3Look-alikes'],
  );
  assert.equal(await page.locator('.feed-intro h1, .feed-intro h2').first().textContent(), 'Bursts');
  await until('the first page', () => pages.length >= 1);
  assert.deepEqual(pages[0], { cls: 'burst', offset: 0, limit: 60, count: 60 });
  assert.equal(await page.locator('.feed-end').count(), 0, 'more may follow a full page');
  await until('the rule', async () => /of 61 groups/.test(await page.locator('.pass-progress').textContent()) && (await page.locator('.apply-btn').count()) === 1);
  // Each shot's capture time reaches its chips.
  assert.doesNotMatch(await page.locator('.gcard').first().locator('.tile-meta').allTextContents().then((t) => t.join(' ')), /No date/);
  await shot('feed');
  await shot('chips', page.locator('.gcard').first());

  const last = () => page.evaluate(() => Number([...document.querySelectorAll('.gnum')].pop()?.textContent ?? 0));
  for (let i = 0; i < 40 && (await last()) < BURSTS; i++) {
    await page.evaluate(() => {
      const feed = document.querySelector('.feed');
      feed.scrollTop = feed.scrollHeight;
    });
    await sleep(100);
  }
  assert.equal(await last(), BURSTS);
  assert.deepEqual(pages.slice(1), [{ cls: 'burst', offset: 60, limit: 60, count: 1 }], 'one more page, asked once');
  assert.match(await page.locator('.feed-end').textContent(), /^That's the last group\. Apply the rule or leave the rest as they are\.$/);
  assert.ok((await page.locator('.gcard').count()) <= 14, 'only the cards near the view exist');

  // Every group arrived riskiest first, each once, with its photos.
  const all = await stored();
  assert.equal(all.length, BURSTS);
  assert.equal(new Set(all.map((g) => g.id)).size, BURSTS);
  assert.deepEqual(
    all.map((g) => g.members.length).sort(),
    Array.from({ length: BURSTS }, (_, g) => shotsOf(g)).sort(),
  );
  await page.evaluate(() => {
    document.querySelector('.feed').scrollTop = 0;
  });
  assert.deepEqual(host.problems, []);
});

test('keys: J/K and arrows, S, Ctrl+Z, Enter, 1–4, Space into the comparison view, Z', async () => {
  const page = host.page;
  await until('the top of the feed', async () => (await card(1)) !== null);
  await press('j', 'j', 'k');
  assert.equal(await focused(), 'Group 2');
  await press('ArrowDown', 'ArrowDown', 'ArrowUp');
  assert.equal(await focused(), 'Group 3');
  await press('k');
  assert.equal(await focused(), 'Group 2');

  // S saves the focused photo too; Ctrl+Z takes it back, in the store too.
  const two = await card(2);
  assert.deepEqual(two.tiles.slice(0, 2), ['keep', 'aside']);
  await press('s');
  assert.deepEqual((await card(2)).tiles.slice(0, 2), ['keep', 'saved']);
  const members = (await stored()).find((g) => g.id === two.id).members;
  await until('the save is stored', async () => (await decisionOf(two.id))?.saved_file_ids?.[0] === members[1].file_id);
  await press('Control+j');
  assert.equal(await focused(), 'Group 2', 'other chords are ignored');
  await press('Control+z');
  assert.deepEqual((await card(2)).tiles.slice(0, 2), ['keep', 'aside']);
  await until('the undo is stored', async () => (await decisionOf(two.id)) === null);

  // Enter agrees and moves on; on a decided group it only moves on.
  await press('Enter');
  await until('Group 2 looks right', async () => (await card(2)).state === 'approved');
  await until('the focus moves on', async () => (await focused()) === 'Group 3');
  await until('the approval is stored', async () => (await decisionOf(two.id))?.saved_file_ids?.length === 0);
  await press('k', 'Enter');
  await until('Enter on a decided group moves on', async () => (await focused()) === 'Group 3');
  assert.equal((await card(3)).state, 'undecided');

  // 1–4 pick the keeper of a group of four.
  let n = 3;
  while ((await card(n)).tiles.length < 4) {
    await press('j');
    n++;
    await until(`Group ${n} focused`, async () => (await focused()) === `Group ${n}`);
  }
  const four = await card(n);
  const fourMembers = (await stored()).find((g) => g.id === four.id).members;
  for (const [key, at] of [['3', 2], ['4', 3], ['2', 1]]) {
    await press(key);
    assert.equal((await card(n)).tiles.indexOf('keep'), at, `key ${key}`);
    await until(`key ${key} is stored`, async () => (await decisionOf(four.id))?.keeper_file_id === fourMembers[at].file_id);
  }
  assert.equal((await card(n)).state, 'changed');

  // Space opens the comparison view at the focused photo; its own keys.
  await press(' ');
  await page.waitForSelector('[role="dialog"][aria-label="Compare photos"]');
  await sleep(300);
  await shot('compare');
  const flicker = () => page.getAttribute('.cmp-head button:has-text("Flicker")', 'aria-pressed');
  await press('f');
  assert.equal(await flicker(), 'true');
  await press('F');
  assert.equal(await flicker(), 'false');
  const shown = () => page.evaluate(() => [...document.querySelectorAll('.cmp-path')].pop().textContent);
  const first = await shown();
  await press('ArrowRight');
  const second = await shown();
  assert.notEqual(second, first);
  await press('ArrowLeft');
  assert.equal(await shown(), first);
  await press('ArrowRight', 'j', 'k');
  assert.deepEqual(await page.locator('.cmp-label').allTextContents(), ['Keep', 'Set aside']);
  await press('Escape');
  assert.equal(await page.locator('.cmp').count(), 0);
  assert.equal(await focused(), `Group ${n}`, 'J in the view moved nothing');
  const kept = fourMembers.findIndex((m) => second.endsWith(m.path.split('/').pop()));
  assert.ok(kept >= 0, `the shown photo ${second}`);
  assert.equal((await card(n)).tiles.indexOf('keep'), kept, 'K kept the shown photo');
  await until('K is stored', async () => (await decisionOf(four.id))?.keeper_file_id === fourMembers[kept].file_id);

  // Z undoes one step: the keeper before the view's.
  await press('z');
  assert.equal((await card(n)).tiles.indexOf('keep'), 1);
  await until('Z is stored', async () => (await decisionOf(four.id))?.keeper_file_id === fourMembers[1].file_id);
  assert.deepEqual(host.problems, []);
});

test('a quick flick approves, a slow drag springs back', async () => {
  const page = host.page;
  await page.evaluate(() => {
    document.querySelector('.feed').scrollTop = 0;
  });
  await sleep(300);
  const one = await card(1);
  assert.equal(one.state, 'undecided');
  const selector = '.gcard[aria-label="Group 1"]';
  const slow = await drag(page, { card: selector, distance: 40, moves: 8, gap: 100 });
  assert.match(slow, /translate/, 'the card follows the pointer');
  await sleep(600);
  assert.equal((await card(1)).state, 'undecided');
  assert.equal(await page.evaluate((s) => document.querySelector(s).style.transform, selector), '', 'sprung back');
  assert.equal(await decisionOf(one.id), null, 'nothing stored');

  // Moves sent back to back: a loaded machine stretches short timers, and a
  // flick slowed that way is no flick.
  await drag(page, { card: selector, distance: 40, moves: 4, gap: 0 });
  await until('the flick approves', async () => (await card(1)).state === 'approved');
  await until('the flick is stored', async () => (await decisionOf(one.id))?.saved_file_ids?.length === 0);
  assert.deepEqual(host.problems, []);
});

test("the undo drawer's third entry undoes three steps", async () => {
  const page = host.page;
  const before_ = await stored();
  const undoCount = async () => Number((await page.locator('.side-row .count').textContent()) ?? 0);
  const entries = await undoCount();
  // Three more groups agreed to, one after another.
  await press('j');
  const start = Number((await focused()).replace(/\D/g, ''));
  const agreed = [];
  for (let k = 0; agreed.length < 3 && k < 10; k++) {
    const at = start + k;
    await until(`Group ${at} focused`, async () => (await focused()) === `Group ${at}`);
    const c = await card(at);
    await press('Enter');
    if (c.state === 'undecided') {
      agreed.push(c.id);
      await until(`Group ${at} agreed`, async () => (await card(at)).state === 'approved');
    }
  }
  assert.equal(agreed.length, 3);
  await until('three more entries', async () => (await undoCount()) === entries + 3);
  for (const id of agreed) await until(`group ${id} stored`, async () => (await decisionOf(id)) !== null);

  await page.getByRole('button', { name: /^Undo/ }).first().click();
  const drawer = page.locator('.undo-drawer');
  await drawer.waitFor();
  assert.deepEqual((await drawer.locator('li button').allTextContents()).slice(0, 3), ['Undo', 'Undo to here', 'Undo to here']);
  await drawer.locator('li').nth(2).getByRole('button').click();
  await until('three steps undone', async () => (await undoCount()) === entries);
  for (const id of agreed) await until(`group ${id} cleared`, async () => (await decisionOf(id)) === null);
  assert.deepEqual(
    (await stored()).map((g) => g.decision),
    before_.map((g) => g.decision),
    'the store is as before the three',
  );
  await page.locator('.undo-drawer [aria-label="Close"]').click();
  assert.deepEqual(host.problems, []);
});

test('apply to all waits for "I checked my changes", then decides the rest', async () => {
  const page = host.page;
  const apply = page.locator('.apply-btn');
  assert.equal(await apply.isDisabled(), true, 'changed groups need a check first');
  const undecided = (await stored()).filter((g) => g.decision === null).length;
  await press('a');
  await sleep(300);
  assert.equal((await stored()).filter((g) => g.decision === null).length, undecided, 'A does nothing yet');

  await page.getByLabel('I checked my changes').check();
  assert.equal(await apply.isDisabled(), false);
  assert.match(await apply.textContent(), new RegExp(`apply to all ${undecided}`));
  await press('a');
  await until('every group decided', async () => (await stored()).every((g) => g.decision !== null));
  await page.waitForSelector('.pass-done');
  assert.match(await page.locator('.pass-done').textContent(), /Bursts: all sorted/);
  assert.equal(await page.getByRole('button', { name: 'Next: Look-alikes' }).count(), 1);
  assert.deepEqual(host.problems, []);
});

test('the decisions are back after the host starts again on the same home', async () => {
  const before_ = (await stored()).map((g) => [g.id, g.decision]);
  const root = host.root;
  assert.deepEqual(await host.stop({ keep: true }), { code: 0, signal: null }, host.stderr);
  host = await startHost({ root, open: false });
  const page = await openReview();
  await page.waitForSelector('.gcard');
  assert.deepEqual((await stored()).map((g) => [g.id, g.decision]), before_);
  await page.waitForSelector('.pass-done');
  assert.equal(await page.locator('.toast').count(), 0, 'decisions of a former visit are no milestone');
  // Every card shows its stored decision; none is undecided.
  for (let n = 1; n <= 5; n++) {
    const c = await card(n);
    const d = before_.find(([id]) => id === c.id)[1];
    assert.notEqual(c.state, 'undecided', `Group ${n}`);
    assert.equal(c.state === 'approved', d.saved_file_ids.length === 0 && c.tiles.indexOf('keep') === 0, `Group ${n}`);
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await sleep(300);
  await shot('dark');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(host.problems, []);
});

test('a save the host refuses shows the error note and rolls back', async () => {
  const page = host.page;
  // A build under way freezes the decisions: the host then refuses to save.
  const db = join(host.env.XDG_DATA_HOME, 'net.veldane.photomarmix', 'photo-marmix.db');
  execFileSync('sqlite3', [
    db,
    "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) SELECT id, '/lib', 'running', 'copy', 0, 0 FROM jobs",
  ]);
  const one = await card(1);
  const storedBefore = await decisionOf(one.id);
  await page.locator('.gcard[aria-label="Group 1"] .tile-pic').nth(1).click();
  await page.waitForSelector('.side .err-note');
  // A refusal the screen does not expect is worded as a failure, with the
  // host's own text kept for the details.
  assert.match(await page.locator('.side .err-note .err-line').textContent(), /^Something went wrong\./);
  assert.match(await page.locator('.side .err-note').textContent(), /apply_started: decisions cannot change once the library is being built/);
  await until('the card rolls back', async () => JSON.stringify((await card(1)).tiles) === JSON.stringify(one.tiles));
  assert.deepEqual(await decisionOf(one.id), storedBefore);
  host.problems = host.problems.filter((p) => !/status of 4\d\d|apply_started/.test(p));
  assert.deepEqual(host.problems, []);
  assert.equal(treeSnapshot(tree), treeBefore, 'the source is byte for byte and time for time as before');
});
