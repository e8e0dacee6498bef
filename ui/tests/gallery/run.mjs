// Browser test of the look. Builds the interface and the test-only gallery,
// serves both under the window's Content-Security-Policy and drives Debian's
// Chromium through playwright-core: screenshots at the minimum and default
// widths in light and dark with reduced motion, and checks that nothing
// overlaps or overflows, that no transform animation runs with reduced
// motion, and that the page breaks no CSP rule.
//
// Usage: node tests/gallery/run.mjs [output folder]   (default: a temporary folder)
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const uiRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const out = resolve(process.argv[2] ?? mkdtempSync(join(tmpdir(), 'pm-gallery-')));
const shots = join(out, 'screens');
mkdirSync(shots, { recursive: true });

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

const failures = [];
let passed = 0;
let failedChecks = 0;
const fail = (what) => {
  failures.push(what);
  console.error(`FAIL ${what}`);
};
/** One named check: it passes when it found no problem. */
const check = (name, problems) => {
  for (const p of problems) fail(`${name}: ${p}`);
  if (problems.length) failedChecks++;
  else passed++;
};

async function buildInto(dir, input) {
  rmSync(dir, { recursive: true, force: true });
  await build({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir: dir, emptyOutDir: true, rollupOptions: input ? { input } : undefined },
  });
}

const appDist = join(out, 'app');
const galleryDist = join(out, 'gallery');
await buildInto(appDist);
await buildInto(galleryDist, [join(uiRoot, 'tests/gallery/index.html'), join(uiRoot, 'tests/gallery/shell.html')]);

// The built page must not need anything the policy forbids.
const html = readFileSync(join(appDist, 'index.html'), 'utf8');
check('built index.html', [
  ...(/<script(?![^>]*\bsrc=)[^>]*>/i.test(html) ? ['holds an inline script'] : []),
  ...(/\sstyle=/i.test(html) || /<style/i.test(html) ? ['holds inline style'] : []),
  ...(/<div id="root"><\/div>/.test(html) ? [] : ['has no empty root element']),
]);

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.mp3': 'audio/mpeg',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

