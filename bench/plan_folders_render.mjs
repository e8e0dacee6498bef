// The Plan step's folders card over a plan of 2,000 events in 20 years and
// 500 undated folders (the gallery's plan-2000 screen, an in-memory host), in
// headless Chromium. Measures the main-thread work of the card's first
// render and of "Expand all": the long tasks (over 50 ms) the Long Tasks API
// reports, and the time from the click to the frame that shows every row.
// Target: each under 200 ms.
// Usage: node bench/plan_folders_render.mjs
import { openGallery } from '../ui/tests/browser/page.mjs';

const gallery = await openGallery();
try {
  const { page, problems, close } = await gallery.screen('plan-2000', { width: 1100, height: 720 });
  await page.waitForSelector('.tree-ul.root');
  await page.waitForTimeout(500);
  const first = await page.evaluate(
    () =>
      new Promise((done) => {
        const seen = [];
        new PerformanceObserver((list) => seen.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
        setTimeout(() => done(seen), 100);
      }),
  );
  const expand = await page.evaluate(async () => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const button = [...document.querySelectorAll('.org-bar button')].find((b) => b.textContent.trim() === 'Expand all');
    const before = document.querySelectorAll('.ev-row').length;
    const start = performance.now();
    button.click();
    while (document.querySelectorAll('.ev-row').length === before) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const ms = performance.now() - start;
    await new Promise((r) => setTimeout(r, 200));
    observer.disconnect();
    return { ms, rows: document.querySelectorAll('.ev-row').length, tasks };
  });
  const longest = (list) => Math.round(list.length ? Math.max(...list) : 0);
  console.log(`folders card, first render: long tasks ${first.length}, longest ${longest(first)} ms (target under 200)`);
  console.log(
    `folders card, "Expand all": ${expand.rows} event rows in ${Math.round(expand.ms)} ms; ` +
      `long tasks ${expand.tasks.length}, longest ${longest(expand.tasks)} ms (target under 200)`,
  );
  if (problems.length) console.log(problems.join('\n'));
  await close();
} finally {
  await gallery.close();
}
