// The interface as a browser meets the loopback host: pages from the
// embedded table, calls and events through the page's bridge, and the
// refusals that keep other pages and other names out.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { startHost } from './host.mjs';

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
// A name that resolves to the loopback address, as after DNS rebinding.
const REBOUND = 'rebound.example';

let host;
before(async () => {
  host = await startHost({ chromiumArgs: [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`] });
});
after(async () => {
  const ended = await host?.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, host?.stderr);
});

test('the interface loads from the embedded table under the policy', async () => {
  const served = [];
  host.page.on('response', (r) => served.push(r));
  const index = await host.open();
  assert.equal(index.headers()['content-security-policy'], CSP);
  assert.equal(index.headers()['x-content-type-options'], 'nosniff');
  assert.match(index.headers()['content-type'], /^text\/html/);
  assert.equal(await host.page.title(), 'Photo Marmix');
  await host.page.waitForSelector('#root > .app', { state: 'attached' });
  // The page's script and style sheet came from the host, typed and under the policy.
  const assets = served.filter((r) => new URL(r.url()).pathname.startsWith('/assets/'));
  for (const kind of ['.js', '.css']) {
    const r = assets.find((a) => a.url().endsWith(kind));
    assert.ok(r, `no ${kind} asset among ${served.map((s) => s.url())}`);
    assert.equal(r.status(), 200);
    assert.equal(r.headers()['content-security-policy'], CSP);
  }
  const sheetApplied = await host.page.evaluate(() => getComputedStyle(document.body).marginTop === '0px');
  assert.ok(sheetApplied, 'the style sheet is not applied');
  assert.deepEqual(host.problems, []);
});

test('commands answer through the page bridge with exact envelopes', async () => {
  const cases = [
    { name: 'no source yet', cmd: 'list_sources', args: {}, want: { ok: [] } },
    { name: 'the liveness probe', cmd: 'ping', args: {}, want: { ok: 'pong' } },
    { name: 'an unknown command', cmd: 'no_such', args: {}, want: { err: 'Command no_such not found' } },
  ];
  for (const c of cases) assert.deepEqual(await host.invoke(c.cmd, c.args), c.want, c.name);
  await assert.rejects(host.call('no_such'), { message: 'Command no_such not found' });
});

test('an emitted event reaches the page', async () => {
  await host.listen('thumb-progress');
  assert.deepEqual(await host.invoke('start_thumbnails'), { ok: null });
  const seen = await host.waitForEvent('thumb-progress');
  assert.deepEqual(seen.at(-1), { done: 0, total: 0 });
});

// A page of another origin on the same machine, for the cross-origin case.
async function foreignSite() {
  const server = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

test('a wrong token, a foreign Host and a foreign Origin get 403', async () => {
  const port = host.port;
  const stranger = await host.browser.newContext();
  const wrongCookie = await host.browser.newContext();
  await wrongCookie.addCookies([{ name: 'pm_token', value: '0'.repeat(64), url: host.base }]);
  const site = await foreignSite();
  try {
    const pages = [
      { name: 'a wrong token in the address', context: stranger, url: `${host.base}/?token=${'0'.repeat(64)}` },
      { name: 'no token at all', context: stranger, url: `${host.base}/` },
      { name: 'a wrong token in the cookie', context: wrongCookie, url: `${host.base}/` },
      // Even the right token is refused under a name that is not the host's own.
      { name: 'a foreign Host', context: stranger, url: `http://${REBOUND}:${port}/?token=${host.token}` },
    ];
    for (const c of pages) {
      const page = await c.context.newPage();
      const response = await page.goto(c.url);
      assert.equal(response.status(), 403, c.name);
      assert.equal(await page.evaluate(() => document.body.innerText), 'forbidden', c.name);
      await page.close();
    }

    // A page of another origin submits a form that is a call, the classic
    // forgery: the browser sends the person's cookie (same site), the host
    // refuses the Origin. A plain-text body keeps it a simple request, so a
    // missing Origin check would show as 415, not 403.
    const page = await host.context.newPage();
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${host.base}/invoke`),
      page.evaluate((url) => {
        // Into a frame: a top-level page left on a refused form post does
        // not close in headless Chromium.
        const frame = document.createElement('iframe');
        frame.name = 'sink';
        document.body.append(frame);
        const form = document.createElement('form');
        form.method = 'POST';
        form.action = url;
        form.target = 'sink';
        form.enctype = 'text/plain';
        const field = document.createElement('input');
        field.name = '{"cmd":"ping","pad":"';
        field.value = '"}';
        form.append(field);
        document.body.append(form);
        form.submit();
      }, `${host.base}/invoke`),
    ]);
    const sent = await response.request().allHeaders();
    assert.equal(sent.cookie, `pm_token=${host.token}`, 'the cookie went with the call');
    assert.equal(sent.origin, `http://127.0.0.1:${site.address().port}`);
    assert.equal(response.status(), 403, 'a foreign Origin');
    await page.close();

    // The same simple call from the host's own page passes the Origin check.
    const own = await host.page.evaluate(() =>
      fetch('/invoke', { method: 'POST', body: '{"cmd":"ping","args":{}}' }).then((r) => r.status),
    );
    assert.equal(own, 415);
  } finally {
    await stranger.close();
    await wrongCookie.close();
    site.close();
  }
});
