// The Plan step's folders card over a plan of 2,000 events in 20 years and
// 500 undated folders (the gallery's plan-2000 screen, an in-memory host), in
// headless Chromium. Measures the main-thread work of the card's first
// render, of "Expand all" and of scrolling the expanded list to its end: the
// long tasks (over 50 ms) the Long Tasks API reports, and the time from the
// click to the frame that shows the opened rows.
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
  // The first sound of a page builds its audio context (some 70 ms); a person
  // has clicked before they reach this card, so a year is opened and closed first.
  await page.evaluate(async () => {
    const year = document.querySelector('.tree-row[aria-expanded]');
    year.click();
    await new Promise((r) => setTimeout(r, 50));
    year.click();
    await new Promise((r) => setTimeout(r, 500));
  });
  const expand = await page.evaluate(async () => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const button = [...document.querySelectorAll('.org-bar button')].find((b) => b.textContent.trim() === 'Expand all');
    const start = performance.now();
    button.click();
    while (button.textContent.trim() !== 'Collapse all') await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const ms = performance.now() - start;
    await new Promise((r) => setTimeout(r, 200));
    observer.disconnect();
    const list = document.querySelector('.tree-ul.root');
    return { ms, rows: list.querySelectorAll(':scope > li').length, height: list.offsetHeight, tasks };
  });
  // Then down the whole expanded list, a window's height a frame.
  const scroll = await page.evaluate(async () => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let frames = 0;
    while (window.scrollY + window.innerHeight < document.documentElement.scrollHeight - 1) {
      window.scrollBy(0, window.innerHeight);
      await frame();
      frames++;
    }
    await frame();
    await new Promise((r) => setTimeout(r, 100));
    observer.disconnect();
    const last = [...document.querySelectorAll('.tree-ul.root > li')].pop();
    return { frames, tasks, last: last?.getAttribute('aria-posinset') + '/' + last?.getAttribute('aria-setsize') };
  });
  const longest = (list) => Math.round(list.length ? Math.max(...list) : 0);
  console.log(`folders card, first render: long tasks ${first.length}, longest ${longest(first)} ms (target under 200)`);
  console.log(
    `folders card, "Expand all": ${expand.rows} rows drawn of a list ${expand.height} px tall, in ${Math.round(expand.ms)} ms; ` +
      `long tasks ${expand.tasks.length}, longest ${longest(expand.tasks)} ms (target under 200)`,
  );
  console.log(
    `folders card, scrolled to the end in ${scroll.frames} frames (last row ${scroll.last}): ` +
      `long tasks ${scroll.tasks.length}, longest ${longest(scroll.tasks)} ms`,
  );
  if (problems.length) console.log(problems.join('\n'));
  await close();
} finally {
  await gallery.close();
}
