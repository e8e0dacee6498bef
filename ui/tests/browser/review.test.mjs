// The Review screen in Chromium over an in-memory host: paging as the feed
// scrolls, the flick and the slow drag, and the keyboard through the
// comparison view.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { drag } from '../fixtures/gestures.mjs';
import { openGallery } from './page.mjs';

let gallery;
before(async () => {
  gallery = await openGallery();
});
after(async () => {
  await gallery?.close();
});

const lastNumber = (page) => page.evaluate(() => Number([...document.querySelectorAll('.gnum')].pop()?.textContent ?? 0));
const cardState = (page, n) =>
  page.evaluate((n) => {
    const card = [...document.querySelectorAll('.gcard')].find((c) => c.getAttribute('aria-label') === `Group ${n}`);
    return card ? ['undecided', 'approved', 'changed'].find((s) => card.classList.contains(s)) : null;
  }, n);

test('61 groups: 60 first, the 61st on scrolling, then the end line', async () => {
  const { page, problems, close } = await gallery.screen('review-bursts');
  await page.waitForSelector('.gcard');
  assert.equal(await page.locator('.feed-end').count(), 0, 'more may follow after a full page');
  for (let i = 0; i < 20 && (await lastNumber(page)) < 61; i++) {
    await page.evaluate(() => {
      const feed = document.querySelector('.feed');
      feed.scrollTop = feed.scrollHeight;
    });
    await page.waitForTimeout(100);
  }
  assert.equal(await lastNumber(page), 61);
  assert.match(await page.locator('.feed-end').textContent(), /^That's the last group\./);
  // Only the cards near the view exist.
  assert.ok((await page.locator('.gcard').count()) <= 14, 'a virtual list');
  assert.deepEqual(problems, []);
  await close();
});

test('a quick flick approves, a slow drag springs back, a drag from a photo does not move the card', async () => {
  const { page, problems, close } = await gallery.screen('review-bursts');
  await page.waitForSelector('.gcard');

  const fromTile = await drag(page, { distance: 60, moves: 6, gap: 0, from: '.tile-pic' });
  assert.equal(fromTile, '', 'the card stays put');
  assert.equal(await cardState(page, 1), 'undecided');

  const slow = await drag(page, { distance: 40, moves: 8, gap: 100 });
  assert.match(slow, /translate/, 'the card follows the pointer');
  await page.waitForTimeout(600);
  assert.equal(await cardState(page, 1), 'undecided');
  assert.equal(await page.evaluate(() => document.querySelector('.gcard').style.transform), '', 'sprung back');

  // Moves sent back to back: a loaded machine stretches short timers, and a
  // flick slowed that way is no flick.
  await drag(page, { distance: 40, moves: 4, gap: 0 });
  await page.waitForTimeout(100);
  assert.equal(await cardState(page, 1), 'approved');
  assert.deepEqual(problems, []);
  await close();
});

test('keys: J/K, S, 1–4, Space into the comparison view and its own keys, Escape, Ctrl+Z', async () => {
  const { page, problems, close } = await gallery.screen('review-bursts');
  await page.waitForSelector('.gcard');
  const focused = () => page.evaluate(() => document.querySelector('.gcard.focused')?.getAttribute('aria-label'));
  const tiles = (n) =>
    page.evaluate(
      (n) =>
        [...document.querySelectorAll(`.gcard[aria-label="Group ${n}"] .tile`)].map((t) =>
          ['keep', 'saved', 'aside'].find((s) => t.classList.contains(s)),
        ),
      n,
    );
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('k');
  assert.equal(await focused(), 'Group 2');
  await page.keyboard.press('s');
  assert.deepEqual((await tiles(2)).slice(0, 2), ['keep', 'saved']);
  await page.keyboard.press('Control+z');
  assert.deepEqual((await tiles(2)).slice(0, 2), ['keep', 'aside']);
  await page.keyboard.press('Control+j');
  assert.equal(await focused(), 'Group 2', 'other chords are ignored');

  await page.keyboard.press(' ');
  await page.waitForSelector('[role="dialog"][aria-label="Compare photos"]');
  await page.keyboard.press('f');
  assert.equal(await page.getAttribute('.cmp-head button:has-text("Flicker")', 'aria-pressed'), 'true');
  await page.keyboard.press('f');
  const shown = () => page.evaluate(() => [...document.querySelectorAll('.cmp-path')].pop().textContent);
  const first = await shown();
  await page.keyboard.press('ArrowRight');
  assert.notEqual(await shown(), first);
  await page.keyboard.press('j');
  await page.keyboard.press('k');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.cmp-label')].map((l) => l.textContent)),
    ['Keep', 'Set aside'],
  );
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.cmp').count(), 0);
  assert.equal(await focused(), 'Group 2', 'J in the view moved nothing');
  assert.equal((await tiles(2)).indexOf('keep'), 2, 'K kept the third copy');

  await page.keyboard.press('Enter');
  await page.waitForTimeout(300);
  assert.equal(await focused(), 'Group 3', 'Enter on a decided group moves on');
  assert.deepEqual(problems, []);
  await close();
});
