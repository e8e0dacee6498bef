// Shared by the browser benchmarks: a gallery screen's loading and the main
// thread's long tasks (over 50 ms, the Long Tasks API) it cost.

/**
 * Opens the gallery screen `name` at 1100 × 720, waits until `selector`
 * shows and `settleMs` more have passed, and adds to what the gallery
 * returns the durations of every long task since the page began.
 */
export async function loading(gallery, name, selector, settleMs) {
  const opened = await gallery.screen(name, { width: 1100, height: 720 });
  await opened.page.waitForSelector(selector);
  await opened.page.waitForTimeout(settleMs);
  const tasks = await opened.page.evaluate(
    () =>
      new Promise((done) => {
        const seen = [];
        new PerformanceObserver((list) => seen.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
        setTimeout(() => done(seen), 100);
      }),
  );
  return { ...opened, tasks };
}
