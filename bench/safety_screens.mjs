// The cloud proof paged in to 5,000 cloud-only items over 2,000 albums and
// 150 years, and a checklist of 50 sources asked again on every
// "gate-changed", in headless Chromium over the gallery's in-memory host
// (its proof-5000 and checklist-50 screens). Counts the main thread's long
// tasks (over 50 ms, the Long Tasks API) of the proof's first render, of
// paging in every item with "Show more", and of 20 gate changes; the target
// is none of them. The proof's first render is measured alone, drawn on cue
// once the page has loaded its scripts and sounds as the shell does at start,
// and set against the usual proof drawn the same way, so the ratio is the
// large proof's share. The whole page's loading with the proof is shown too:
// it adds the scripts and the browser's sound system, which the app pays once
// at start.
// Usage: node bench/safety_screens.mjs
import { openGallery } from '../ui/tests/browser/page.mjs';
import { loading as loadLongTasks } from './long_tasks.mjs';

const longest = (list) => Math.round(list.length ? Math.max(...list) : 0);
const total = (list) => Math.round(list.reduce((a, b) => a + b, 0));

/** Long tasks of a page's loading until `selector` shows. */
const loading = (gallery, name, selector) => loadLongTasks(gallery, name, selector, 1500);

/** Long tasks from a cued screen's `show` until `selector` shows and settles. */
async function cued(gallery, name, selector) {
  const opened = await gallery.screen(name, { width: 1100, height: 720 });
  await opened.page.waitForFunction(() => typeof window.__pmBench?.show === 'function');
  await opened.page.waitForTimeout(1500);
  const { tasks, frame } = await opened.page.evaluate(async (selector) => {
    const seen = [];
    const observer = new PerformanceObserver((list) => seen.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const start = performance.now();
    window.__pmBench.show();
    while (!document.querySelector(selector)) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const frame = performance.now() - start;
    await new Promise((r) => setTimeout(r, 1500));
    observer.disconnect();
    return { tasks: seen, frame };
  }, selector);
  await opened.close();
  return { tasks, frame, problems: opened.problems };
}

const gallery = await openGallery();
try {
  const usual = await cued(gallery, 'proof-cued', '.p5-proof-hero');
  const large = await cued(gallery, 'proof-5000-cued', '.p5-proof-hero');
  const small = await loading(gallery, 'leave-proof', '.p5-proof-hero');
  await small.close();
  const proof = await loading(gallery, 'proof-5000', '.p5-proof-hero');
  // Every page of cloud-only items, one "Show more" after the other, each
  // waited for as a person would see it. As a person would, the page is
  // scrolled with the mouse wheel to bring the button to the middle of the
  // view before each click.
  await proof.page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => window.__tasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  await proof.page.mouse.move(550, 360);
  const started = Date.now();
  let clicks = 0;
  for (;;) {
    const below = await proof.page.evaluate(() => {
      const more = [...document.querySelectorAll('.p5-only button')].find((b) => b.textContent.trim() === 'Show more');
      return more ? more.getBoundingClientRect().top - window.innerHeight / 2 : null;
    });
    if (below === null) break;
    if (Math.abs(below) > 2) await proof.page.mouse.wheel(0, below);
    await proof.page.evaluate(async () => {
      // Tiles far from the view are not in the page: the count held is each tile's set size.
      const held = () => Number(document.querySelector('.p5-only-grid li')?.getAttribute('aria-setsize') ?? 0);
      const before = held();
      [...document.querySelectorAll('.p5-only button')].find((b) => b.textContent.trim() === 'Show more').click();
      while (held() === before) await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    });
    clicks++;
  }
  await proof.page.waitForTimeout(200);
  const paging = await proof.page.evaluate(() => ({
    items: Number(document.querySelector('.p5-only-grid li')?.getAttribute('aria-setsize') ?? 0),
    drawn: document.querySelectorAll('.p5-only-grid li').length,
    tasks: window.__tasks,
  }));
  paging.clicks = clicks;
  paging.ms = Date.now() - started;
  await proof.close();

  const list = await loading(gallery, 'checklist-50', '.p5-gate');
  const gates = await list.page.evaluate(async () => {
    const tasks = [];
    const observer = new PerformanceObserver((l) => tasks.push(...l.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const safe = () => document.querySelectorAll('.p5-gate.safe').length;
    const times = [];
    for (let i = 0; i < 20; i++) {
      const before = safe();
      const start = performance.now();
      window.__pmBench.changeGate();
      while (safe() === before) await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      times.push(performance.now() - start);
      await new Promise((r) => setTimeout(r, 30));
    }
    await new Promise((r) => setTimeout(r, 200));
    observer.disconnect();
    times.sort((a, b) => a - b);
    return { cards: document.querySelectorAll('.p5-gate').length, safe: safe(), median: times[10], tasks };
  });
  await list.close();

  console.log(
    `proof of 2,000 albums and 150 years, first render: ${Math.round(large.frame)} ms to the frame, long tasks ${large.tasks.length}, ` +
      `longest ${longest(large.tasks)} ms; usual proof: ${Math.round(usual.frame)} ms to the frame, longest ${longest(usual.tasks)} ms; ` +
      `ratio ${(large.frame / Math.max(1, usual.frame)).toFixed(2)} (target: no task over 50 ms)`,
  );
  console.log(
    `the same with the page's loading, scripts and sound system: long tasks ${proof.tasks.length}, longest ${longest(proof.tasks)} ms, ` +
      `${total(proof.tasks)} ms in all; small proof: longest ${longest(small.tasks)} ms, ${total(small.tasks)} ms in all`,
  );
  console.log(
    `cloud-only items paged in: ${paging.items} items in ${paging.clicks} pages (${paging.drawn} tiles in the page), ${Math.round(paging.ms)} ms; ` +
      `long tasks ${paging.tasks.length}, longest ${longest(paging.tasks)} ms (target: none)`,
  );
  console.log(
    `checklist of ${gates.cards} sources, 20 "gate-changed" (${gates.safe} safe at the end): median ${Math.round(gates.median)} ms to the frame; ` +
      `long tasks ${gates.tasks.length}, longest ${longest(gates.tasks)} ms (target: none)`,
  );
  const problems = [...usual.problems, ...large.problems, ...proof.problems, ...list.problems];
  if (problems.length) console.log(problems.join('\n'));
} finally {
  await gallery.close();
}
