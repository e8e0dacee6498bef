// The style gallery built once and served on the loopback, and Debian's
// Chromium opening one of its screens (`?screen=NAME`). For browser tests
// of a screen over an in-memory host, without a pm-host.
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const uiRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.mp3': 'audio/mpeg' };

export async function openGallery() {
  const root = mkdtempSync(join(tmpdir(), 'pm-browser-'));
  const dist = join(root, 'dist');
  await build({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir: dist, emptyOutDir: true, rollupOptions: { input: [join(uiRoot, 'tests/gallery/index.html')] } },
  });
  const picture = readFileSync(join(uiRoot, '..', 'icons', '256x256.png'));
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/thumb/')) {
      res.setHeader('Content-Type', 'image/png');
      return res.end(picture);
    }
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path);
    try {
      if (!file.startsWith(dist) || !statSync(file).isFile()) throw new Error('missing');
      res.setHeader('Content-Type', TYPES[extname(file)] ?? 'application/octet-stream');
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: join(root, 'config'), XDG_CACHE_HOME: join(root, 'cache'), XDG_DATA_HOME: join(root, 'data') },
  });
  return {
    async screen(name, { width = 1100, height = 720, motion = 'no-preference', scheme = 'light' } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, reducedMotion: motion, colorScheme: scheme });
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await page.goto(`http://127.0.0.1:${server.address().port}/tests/gallery/index.html?screen=${name}`, { waitUntil: 'load' });
      return { page, problems, close: () => context.close() };
    },
    async close() {
      await browser.close();
      server.close();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
