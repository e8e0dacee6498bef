// The Plan step's folders card over a plan of 2,000 events in 20 years and
// 500 undated folders (the gallery's plan-2000 screen, an in-memory host), in
// headless Chromium. Measures the main-thread work of the card's first
// render, of "Expand all" and of scrolling the expanded list to its end: the
// long tasks (over 50 ms) the Long Tasks API reports, and the time from the
// click to the frame that shows the opened rows.
// The first render is the whole page's loading, so the same page over a
// plan of 14 events is loaded first and the difference is the large tree's.
// Target: each under 200 ms.
// Usage: node bench/plan_folders_render.mjs
import { openGallery } from '../ui/tests/browser/page.mjs';
import { loading as loadLongTasks } from './long_tasks.mjs';

/** The long tasks of a screen's loading, the page's first render among them. */
const loading = (gallery, name) => loadLongTasks(gallery, name, '.tree-ul.root', 500);

const gallery = await openGallery();
try {
  // The same page over a plan of 14 events: what loading costs without a large tree.
  const small = await loading(gallery, 'plan-ready');
  await small.close();
  const { page, problems, close, tasks: first } = await loading(gallery, 'plan-2000');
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
  const total = (list) => Math.round(list.reduce((a, b) => a + b, 0));
  console.log(
    `page with the folders card, first render: long tasks ${first.length}, longest ${longest(first)} ms, ${total(first)} ms in all; ` +
      `with 14 events: longest ${longest(small.tasks)} ms, ${total(small.tasks)} ms in all; ratio ${(total(first) / Math.max(1, total(small.tasks))).toFixed(2)} ` +
      `(the card's share under 200 ms)`,
  );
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
