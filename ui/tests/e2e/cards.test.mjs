// The Done step's cards against a real host, on a library built from photos
// taken in four countries over four years: the certificate, the card maker
// (each kind and size, a collage of picked photos, the newest render kept
// when two overlap, a card saved where the save dialog says and the places
// it refuses) and the life map (dots, figures, one year, made into a card).
//
// The save dialog is the one call a browser cannot make: the test answers it
// on /invoke. Every render the page asks for passes through the same route,
// so the test knows which picture belongs to which options and can hold one
// reply back. Screenshots and the saved cards go to $PM_SHOTS when it is set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { treeSnapshot } from '../fixtures/tree.mjs';
import { sleep, startHost, until } from './host.mjs';

/** Each photo's time and, when it has one, its place (west is a negative longitude). */
const PHOTOS = [
  { name: 'paris 1.jpg', at: '2019:06:01 10:00:00', place: [48.8566, 2.3522] },
  { name: 'paris 2.jpg', at: '2019:06:02 11:00:00', place: [48.857, 2.353] },
  { name: 'lyon.jpg', at: '2019:07:14 12:00:00', place: [45.764, 4.8357] },
  { name: 'nowhere.jpg', at: '2020:01:01 12:00:00', place: null },
  { name: 'berlin.jpg', at: '2021:03:01 09:00:00', place: [52.52, 13.405] },
  { name: 'tokyo.jpg', at: '2021:08:01 08:00:00', place: [35.6895, 139.6917] },
  { name: 'osaka.jpg', at: '2022:04:05 15:00:00', place: [34.6937, 135.5023] },
  { name: 'new york.jpg', at: '2022:09:09 17:00:00', place: [40.7128, -74.006] },
];
const SIZES = { portrait: [1080, 1350], wide: [1200, 630] };

let host;
let tree;
let treeBefore;
let library;
let out;
/** What the next save dialog answers: a path, or null for a cancel. */
let saveAnswer = null;
/** The options of every save dialog the page opened. */
const dialogs = [];
/** Every render the page asked for, in asking order: {args, path, collage_drawn, err}. */
const renders = [];
/** While set, render replies whose options match wait for `release`. */
let hold = null;

/** Polls `check` until it holds; `what` (text, or a function giving it) names the wait in a timeout. */

