// Serves the test-only Review page (index.html, mount.tsx) on the host's own
// origin: Chromium answers "/review-test/…" from a build held in memory (and
// sends what the build does not hold to the host's same file), with
// the Content-Security-Policy the host sent for its own page, so the page
// runs under the same rules and reaches the host's /invoke, /events and
// /thumb with the cookie the host set.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../..');
export const REVIEW_BASE = '/review-test/';

const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml', woff2: 'font/woff2', woff: 'font/woff', png: 'image/png', mp3: 'audio/mpeg' };

let files = null;
async function builtPage() {
  if (files) return files;
  const out = await build({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    base: REVIEW_BASE,
    logLevel: 'warn',
    build: { write: false, minify: false, rollupOptions: { input: join(here, 'index.html') } },
  });
  files = new Map();
  for (const o of (Array.isArray(out) ? out : [out]).flatMap((b) => b.output)) {
    // The page itself sits at the base; everything else under its own name.
    const name = o.fileName.endsWith('index.html') ? '' : o.fileName;
    files.set(name, o.type === 'chunk' ? o.code : o.source);
  }
  return files;
}

/**
 * Routes the page's addresses in `host`'s browser context; `csp` is the
 * policy header of the host's own page. Answers the page's address.
 */
export async function routeReviewPage(host, csp) {
  const built = await builtPage();
  await host.context.route(`${host.base}${REVIEW_BASE}**`, (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice(REVIEW_BASE.length));
    const body = built.get(name);
    // Files the build only copies (sounds) are the host's own, at its root.
    if (body === undefined) return route.continue({ url: `${host.base}/${name}` });
    const ext = (name || 'index.html').split('.').pop();
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Content-Security-Policy': csp },
      body: typeof body === 'string' ? body : Buffer.from(body),
    });
  });
  return `${host.base}${REVIEW_BASE}`;
}
