// The shell against the real headless host (`pm-host --http`) in Chromium:
// a first start shows the welcome over Import, closing it is remembered by
// the back end, the commands of features not in this build show no error,
// the top bar keeps one row at 860 pixels, and a script error of the page
// reaches the application log.
//
// Usage: node tests/shell/host.mjs PM_HOST OUT   (screenshots in OUT)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const [hostPath, outArg] = process.argv.slice(2);
if (!hostPath) {
  console.error('usage: host.mjs PM_HOST [OUT]');
  process.exit(2);
}
const uiRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const out = resolve(outArg ?? mkdtempSync(join(tmpdir(), 'pm-shell-')));
mkdirSync(out, { recursive: true });
const dist = join(out, 'dist');
await build({ root: uiRoot, configFile: join(uiRoot, 'vite.config.ts'), logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });

const failures = [];
const check = (name, problems) => {
  for (const p of problems) failures.push(`${name}: ${p}`);
  console.log(`${problems.length ? 'FAIL' : 'ok  '} ${name}${problems.length ? `\n  ${problems.join('\n  ')}` : ''}`);
};

const home = mkdtempSync(join(tmpdir(), 'pm-shell-home-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  XDG_STATE_HOME: join(home, 'state'),
};
const host = spawn(hostPath, ['--http', '--ui', dist], { env, stdio: ['pipe', 'pipe', 'inherit'] });
const first = await new Promise((ok, no) => {
  createInterface({ input: host.stdout }).once('line', ok);
  host.once('exit', (code) => no(new Error(`pm-host ended with ${code}`)));
});
const { port, token } = JSON.parse(first);
const base = `http://127.0.0.1:${port}`;

const profile = mkdtempSync(join(tmpdir(), 'pm-shell-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});

async function open(width) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height: 720 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.goto(`${base}/?token=${token}`, { waitUntil: 'networkidle' });
  await page.waitForTimeout(600);
  return { page, problems };
}

const frame = (page) =>
  page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const bar = document.querySelector('.topbar');
    const mids = bar ? [...bar.children].map((k) => (rect(k).top + rect(k).bottom) / 2) : [];
    return {
      welcome: document.querySelector('.onb h2')?.textContent ?? null,
      current: document.querySelector('.stepper .now')?.textContent ?? null,
      oneRow: mids.length === 3 && mids.every((m) => Math.abs(m - mids[0]) <= 4),
      stepsWrap: [...document.querySelectorAll('.stepper > li')].some((li) => rect(li).height > 34),
      errors: [...document.querySelectorAll('.err, [role="alert"]')].map((e) => e.textContent),
      banner: document.querySelector('.erase-banner')?.textContent ?? null,
      sideways: document.documentElement.scrollWidth > window.innerWidth,
    };
  });

try {
  // First start: the welcome over Import; the later steps' commands are
  // missing from this build and must not show as errors.
  {
    const { page, problems } = await open(860);
    const f = await frame(page);
    await page.screenshot({ path: join(out, 'shell-first-start-860.png') });
    check('first start shows the welcome over Import', [
      ...problems,
      ...(f.welcome === "Hi, I'm Photo Marmix" ? [] : [`welcome: ${f.welcome}`]),
      ...(f.current === '1Import' ? [] : [`current step: ${f.current}`]),
      ...(f.errors.length ? [`errors shown: ${f.errors.join(' | ')}`] : []),
      ...(f.banner === null ? [] : [`banner: ${f.banner}`]),
    ]);
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(out, 'shell-welcome-2-860.png') });
    await page.keyboard.press('Escape');
    await page.waitForTimeout(500);
    const after = await frame(page);
    await page.screenshot({ path: join(out, 'shell-import-860.png') });
    check('at 860 pixels the top bar is one row and nothing scrolls sideways', [
      ...(after.oneRow ? [] : ['top bar is not one row']),
      ...(after.stepsWrap ? ['a step wraps'] : []),
      ...(after.sideways ? ['page scrolls sideways'] : []),
      ...(after.welcome === null ? [] : ['the welcome is still shown']),
    ]);
    // A script error of the page, long enough to be cut.
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error(`shell probe ${'x'.repeat(3000)}`);
      });
    });
    await page.waitForTimeout(800);
    await page.close();
  }

  // The next start remembers the welcome was closed.
  {
    const { page, problems } = await open(1100);
    const f = await frame(page);
    await page.screenshot({ path: join(out, 'shell-second-start-1100.png') });
    check('the next start shows no welcome', [
      ...problems,
      ...(f.welcome === null ? [] : [`welcome: ${f.welcome}`]),
      ...(f.oneRow ? [] : ['top bar is not one row']),
      ...(f.errors.length ? [`errors shown: ${f.errors.join(' | ')}`] : []),
    ]);
    await page.close();
  }
} finally {
  await browser.close();
  host.stdin.end();
  await new Promise((ok) => (host.exitCode !== null ? ok() : host.once('exit', ok)));
}

// The script error reached the log as one ERROR line, cut to 2000 characters.
const logs = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (dir.endsWith('logs')) logs.push(p);
  }
};
walk(join(home, 'state'));
const lines = logs.flatMap((f) => readFileSync(f, 'utf8').split('\n')).filter((l) => l.includes('ui: '));
const probe = lines.find((l) => l.includes('shell probe'));
check('a script error reaches the log', [
  ...(probe ? [] : [`no probe line among ${lines.length} ui lines`]),
  ...(probe && / ERROR ui: Uncaught Error: shell probe x+$/.test(probe) ? [] : [`line: ${probe?.slice(0, 120)}`]),
  ...(probe && probe.slice(probe.indexOf('ui: ') + 4).length === 2000 ? [] : [`cut to ${probe ? probe.slice(probe.indexOf('ui: ') + 4).length : 0}`]),
  ...(lines.some((l) => /not found/.test(l)) ? ['a missing command was logged as an error'] : []),
]);

rmSync(profile, { recursive: true, force: true });
rmSync(home, { recursive: true, force: true });
console.log(`screenshots in ${out}`);
process.exit(failures.length ? 1 : 0);
