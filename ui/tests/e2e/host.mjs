// End-to-end harness: a real `pm-host --http` in a throw-away home, and
// Debian's Chromium showing the interface it serves.
//
//   const host = await startHost();          // host, browser, page at "/"
//   await host.invoke('list_sources');       // {"ok":…} or {"err":"…"}
//   await host.listen('scan-done');          // then host.seen('scan-done')
//   await host.stop();                       // browser, host, temp folder
//
// The host binary comes from PM_HOST (set by CMake). HOME, TMPDIR and every
// XDG_* folder of both the host and the browser point into one fresh
// temporary folder, so no test touches a real user's files. The page gets
// the host's token the way a person's browser does: `GET /?token=…` answers
// with the cookie and sends the page on to "/".
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const uiRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export const CHROMIUM = '/usr/bin/chromium';

/** Writes a screenshot into PM_SHOTS when that names a folder, to be looked at. */
export async function screenshot(page, name) {
  const dir = process.env.PM_SHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`) });
}

/** HOME, TMPDIR and the XDG folders under `root`, other XDG_* removed. */
export function isolatedEnv(root) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('XDG_')) env[k] = v;
  const dirs = {
    HOME: 'home',
    XDG_DATA_HOME: 'data',
    XDG_STATE_HOME: 'state',
    XDG_CACHE_HOME: 'cache',
    XDG_CONFIG_HOME: 'config',
    XDG_RUNTIME_DIR: 'runtime',
    TMPDIR: 'tmp',
  };
  for (const [name, sub] of Object.entries(dirs)) {
    const dir = join(root, sub);
    mkdirSync(dir, { recursive: true });
    chmodSync(dir, 0o700);
    env[name] = dir;
  }
  return env;
}

let bridgeScript = null;
/** The page's own HTTP transport as one script (see page_bridge.ts). */
async function pageBridge() {
  if (!bridgeScript) {
    const out = await build({
      root: uiRoot,
      configFile: false,
      logLevel: 'warn',
      build: {
        write: false,
        minify: false,
        target: 'es2022',
        lib: { entry: join(uiRoot, 'tests/e2e/page_bridge.ts'), formats: ['iife'], name: 'pmPageBridge' },
      },
    });
    const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
    bridgeScript = outputs.find((o) => o.type === 'chunk').code;
  }
  return bridgeScript;
}

/** Reads the host's first line: {"port","token"}. */
function readPortLine(child, stderr, timeoutMs) {
  return new Promise((ok, fail) => {
    let text = '';
    const timer = setTimeout(() => done(new Error(`no port line within ${timeoutMs} ms; stderr: ${stderr()}`)), timeoutMs);
    const onData = (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl < 0) return;
      try {
        const line = JSON.parse(text.slice(0, nl));
        if (!Number.isInteger(line.port) || typeof line.token !== 'string') throw new Error(`bad port line ${text}`);
        done(null, line);
      } catch (e) {
        done(e);
      }
    };
    const onExit = (code, signal) => done(new Error(`pm-host ended (${code ?? signal}) before its port line; stderr: ${stderr()}`));
    function done(err, line) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      if (err) fail(err);
      else ok(line);
    }
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.on('exit', onExit);
  });
}

/** The arguments every Chromium of these tests starts with. */
export function chromiumArgs(extra = []) {
  return [
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extra,
  ];
}

/**
 * Starts the host and a browser, opens the interface and returns the
 * handle. Options: `host` (binary, default $PM_HOST), `chromiumArgs` (more
 * browser switches), `viewport` ({width,height}, default 1100×720),
 * `open` (false leaves the page blank), `root` (the folder of a host
 * stopped with `keep`, to start again on the same home), `args` (more
 * host arguments after --http), `hostEnv` (variables set for the host
 * alone, over the isolated ones).
 */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` every 50 ms until it holds; throws naming `what` (a text or a function giving one) after `timeout` ms. */
export async function until(what, check, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${typeof what === 'function' ? what() : what}`);
    await sleep(50);
  }
}

export async function startHost(options = {}) {
  const hostPath = options.host ?? process.env.PM_HOST;
  if (!hostPath) throw new Error('PM_HOST must name the pm-host binary');
  const root = options.root ?? mkdtempSync(join(tmpdir(), 'pm-e2e-'));
  const env = isolatedEnv(root);
  const handle = new Host(root, env);
  try {
    const child = spawn(hostPath, ['--http', ...(options.args ?? [])], {
      env: { ...env, ...options.hostEnv },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    handle.child = child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => {
      // Keep the tail: enough to explain a failure.
      handle.stderr = (handle.stderr + c).slice(-20000);
    });
    child.stdin.on('error', () => {});
    handle.exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
    handle.takePortLine(await readPortLine(child, () => handle.stderr, options.startMs ?? 60000));

    handle.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: chromiumArgs(options.chromiumArgs),
      env,
    });
    handle.context = await handle.browser.newContext({ viewport: options.viewport ?? { width: 1100, height: 720 } });
    // Every document of the context, reloads included, gets the bridge hook.
    await handle.context.addInitScript({ content: await pageBridge() });
    handle.page = await handle.newPage();
    if (options.open !== false) await handle.open();
    return handle;
  } catch (e) {
    await handle.stop().catch(() => {});
    throw e;
  }
}

const live = new Set();
// A test that throws past its stop() must not leave a host running or a
// folder behind.
process.on('exit', () => {
  for (const h of [...live]) h.stopNow();
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const h of [...live]) h.stopNow();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

export class Host {
  constructor(root, env) {
    this.root = root;
    this.env = env;
    this.stderr = '';
    this.child = null;
    this.browser = null;
    this.context = null;
    this.page = null;
    this.aside = null; // see callAside
    /** Page errors, console errors and policy violations seen so far. */
    this.problems = [];
    /** For each of `problems`, the address it came from ('' when unknown). */
    this.problemUrls = [];
    live.add(this);
  }

  takePortLine(line) {
    this.port = line.port;
    this.token = line.token;
    this.base = `http://127.0.0.1:${line.port}`;
  }

  /**
   * Waits for the port line of the host's process started anew (a restart
   * runs the same process again) and takes its port and token. Call it
   * before the restart: output that comes with nobody listening is lost.
   */
  async nextPortLine(timeoutMs = 60000) {
    this.takePortLine(await readPortLine(this.child, () => this.stderr, timeoutMs));
  }

  /** A page in the browser context, its troubles recorded in `problems`. */
  async newPage() {
    const page = await this.context.newPage();
    const note = (problem, url = '') => {
      this.problems.push(problem);
      this.problemUrls.push(url);
    };
    page.on('pageerror', (e) => note(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') note(`console: ${m.text()}`, m.location()?.url ?? '');
    });
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    return page;
  }

  /** Takes the token the page's way and loads the interface; the response of "/". */
  async open(page = this.page) {
    const response = await page.goto(`${this.base}/?token=${this.token}`, { waitUntil: 'load' });
    if (!response || response.status() !== 200 || new URL(page.url()).pathname !== '/')
      throw new Error(`the interface did not open: ${response?.status()} at ${page.url()}`);
    return response;
  }

  /** Calls `cmd` through the page's bridge; the envelope {"ok"} or {"err"}. */
  invoke(cmd, args = {}, page = this.page) {
    return page.evaluate(([c, a]) => window.__pmTest.invoke(c, a), [cmd, args]);
  }

  /** The value of `cmd`, or a throw carrying the host's exact error text. */
  async call(cmd, args = {}, page = this.page) {
    const reply = await this.invoke(cmd, args, page);
    if ('err' in reply) throw new Error(reply.err);
    return reply.ok;
  }

  /**
   * The value of `cmd` called through a page of the test's own, made on the
   * first call, so no route the test put on its main page sees it.
   */
  async callAside(cmd, args = {}) {
    if (!this.aside) {
      this.aside = await this.newPage();
      await this.open(this.aside);
    }
    return this.call(cmd, args, this.aside);
  }

  /** True once no scan or comparison runs and the comparison's summary is there. */
  async comparisonEnded() {
    return (
      !(await this.callAside('scan_running')) &&
      !(await this.callAside('analysis_running')) &&
      (await this.callAside('analysis_counts'))?.summary != null
    );
  }

  /** Follows `event` in the page; resolves once its stream is open. */
  listen(event, page = this.page) {
    return page.evaluate((e) => window.__pmTest.listen(e), event);
  }

  /** Every payload of `event` the page has received since listen(). */
  seen(event, page = this.page) {
    return page.evaluate((e) => window.__pmTest.seen(e), event);
  }

  /** Waits until the page has received `count` payloads of `event`; returns them. */
  async waitForEvent(event, { count = 1, timeout = 30000, page = this.page } = {}) {
    await page.waitForFunction(([e, n]) => window.__pmTest.seen(e).length >= n, [event, count], { timeout });
    return this.seen(event, page);
  }

  /**
   * Closes the browser, ends the host (end of input, then SIGKILL after
   * `graceMs`) and removes the temporary folder unless `keep` is set (then
   * it is the next startHost's `root`, which owns it from there). Resolves
   * with the host's {code, signal}.
   */
  async stop({ graceMs = 15000, keep = false } = {}) {
    try {
      if (this.browser) await this.browser.close().catch(() => {});
      this.browser = null;
      if (!this.child) return { code: null, signal: null };
      const child = this.child;
      child.stdin.end();
      let timer;
      const ended = await Promise.race([
        this.exited,
        new Promise((ok) => (timer = setTimeout(() => ok(null), graceMs))),
      ]);
      clearTimeout(timer);
      if (ended) return ended;
      child.kill('SIGKILL');
      await this.exited;
      throw new Error(`pm-host did not end within ${graceMs} ms of end of input`);
    } finally {
      this.child = null;
      if (!keep) rmSync(this.root, { recursive: true, force: true });
      live.delete(this);
    }
  }

  /** Synchronous last resort at process exit. */
  stopNow() {
    if (this.child && this.child.exitCode === null) this.child.kill('SIGKILL');
    this.browser?.process?.()?.kill('SIGKILL');
    rmSync(this.root, { recursive: true, force: true });
    live.delete(this);
  }
}