/** Small JPEG files drawn by the browser, then dated and placed by exiftool in one run. */
async function makePlacesTree(page, root) {
  mkdirSync(root, { recursive: true });
  const pictures = await page.evaluate(async (n) => {
    const canvas = new OffscreenCanvas(240, 180);
    const ctx = canvas.getContext('2d');
    const out = [];
    for (let k = 0; k < n; k++) {
      const hue = (k * 47) % 360;
      const sky = ctx.createLinearGradient(0, 0, 0, 180);
      sky.addColorStop(0, `hsl(${hue} 70% 70%)`);
      sky.addColorStop(1, `hsl(${(hue + 60) % 360} 60% 40%)`);
      ctx.fillStyle = sky;
      ctx.fillRect(0, 0, 240, 180);
      ctx.fillStyle = `hsl(${(hue + 180) % 360} 70% 45%)`;
      ctx.beginPath();
      ctx.arc(60 + k * 17, 70 + (k % 3) * 20, 28 + k * 3, 0, Math.PI * 2);
      ctx.fill();
      ctx.fillStyle = `hsl(${(hue + 90) % 360} 50% 25%)`;
      ctx.fillRect(0, 140 - k * 4, 240, 40 + k * 4);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.85 });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      out.push(btoa(text));
    }
    return out;
  }, PHOTOS.length);
  const args = [];
  PHOTOS.forEach((p, i) => {
    const path = join(root, p.name);
    writeFileSync(path, Buffer.from(pictures[i], 'base64'));
    if (args.length) args.push('-execute');
    // An exposure marks a camera's shot: without one a photo counts as scanned.
    args.push('-overwrite_original', '-Make=Canon', '-Model=EOS R5', `-DateTimeOriginal=${p.at}`, '-ExposureTime=1/250', '-FNumber=4');
    if (p.place) {
      const [lat, lon] = p.place;
      args.push(`-GPSLatitude=${Math.abs(lat)}`, `-GPSLatitudeRef=${lat < 0 ? 'S' : 'N'}`);
      args.push(`-GPSLongitude=${Math.abs(lon)}`, `-GPSLongitudeRef=${lon < 0 ? 'W' : 'E'}`);
    }
    args.push(path);
  });
  const argFile = join(root, '..', 'places-exiftool.args');
  writeFileSync(argFile, args.join('\n') + '\n');
  execFileSync('exiftool', ['-q', '-@', argFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  // An exact copy: a duplicate the certificate counts, never a second dot.
  copyFileSync(join(root, 'paris 1.jpg'), join(root, 'copy of paris 1.jpg'));
}

/** Width and height from a PNG's header; null when it is not a PNG. */
function pngSize(bytes) {
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return null;
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

/** Keeps a saved card beside the screenshots, to be looked at. */
function keepCard(path, name) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  copyFileSync(path, join(dir, `cards-saved-${name}.png`));
}

/** Waits for the cards' animations that end to have ended: a changed media query starts fades again. */
async function still(page = host.page) {
  await page.waitForFunction(() =>
    (document.querySelector('.done-cards')?.getAnimations({ subtree: true }) ?? []).every(
      (a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity,
    ),
  );
}

/** The cards of the Done step, into $PM_SHOTS. */
async function shot(name, page = host.page) {
  const dir = process.env.PM_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await still(page);
  await page.locator('.done-cards').screenshot({ path: join(dir, `cards-${name}.png`), animations: 'disabled' });
}

before(async () => {
  host = await startHost({ viewport: { width: 1100, height: 900 } });
  tree = join(host.root, 'trees', 'Pictures');
  library = join(host.root, 'Photo Library');
  out = join(host.root, 'home', 'Desktop');
  mkdirSync(out, { recursive: true });
  const painter = await host.newPage();
  await makePlacesTree(painter, tree);
  await painter.close();
  treeBefore = treeSnapshot(tree);

  await host.page.route('**/invoke', async (route) => {
    const call = route.request().postDataJSON();
    if (call?.cmd === 'plugin:dialog|save') {
      dialogs.push(call.args?.options ?? {});
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: saveAnswer }) });
    }
    if (call?.cmd !== 'render_card') return route.fallback();
    // Recorded in the order the page asked, not the order the host answered.
    const entry = { args: call.args, path: null, collage_drawn: null, err: null };
    renders.push(entry);
    const response = await route.fetch();
    const reply = await response.json();
    Object.assign(entry, { path: reply.ok?.path ?? null, collage_drawn: reply.ok?.collage_drawn ?? null, err: reply.err ?? null });
    if (hold && hold.matches(call.args)) {
      hold.held = entry;
      await hold.released;
    }
    return route.fulfill({ response });
  });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

// The test's own calls go through a page of their own, outside the route.
const call = (cmd, args = {}) => host.callAside(cmd, args);

const page = () => host.page;
const button = (name, scope = host.page) => scope.getByRole('button', { name, exact: true });
const radio = (group, name) => host.page.getByRole('radiogroup', { name: group, exact: true }).getByRole('radio', { name, exact: true });
const panel = () => host.page.locator('.p5-share');
const preview = () => host.page.locator('.p5-card-preview > img');
const toast = () => panel().locator('.p5-toast');

/** The card the preview shows, as the last segment of its address. */
async function shownCard() {
  const src = await preview().getAttribute('src').catch(() => null);
  return src ? decodeURIComponent(src.split('/').pop()) : null;
}
const leaf = (path) => path.split('/').pop();

/**
 * Waits until the panel is idle and shows the newest render, whose options
 * pass `want` (a render the page asked for may reach the route a moment
 * after the click); returns that render.
 */
async function settled(want = () => true) {
  await until(() => `the render shown (last asked: ${JSON.stringify(renders.at(-1)?.args)})`, async () => {
    if ((await preview().count()) === 0 || (await panel().locator('.p5-card-preview.busy').count()) > 0) return false;
    const last = renders[renders.length - 1];
    return last?.path != null && want(last.args) && (await shownCard()) === leaf(last.path);
  });
  // The picture itself loaded, at the card's full size.
  await page().waitForFunction(() => {
    const img = document.querySelector('.p5-card-preview > img');
    return img?.complete && img.naturalWidth > 0;
  });
  return renders[renders.length - 1];
}
/** A `settled` test: the options are exactly `args`. */
const exactly = (args) => (a) => isDeepStrictEqual(a, args);
const naturalSize = () => preview().evaluate((img) => [img.naturalWidth, img.naturalHeight]);

