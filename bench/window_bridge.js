// Added to the page by bench/window_bridge.sh: times no-op command round
// trips through the window's message handler and prints p50 and p99. The
// page's clock is coarse (about 1 ms), so each sample is the mean of a batch
// of 20 sequential calls.
(() => {
  const host = window.webkit.messageHandlers.pmcheck;
  const pm = window.webkit.messageHandlers.pm;
  const run = async () => {
    await new Promise((r) => setTimeout(r, 1500));
    for (let i = 0; i < 200; i++) await pm.postMessage({ cmd: 'attributions', args: {} });
    const times = [];
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      for (let j = 0; j < 20; j++) await pm.postMessage({ cmd: 'attributions', args: {} });
      times.push((performance.now() - t) / 20);
    }
    times.sort((a, b) => a - b);
    const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000;
    host.postMessage({ print: { calls: times.length * 20, batches: times.length, p50_us: Math.round(q(0.5)), p99_us: Math.round(q(0.99)) } });
    host.postMessage({ quit: 0 });
  };
  run();
})();