function serve(root) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    res.setHeader('Content-Security-Policy', CSP);
    // Thumbnails as the host answers them: a picture, a missing codec, a miss.
    if (url.pathname === '/thumb/3') {
      res.setHeader('Content-Type', 'image/png');
      return res.end(readFileSync(join(uiRoot, '..', 'icons', '128x128.png')));
    }
    // Games fixtures: each id from 2001 up a little landscape of its own.
    const game = /^\/thumb\/(20\d\d)$/.exec(url.pathname);
    if (game) {
      const n = Number(game[1]);
      const hue = (n * 47) % 360;
      res.setHeader('Content-Type', 'image/svg+xml');
      return res.end(
        `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="240" viewBox="0 0 320 240">` +
          `<rect width="320" height="240" fill="hsl(${hue} 55% 72%)"/>` +
          `<circle cx="${60 + ((n * 37) % 200)}" cy="70" r="28" fill="hsl(${(hue + 40) % 360} 90% 80%)"/>` +
          `<path d="M0 240 L0 ${150 + (n % 5) * 10} Q 160 ${90 + (n % 7) * 10} 320 ${160 + (n % 3) * 12} L320 240 Z" fill="hsl(${(hue + 160) % 360} 35% 38%)"/>` +
          `</svg>`,
      );
    }
    // Review fixtures: file ids from 1000 up all show the same picture.
    if (/^\/thumb\/\d{4,}$/.test(url.pathname)) {
      res.setHeader('Content-Type', 'image/png');
      return res.end(readFileSync(join(uiRoot, '..', 'icons', '256x256.png')));
    }
    // A share card as the host would store it, named kind-size-photos-n.png.
    const card = /^\/card\/(receipt|certificate|life_map)-(portrait|wide)-(\d)-\d+\.png$/.exec(url.pathname);
    if (card) {
      const [, kind, size, photos] = card;
      const [w, h] = size === 'wide' ? [1200, 630] : [1080, 1350];
      const title = { receipt: 'Storage receipt', certificate: 'Certificate of completeness', life_map: 'The map of my life' }[kind];
      const tiles = Array.from({ length: Number(photos) }, (_, i) =>
        `<rect x="${60 + i * 250}" y="${h - 330}" width="220" height="220" rx="18" fill="hsl(${i * 70 + 20} 55% 65%)"/>`,
      ).join('');
      res.setHeader('Content-Type', 'image/svg+xml');
      return res.end(
        `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
          `<rect width="${w}" height="${h}" fill="#f4e9da"/><rect x="30" y="30" width="${w - 60}" height="${h - 60}" rx="40" fill="#fff"/>` +
          `<text x="80" y="150" font-family="sans-serif" font-size="64" font-weight="800" fill="#2b2f38">${title}</text>` +
          `<text x="80" y="240" font-family="sans-serif" font-size="40" fill="#7a4b07">41,340 files accounted for</text>` +
          `<circle cx="${w - 140}" cy="140" r="60" fill="#e8a13a"/>${tiles}</svg>`,
      );
    }
    if (url.pathname === '/thumb/2') {
      res.writeHead(415, { 'Content-Type': 'application/json' });
      return res.end('{"unavailable":"heicCodecMissing"}');
    }
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    if (path.endsWith('/')) path += 'index.html';
    const file = join(root, path);
    try {
      if (!file.startsWith(root) || !statSync(file).isFile()) throw new Error('missing');
      res.setHeader('Content-Type', TYPES[extname(file)] ?? 'application/octet-stream');
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const appServer = await serve(appDist);
const galleryServer = await serve(galleryDist);
const base = (s) => `http://127.0.0.1:${s.address().port}`;

// A fresh profile every run; playwright takes it as the persistent context's folder.
const profile = mkdtempSync(join(tmpdir(), 'pm-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

async function openPage(url, { width, scheme, motion }) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height: 720 });
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: motion });
  const context = { close: () => page.close() };
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // The thumbnails that fail on purpose log their 404 and 415 answers.
    if (m.type() === 'error' && !/status of (404|415)/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
    );
  });
  await page.goto(url, { waitUntil: 'networkidle' });
  await page.evaluate(() => document.fonts.ready);
  const csp = await page.evaluate(() => window.__csp);
  for (const v of csp) problems.push(`CSP violation: ${v}`);
  return { context, page, problems };
}

// Running animations that move, scale or turn something. Only the mascot's
// blink may go on with reduced motion.
const movingAnimations = (page) =>
  page.evaluate(() => {
    const moving = [];
    for (const a of document.getAnimations()) {
      if (a.playState !== 'running') continue;
      const target = a.effect?.target;
      if (target?.closest?.('.marmix') && target.classList.contains('marmix-eyes')) continue;
      const frames = a.effect?.getKeyframes?.() ?? [];
      const moves = frames.some((f) =>
        ['transform', 'translate', 'rotate', 'scale'].some((p) => f[p] !== undefined && f[p] !== 'none'),
      );
      if (moves) {
        const name = a.animationName ?? a.transitionProperty ?? 'animation';
        moving.push(`${name} on ${target?.tagName?.toLowerCase()}.${String(target?.className?.baseVal ?? target?.className).trim().split(/\s+/).join('.')}`);
      }
    }
    return moving;
  });