/** The toast's text and look once `expect` matches it. */
async function toastSaying(expect) {
  await until(`a toast saying ${expect}`, async () => expect.test((await toast().innerText().catch(() => '')) ?? ''));
  return { text: await toast().innerText(), bad: (await toast().getAttribute('class')).includes('bad') };
}

test('the library is built and the Done step opens with its cards', async () => {
  await call('add_source', { path: tree });
  await call('start_scan');
  await until(
    'the comparison ends',
    () => host.comparisonEnded(),
    120000,
  );
  await call('set_library', { path: library });
  await call('start_apply');
  await until('the library is built', async () => (await call('apply_status'))?.state === 'done', 120000);
  await page().reload();
  await page().waitForSelector('.receipt-card');
  await page().locator('.p5-cert').waitFor();
  await page().locator('.p5-map').waitFor();
  // The first render starts as the panel opens: the portrait receipt.
  const first = await settled(exactly({ kind: 'receipt', size: 'portrait' }));
  assert.deepEqual(first.args, { kind: 'receipt', size: 'portrait' });
  assert.deepEqual(await naturalSize(), SIZES.portrait);
});

test('the certificate shows what the host counted', async () => {
  const { certificate: c } = await call('certificate', { planIds: [] });
  assert.equal(c.lost, 0);
  assert.equal(c.files_total, PHOTOS.length + 1);
  const cert = page().locator('.p5-cert');
  assert.equal(await cert.locator('h3').innerText(), 'Certificate of completeness');
  assert.equal(await cert.locator('.p5-cert-big').innerText(), `${c.files_accounted_for} files accounted for · 0 lost`);
  assert.equal(await cert.locator('.p5-lost').getAttribute('class'), 'p5-lost ok');
  assert.equal(await cert.getAttribute('class'), 'card p5-cert complete');
  const lines = await cert.locator('.p5-cert-lines > div').evaluateAll((rows) =>
    rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]),
  );
  assert.deepEqual(
    lines.map(([label]) => label),
    ['Extra copies found', 'Proven copies', 'Set aside', 'Space you can get back'],
  );
  assert.deepEqual(
    lines.slice(0, 3).map(([, value]) => value),
    [c.duplicates_found, c.proven_copies, c.set_aside].map(String),
  );
  assert.ok(c.duplicates_found >= 1, 'the copy of a photo is found');
  const sources = await cert.locator('.p5-cert-src li').allInnerTexts();
  assert.equal(sources.length, 1);
  assert.match(sources[0], new RegExp(`Pictures\\s+${c.sources[0].kind_label} · ${c.files_total} of ${c.files_total}`));
  assert.equal(await cert.locator('.p5-cert-src li').getAttribute('class'), 'ok');
  assert.equal(
    await cert.locator('.p5-cert-foot').innerText(),
    c.verified ? 'Every copy was read back and checked.' : 'Run verify to add the read-back check.',
  );
});

