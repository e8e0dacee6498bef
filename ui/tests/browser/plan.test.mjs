// The Plan step's folder tree in Chromium over an in-memory host with 2,000
// events: only the rows near the view are drawn, yet the keyboard walks the
// whole tree in reading order and the page scrolls along.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openGallery } from './page.mjs';

let gallery;
before(async () => {
  gallery = await openGallery();
});
after(async () => {
  await gallery?.close();
});

/** The focused row: its id, level and place, and whether it is on screen. */
const focusedRow = (page) =>
  page.evaluate(() => {
    const li = document.activeElement?.closest('.tree-ul.root > li');
    if (!li) return null;
    const box = li.getBoundingClientRect();
    return {
      id: li.dataset.id,
      level: li.getAttribute('aria-level'),
      pos: Number(li.getAttribute('aria-posinset')),
      shown: box.bottom > 0 && box.top < window.innerHeight,
    };
  });

test('Tab and Shift+Tab walk every row in order past the drawn ones, and a row far away keeps the focus', async () => {
  const { page, problems, close } = await gallery.screen('plan-2000', { width: 1100, height: 720 });
  await page.waitForSelector('.tree-ul.root > li');
  await page.getByRole('button', { name: 'Expand all', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.tree-ul.root > li[aria-level="3"], .tree-ul.root > li[aria-level="2"]').length > 0);
  const drawn = await page.locator('.tree-ul.root > li').count();
  assert.ok(drawn < 80, `only rows near the view are drawn, not ${drawn}`);

  await page.locator('.tree-ul.root > li .tree-row').first().focus();
  const walked = [await focusedRow(page)];
  const steps = 3 * drawn;
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press('Tab');
    walked.push(await focusedRow(page));
  }
  assert.ok(walked.every((r) => r !== null), 'the focus stayed in the tree');
  assert.equal(new Set(walked.map((r) => r.id)).size, steps + 1, 'every Tab reached a new row');
  assert.ok(walked.every((r) => r.shown), 'each focused row was scrolled into view');
  // Reading order: a row after a sibling is the next sibling; a row one level deeper is its first child.
  for (let i = 1; i < walked.length; i++) {
    const [a, b] = [walked[i - 1], walked[i]];
    if (b.level === a.level) assert.equal(b.pos, a.pos + 1, `${a.id} then ${b.id}`);
    else if (Number(b.level) > Number(a.level)) assert.equal(b.pos, 1, `${a.id} then ${b.id}`);
  }

  for (let i = 0; i < steps; i++) await page.keyboard.press('Shift+Tab');
  assert.equal((await focusedRow(page))?.id, walked[0].id, 'Shift+Tab came back to the first row');

  // Scrolled far away with the mouse, the focused row stays drawn and focused.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => [...document.querySelectorAll('.tree-ul.root > li')].some((li) => li.textContent.includes('Folder 499')));
  assert.equal((await focusedRow(page))?.id, walked[0].id);
  assert.deepEqual(problems, []);
  await close();
});