const overlaps = (page, width) =>
  page.evaluate((width) => {
    const found = [];
    const rect = (el) => el.getBoundingClientRect();
    const visible = (r) => r.width > 0.5 && r.height > 0.5;
    for (const box of document.querySelectorAll('[data-no-overlap]')) {
      const name = box.getAttribute('data-no-overlap');
      const outer = rect(box);
      const kids = [...box.children].filter((k) => getComputedStyle(k).position !== 'absolute');
      const rects = kids.map(rect);
      rects.forEach((r, i) => {
        if (!visible(r)) return;
        if (r.left < outer.left - 0.5 || r.right > outer.right + 0.5)
          found.push(`${name}: child ${i} sticks out (${r.left.toFixed(1)}..${r.right.toFixed(1)} of ${outer.left.toFixed(1)}..${outer.right.toFixed(1)})`);
        for (let j = i + 1; j < rects.length; j++) {
          const o = rects[j];
          if (!visible(o)) continue;
          const w = Math.min(r.right, o.right) - Math.max(r.left, o.left);
          const h = Math.min(r.bottom, o.bottom) - Math.max(r.top, o.top);
          if (w > 0.5 && h > 0.5) found.push(`${name}: children ${i} and ${j} overlap`);
        }
      });
    }
    if (document.documentElement.scrollWidth > width) found.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`);
    // The top bar keeps the brand, the steps and the right-hand controls on one row.
    const bar = document.querySelector('.topbar');
    if (bar) {
      const tops = [...bar.children].map((k) => rect(k));
      const mid = (r) => (r.top + r.bottom) / 2;
      if (tops.some((r) => Math.abs(mid(r) - mid(tops[0])) > 4)) found.push('top bar is not one row');
      for (const li of bar.querySelectorAll('.stepper > li')) if (rect(li).height > 34) found.push('a step wraps');
    }
    return found;
  }, width);

for (const width of [860, 1100]) {
  for (const scheme of ['light', 'dark']) {
    const label = `${width}-${scheme}`;
    const { context, page, problems } = await openPage(`${base(galleryServer)}/tests/gallery/index.html`, {
      width,
      scheme,
      motion: 'reduce',
    });
    check(`${label} loads cleanly`, problems);
    // Let entrances finish, then look.
    await page.waitForTimeout(1200);
    check(`${label} nothing overlaps`, await overlaps(page, width));
    check(`${label} nothing moves with reduced motion`, await movingAnimations(page));
    const hidden = await page.evaluate(() =>
      [...document.querySelectorAll('.sparks, .confetti')].every((e) => getComputedStyle(e).display === 'none'),
    );
    check(`${label} decorations hidden with reduced motion`, hidden ? [] : ['sparks or confetti shown']);
    // Thumbnails load lazily: bring them into view and let them settle.
    await page.locator('.g-thumbs').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => ![...document.querySelectorAll('.pthumb')].some((t) => t.classList.contains('load')), null, { timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(300);
    const thumbs = await page.evaluate(() => [...document.querySelectorAll('.pthumb')].map((t) => t.className + '|' + t.textContent));
    const want = ['pthumb ok|', 'pthumb err|JPG', "pthumb err|HEICHEIC preview needs libheif's HEVC decoder", 'pthumb err|No preview'];
    check(`${label} thumbnail states`, JSON.stringify(thumbs) === JSON.stringify(want) ? [] : [`show ${JSON.stringify(thumbs)}`]);
    await page.screenshot({ path: join(shots, `gallery-${label}.png`), fullPage: true });
    await context.close();
  }
}

// Text cut off inside the frame: an element narrower than its own content,
// or a box reaching past the window's edges.
const clipped = (page, width) =>
  page.evaluate((width) => {
    const found = [];
    for (const el of document.querySelectorAll('.topbar, .topbar *, .erase-banner, .erase-banner *, .onb, .onb *')) {
      // Text for screen readers is clipped to a pixel on purpose.
      if (el.closest('svg') || el.closest('.sr-only')) continue;
      const name = `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join('.')}`;
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'visible') found.push(`${name} cuts its content`);
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < -0.5 || r.right > width + 0.5)) found.push(`${name} reaches past the window`);
    }
    for (const row of document.querySelectorAll('.onb .actions')) {
      const tops = [...row.children]
        .map((k) => k.getBoundingClientRect())
        .filter((r) => r.width > 0.5 && r.height > 0.5)
        .map((r) => (r.top + r.bottom) / 2);
      if (tops.some((t) => Math.abs(t - tops[0]) > 4)) found.push("the welcome's buttons wrap");
    }
    for (const el of document.querySelectorAll('.onb')) {
      const r = el.getBoundingClientRect();
      if (r.top < 0 || r.bottom > window.innerHeight) found.push(`the welcome does not fit the window (${r.top.toFixed(0)}..${r.bottom.toFixed(0)})`);
    }
    return found;
  }, width);

// The shell itself over an in-page host: the welcome's two screens, a paused
// build's banner, the gate's own explanation and a running scan.
for (const width of [860, 1100]) {
  for (const scheme of ['light', 'dark']) {
    for (const scenario of ['welcome', 'welcome-2', 'paused', 'gate', 'scanning']) {
      const label = `shell-${scenario}-${width}-${scheme}`;
      const s = scenario.replace(/-2$/, '');
      const { context, page, problems } = await openPage(`${base(galleryServer)}/tests/gallery/shell.html?s=${s}`, {
        width,
        scheme,
        motion: 'reduce',
      });
      if (scenario === 'welcome-2') await page.keyboard.press('ArrowRight');
      await page.waitForTimeout(700);
      const frame = await page.evaluate(() => ({
        bar: !!document.querySelector('.topbar'),
        welcome: !!document.querySelector('.onb'),
        banner: document.querySelector('.erase-banner')?.textContent ?? null,
      }));
      const wantWelcome = s === 'welcome';
      const wantBanner = s === 'paused' || s === 'gate';
      check(`${label} shows its state`, [
        ...problems,
        ...(frame.bar ? [] : ['no top bar']),
        ...(frame.welcome === wantWelcome ? [] : [`welcome shown: ${frame.welcome}`]),
        ...((frame.banner !== null) === wantBanner ? [] : [`banner: ${frame.banner}`]),
      ]);
      check(`${label} nothing overlaps`, await overlaps(page, width));
      check(`${label} nothing clipped`, await clipped(page, width));
      await page.screenshot({ path: join(shots, `${label}.png`) });
      await context.close();
    }
  }
}

// Whole screens in their states (tests/gallery/screens.tsx), alone at the
// window's widths, in light and dark.
const SCREEN_STATES = [
  'import-empty',
  'import-sources',
  'import-starting',
  'import-running',
  'import-done',
  'import-early',
  'import-nothing',
  'import-error',
  'review-feed',
  'review-compare',
  'plan-running',
  'plan-groups',
  'plan-refused',
  'plan-short',
  'plan-shared',
  'plan-ready',
  'plan-months',
  'plan-ai-names',
  'plan-ai-running',
  'plan-ai-missing',
  'plan-ai-signed-out',
  'review-none',
  'games-twins',
  'games-year',
  'games-sort',
  'games-done',
  'about',
  'checklist-loading',
  'checklist-empty',
  'checklist-mixed',
  'checklist-safe',
  'checklist-running',
  'checklist-refused',
  'leave-export',
  'leave-export-amazon',
  'leave-add-none',
  'leave-add-other',
  'leave-add',
  'leave-sort',
  'leave-proof',
  'proof-counting',
  'proof-plan',
  'proof-albums',
  'proof-error',
  'apply-summary',
  'apply-nolib',
  'apply-confirm',
  'apply-running',
  'apply-paused',
  'apply-failed',
  'apply-done',
  'done-receipt',
  'done-trouble',
  'done-empty',
  'done-collage',
  'done-cards-bare',
  'done-cloud',
  'done-cloud-icloud',
];

// Moves that bring a screen into the state worth looking at.
const SCREEN_MOVES = {
  'games-twins': async (page) => {
    await page.locator('.pt-card').first().waitFor();
    await page.locator('.pt-card').nth(0).click();
  },
  'games-sort': async (page) => {
    await page.getByRole('button', { name: 'Start' }).click();
    await page.keyboard.press('2');
  },
  'games-year': (page) => page.locator('.gy-slider').waitFor(),
  about: (page) => page.getByRole('button', { name: 'Check for updates' }).click(),
  'checklist-safe': (page) => page.getByRole('button', { name: 'Run verify' }).click(),
  'checklist-refused': (page) => page.getByRole('button', { name: 'Run verify' }).click(),
  'leave-proof': async (page) => {
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.getByRole('radio', { name: /2 TB/ }).first().waitFor();
  },
  'apply-confirm': (page) => page.getByRole('button', { name: 'Build my library' }).click(),
  'done-collage': async (page) => {
    await page.getByRole('radio', { name: /Wide/ }).click();
    await page.getByRole('switch', { name: 'Include a collage' }).click();
    for (const i of [2, 0, 5]) await page.locator('.p5-pick').nth(i).click();
    await page.getByRole('radio', { name: '2019' }).click();
    await page.getByRole('button', { name: 'Make it a card' }).click();
    await page.waitForFunction(() => /life_map-wide-3-/.test(document.querySelector('.p5-card-preview img')?.getAttribute('src') ?? ''));
  },
  'done-cards-bare': async (page) => {
    await page.getByRole('switch', { name: 'Include a collage' }).click();
    await page.getByRole('button', { name: 'Save PNG' }).click();
    await page.locator('.p5-toast.bad').waitFor();
  },
  'done-cloud': async (page) => {
    await page.locator('.cloud-slot .p5-save-total .p5-sr').waitFor();
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.cloud-slot .p5-only-grid li').length === 30);
  },
  'done-cloud-icloud': async (page) => {
    await page.locator('.cloud-slot .p5-only-grid li').first().waitFor();
    // Pages of thumbnails are drawn only once they come into view.
    await page.locator('.cloud-slot .p5-only').scrollIntoViewIfNeeded();
  },
  'done-trouble': async (page) => {
    await page.getByRole('button', { name: 'View manifest' }).click();
    await page.locator('.verify-card .err-note').waitFor();
  },
};
for (const name of SCREEN_STATES) {
  for (const width of [860, 1100]) {
    for (const scheme of ['light', 'dark']) {
      const label = `${name}-${width}-${scheme}`;
      const { context, page, problems } = await openPage(`${base(galleryServer)}/tests/gallery/index.html?screen=${name}`, {
        width,
        scheme,
        motion: 'reduce',
      });
      const drawn = await page.evaluate(() => document.querySelector('#root .stage > .page, #root .stage > .review') !== null);
      check(`${label} loads cleanly`, [...problems, ...(drawn ? [] : ['screen not drawn'])]);
      await SCREEN_MOVES[name]?.(page);
      await page.waitForTimeout(700);
      check(`${label} nothing overlaps`, await overlaps(page, width));
      await page.screenshot({ path: join(shots, `${label}.png`), fullPage: true });
      // The Plan step's cards alone: the action row stays at the window's
      // foot and would cover them in a whole-page picture.
      if (name.startsWith('done-') && (await page.locator('.done-cards').count())) {
        await page.locator('.done-cards').screenshot({ path: join(shots, `${label}-cards.png`) });
      }
      if (name.startsWith('plan-')) {
        await page.evaluate(() => document.querySelectorAll('.sticky-actions').forEach((e) => (e.style.position = 'static')));
        for (const [card, selector] of [['library', '.space'], ['folders', '.organize'], ['dates', '.dates'], ['ai', '.ai-wrap']]) {
          const el = page.locator(selector);
          if (await el.count()) await el.screenshot({ path: join(shots, `${label}-${card}.png`) });
        }
      }
      await context.close();
    }
  }
}

// The same check must see movement when motion is allowed, or it proves nothing.
{
  const { context, page } = await openPage(`${base(galleryServer)}/tests/gallery/index.html`, {
    width: 1100,
    scheme: 'light',
    motion: 'no-preference',
  });
  await page.waitForTimeout(300);
  const moving = await movingAnimations(page);
  check('movement is seen when motion is allowed', moving.length >= 5 ? [] : [`only ${moving.length} moving animations`]);
  await context.close();
}

// The application's own page loads under the policy without complaint.
{
  const { context, page, problems } = await openPage(`${base(appServer)}/`, { width: 1100, scheme: 'light', motion: 'reduce' });
  const mounted = await page.evaluate(() => document.querySelector('#root > .app') !== null);
  const title = await page.title();
  check('app page under the policy', [
    ...problems,
    ...(mounted ? [] : ['root view not mounted']),
    ...(title === 'Photo Marmix' ? [] : [`title ${title}`]),
  ]);
  await context.close();
}

await browser.close();
rmSync(profile, { recursive: true, force: true });
appServer.close();
galleryServer.close();
console.log(`screenshots in ${shots}`);
console.log(`${passed} passed, ${failedChecks} failed`);
process.exit(failures.length ? 1 : 0);