test('each kind and size renders a card of its own at the size chosen', async () => {
  const seen = new Set([leaf(renders[renders.length - 1].path)]);
  const cases = [
    { name: 'receipt, wide', click: () => radio('Size', /^Wide/), args: { kind: 'receipt', size: 'wide' } },
    { name: 'certificate, wide', click: () => radio('Card', 'Certificate'), args: { kind: 'certificate', size: 'wide' } },
    { name: 'certificate, portrait', click: () => radio('Size', /^Portrait/), args: { kind: 'certificate', size: 'portrait' } },
    { name: 'life map, portrait', click: () => radio('Card', 'Life map'), args: { kind: 'life_map', size: 'portrait' } },
    { name: 'life map, wide', click: () => radio('Size', /^Wide/), args: { kind: 'life_map', size: 'wide' } },
    { name: 'back to the receipt', click: () => radio('Card', 'Receipt'), args: { kind: 'receipt', size: 'wide' } },
  ];
  await radio('Size', /^Portrait/).waitFor();
  for (const c of cases) {
    const before = renders.length;
    await c.click().click();
    const shown = await settled(exactly(c.args));
    assert.ok(renders.length > before, `${c.name}: a new render`);
    assert.deepEqual(shown.args, c.args, c.name);
    assert.deepEqual(await naturalSize(), SIZES[c.args.size], c.name);
    assert.equal(await c.click().getAttribute('aria-checked'), 'true', c.name);
    assert.ok(!seen.has(leaf(shown.path)), `${c.name}: a picture of its own`);
    seen.add(leaf(shown.path));
  }
  // Only the life map carries a year, and only when one is chosen.
  assert.ok(renders.every((r) => !('year' in r.args) && !('collageFileIds' in r.args)));
  await radio('Size', /^Portrait/).click();
  await settled(exactly({ kind: 'receipt', size: 'portrait' }));
});

test('when two renders overlap the newer one is shown, whichever answers first', async () => {
  let release;
  hold = { matches: (a) => a.kind === 'receipt' && a.size === 'wide', released: new Promise((r) => (release = r)) };
  try {
    await radio('Size', /^Wide/).click();
    await until('the wide receipt rendered and held', async () => hold.held != null);
    await radio('Card', 'Certificate').click();
    const newer = await settled((a) => a.kind === 'certificate');
    assert.deepEqual(newer.args, { kind: 'certificate', size: 'wide' });
    // The older reply arrives last and must not replace the picture.
    const older = hold.held;
    release();
    await page().waitForFunction(() => !document.querySelector('.p5-card-preview.busy'));
    await sleep(300);
    assert.equal(await shownCard(), leaf(newer.path));
    assert.notEqual(leaf(older.path), leaf(newer.path));
  } finally {
    hold = null;
    release?.();
  }
  await radio('Card', 'Receipt').click();
  await radio('Size', /^Portrait/).click();
  const back = await settled(exactly({ kind: 'receipt', size: 'portrait' }));
  assert.deepEqual(back.args, { kind: 'receipt', size: 'portrait' });
});

test('a collage of picked photos: at most four, numbered in picking order', async () => {
  const sw = page().getByRole('switch', { name: 'Include a collage' });
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  const before = renders.length;
  await sw.click();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  const picks = page().locator('.p5-pick');
  await picks.first().waitFor();
  // Every dated photo is offered once; the copy is the same photo as its original.
  const ids = await picks.evaluateAll((bs) => bs.map((b) => Number(b.querySelector('img')?.getAttribute('src')?.match(/^\/thumb\/(\d+)/)?.[1])));
  const dated = PHOTOS.length;
  assert.ok(ids.length >= dated - 1 && ids.length <= dated + 1, `offered ${ids.length}`);
  assert.ok(ids.every(Number.isSafeInteger), `ids ${ids}`);
  assert.equal(new Set(ids).size, ids.length);
  // On with nothing picked sends no collage: the options are unchanged, so no new render.
  await sleep(200);
  assert.equal(renders.length, before);
  assert.equal(await page().locator('.p5-pick-wrap > p').innerText(), '0 of 4 picked');

  for (let i = 0; i < 5; i++) {
    if (i < 4) await picks.nth(i).click();
    else assert.equal(await picks.nth(i).isDisabled(), true, 'a fifth photo cannot be picked');
  }
  assert.equal(await page().locator('.p5-pick-wrap > p').innerText(), '4 of 4 picked');
  assert.deepEqual(await page().locator('.p5-pick.on .p5-pick-n').allInnerTexts(), ['1', '2', '3', '4']);
  const four = await settled((a) => a.collageFileIds?.length === 4);
  assert.deepEqual(four.args, { kind: 'receipt', size: 'portrait', collageFileIds: ids.slice(0, 4) });
  assert.equal(four.collage_drawn, 4);

  // Removing the second moves the later ones up, and a new pick goes last.
  await picks.nth(1).click();
  assert.equal(await picks.nth(2).getAttribute('aria-label'), 'Photo, picked 2');
  assert.equal(await picks.nth(4).isDisabled(), false);
  await picks.nth(4).click();
  const again = await settled((a) => a.collageFileIds?.[1] === ids[2] && a.collageFileIds.length === 4);
  assert.deepEqual(again.args.collageFileIds, [ids[0], ids[2], ids[3], ids[4]]);
  assert.equal(again.collage_drawn, 4);
  assert.equal(await picks.nth(4).getAttribute('aria-label'), 'Photo, picked 4');
});

