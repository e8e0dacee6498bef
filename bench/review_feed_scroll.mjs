// The Review feed scrolled from the first to the last of 5,000 groups in
// headless Chromium over an in-memory host (the gallery's review-5000
// screen): pages of 60 load as the end nears. Counts the long tasks (over
// 50 ms) the browser's Long Tasks API reports while scrolling; the target
// is 0. Prints the count, the longest task and the time taken.
// Usage: node bench/review_feed_scroll.mjs
import { openGallery } from '../ui/tests/browser/page.mjs';

const step = Number(process.env.PM_BENCH_STEP ?? 900);
const gallery = await openGallery();
try {
  const { page, problems, close } = await gallery.screen('review-5000', { width: 1100, height: 720 });
  await page.waitForSelector('.gcard');
  await page.waitForTimeout(500);
  const result = await page.evaluate(async (step) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask', buffered: false });
    const feed = document.querySelector('.feed');
    const last = () => Number([...document.querySelectorAll('.gnum')].pop()?.textContent.replace(/\D/g, '') ?? 0);
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const start = performance.now();
    let frames = 0;
    while (last() < 5000 && performance.now() - start < 240_000) {
      feed.scrollTop += step;
      await frame();
      frames++;
    }
    await new Promise((r) => setTimeout(r, 200));
    observer.disconnect();
    return { reached: last(), frames, ms: Math.round(performance.now() - start), tasks };
  }, step);
  const longest = result.tasks.length ? Math.max(...result.tasks) : 0;
  console.log(
    `review feed: reached group ${result.reached} in ${result.frames} frames (${result.ms} ms); ` +
      `long tasks ${result.tasks.length}, longest ${Math.round(longest)} ms (target 0)`,
  );
  if (problems.length) console.log(problems.join('\n'));
  await close();
} finally {
  await gallery.close();
}