test('Save PNG writes the card where the dialog says, and refuses the places it must not', async () => {
  const saved = join(out, 'my card.png');
  saveAnswer = saved;
  await button('Save PNG').click();
  const good = await toastSaying(/^Saved$/);
  assert.equal(good.bad, false);
  assert.deepEqual(dialogs.at(-1), { defaultPath: 'Photo Marmix storage receipt.png', filters: [{ name: 'PNG', extensions: ['png'] }] });
  const bytes = readFileSync(saved);
  assert.deepEqual(pngSize(bytes), SIZES.portrait);
  keepCard(saved, 'receipt-collage');

  // The wide certificate, saved without its extension: the host adds ".png".
  await radio('Card', 'Certificate').click();
  await radio('Size', /^Wide/).click();
  await settled((a) => a.kind === 'certificate' && a.size === 'wide');
  saveAnswer = join(out, 'certificate');
  await button('Save PNG').click();
  await until('the wide certificate saved', async () => existsSync(join(out, 'certificate.png')));
  assert.equal(dialogs.at(-1).defaultPath, 'Photo Marmix certificate wide.png');
  assert.deepEqual(pngSize(readFileSync(join(out, 'certificate.png'))), SIZES.wide);
  keepCard(join(out, 'certificate.png'), 'certificate-wide');

  const refusals = [
    { name: 'an existing file', path: saved, says: "There's already a file with that name there. Pick another name." },
    { name: 'inside a source', path: join(tree, 'card.png'), says: 'Save it somewhere outside your sources, so they stay exactly as they are.' },
    { name: 'inside the library', path: join(library, 'card.png'), says: 'Save it somewhere outside your new library.' },
    { name: 'a folder that is not there', path: join(out, 'gone', 'card.png'), says: "That folder can't be found. Pick another place." },
    { name: 'a path that is not absolute', path: 'card.png', says: 'Pick a place to save it.' },
  ];
  for (const r of refusals) {
    saveAnswer = r.path;
    await until('the buttons free', () => button('Save PNG').isEnabled());
    await button('Save PNG').click();
    const shown = await toastSaying(new RegExp(`^${r.says.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.equal(shown.bad, true, r.name);
  }
  assert.deepEqual(readFileSync(saved), bytes, 'the existing card is left as it was');
  assert.equal(existsSync(join(tree, 'card.png')), false);
  assert.equal(existsSync(join(library, 'card.png')), false);

  // A cancelled dialog is no failure: no toast follows it.
  await until('the refusal toast gone', async () => (await toast().count()) === 0, 5000);
  saveAnswer = null;
  const asked = dialogs.length;
  await button('Save PNG').click();
  await until('the dialog asked', async () => dialogs.length === asked + 1);
  await sleep(300);
  assert.equal(await toast().count(), 0);

  // Copying pictures is not offered on this desktop: a bad toast, never "Copied".
  await button('Copy').click();
  const copy = await toastSaying(/./);
  assert.equal(copy.bad, true);
  assert.doesNotMatch(copy.text, /Copied/);
});

test('the life map: dots, figures, year chips, one year, and made into a card', async () => {
  const all = await call('life_map');
  assert.equal(all.countries, 4);
  assert.equal(all.photos_with_place, PHOTOS.filter((p) => p.place).length);
  const map = page().locator('.p5-map');
  const dots = map.locator('circle.p5-dot');
  await until('the dots drawn', async () => (await dots.count()) === all.points.length);
  assert.equal(await map.locator('path.p5-land').count(), 1);
  assert.match(await map.locator('path.p5-land').getAttribute('d'), /^M/);
  assert.equal(
    await map.locator('svg.p5-map-art').getAttribute('aria-label'),
    `World map with your photo places: 4 countries, ${all.cities} cities, ${all.photos_with_place} photos with a place`,
  );
  // Each dot where its place is, growing with the root of its share: the largest at 4.
  const drawn = await dots.evaluateAll((cs) =>
    cs.map((c) => [...['cx', 'cy', 'r'].map((a) => Number(c.getAttribute(a))), c.querySelector('title').textContent]),
  );
  const largest = Math.max(...all.points.map((p) => p.count));
  all.points.forEach((p, i) => {
    assert.ok(Math.abs(drawn[i][0] - (p.lon + 180)) < 1e-9 && Math.abs(drawn[i][1] - (84 - p.lat)) < 1e-9, `dot ${i}`);
    assert.equal(drawn[i][3], p.count === 1 ? '1 photo' : `${p.count} photos`);
    assert.ok(Math.abs(drawn[i][2] - (0.9 + 3.1 * Math.sqrt(p.count / largest))) < 1e-9, `radius ${drawn[i][2]} for ${p.count}`);
    if (p.count === largest) assert.ok(Math.abs(drawn[i][2] - 4) < 1e-9);
  });
  // New York lies west and Tokyo east: the map spans both sides; two Paris photos share one dot.
  assert.ok(drawn.some(([x]) => x < 180) && drawn.some(([x]) => x > 300));
  assert.ok(all.points.some((p) => p.count === 2) && largest === 2);

  await until('the figures counted up', async () => /^4 countries/.test(await map.locator('.p5-map-stats').innerText()));
  const stats = await map.locator('.p5-map-stats > span').allInnerTexts();
  await until('the cities counted up', async () => (await map.locator('.p5-map-stats > span').nth(1).innerText()) === `${all.cities} cities`);
  assert.equal(stats[0], '4 countries');
  assert.equal(stats[2].trim(), `${all.photos_with_place} of ${all.photos_total} photos have a place`);

  const chips = map.getByRole('radiogroup', { name: 'Year' }).getByRole('radio');
  assert.deepEqual(await chips.allInnerTexts(), ['All years', '2019', '2021', '2022']);
  assert.equal(await chips.first().getAttribute('aria-checked'), 'true');
  assert.equal(await chips.nth(1).getAttribute('title'), '3 photos');
  for (const width of [1100, 860]) {
    for (const scheme of ['light', 'dark']) {
      await page().setViewportSize({ width, height: 900 });
      await page().emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await shot(`done-${width}-${scheme}`);
    }
  }
  await page().emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });
  await page().setViewportSize({ width: 1100, height: 900 });

  // One year: its dots and figures only.
  const y2021 = await call('life_map', { year: 2021 });
  await chips.nth(2).click();
  assert.equal(await chips.nth(2).getAttribute('aria-checked'), 'true');
  assert.equal(await chips.first().getAttribute('aria-checked'), 'false');
  await until('the year drawn', async () => (await dots.count()) === y2021.points.length);
  await until('the year counted', async () => (await map.locator('.p5-map-stats > span').first().innerText()) === '2 countries');

  // The card maker turns to the map of that year.
  await button('Make it a card', map).click();
  const card = await settled((a) => a.kind === 'life_map');
  assert.equal(card.args.kind, 'life_map');
  assert.equal(card.args.year, 2021);
  assert.equal(await radio('Card', 'Life map').getAttribute('aria-checked'), 'true');
  assert.deepEqual(await naturalSize(), SIZES[card.args.size]);
  saveAnswer = join(out, 'map 2021.png');
  await until('the buttons free', () => button('Save PNG').isEnabled());
  await button('Save PNG').click();
  await until('the map card saved', async () => existsSync(saveAnswer));
  assert.equal(dialogs.at(-1).defaultPath, `Photo Marmix life map${card.args.size === 'wide' ? ' wide' : ''}.png`);
  assert.deepEqual(pngSize(readFileSync(saveAnswer)), SIZES[card.args.size]);
  keepCard(saveAnswer, 'life-map-2021');
  await shot('made-card-1100');
});

test('the sources are untouched and the page saw no errors', () => {
  assert.equal(treeSnapshot(tree), treeBefore);
  assert.deepEqual(host.problems, []);
});
