// No-op command round trips through pm-host --http as the page makes them:
// headless Chromium, the page's own HTTP bridge (fetch POST /invoke and the
// reply envelope), the host's dispatcher. Each call is timed alone in the
// page (Chromium's clock steps by 0.1 ms). Prints p50 and p99 in
// microseconds for each command.
// Usage: PM_HOST=build/release/app/pm-host node bench/http_bridge.mjs
import { startHost } from '../ui/tests/e2e/host.mjs';

const calls = Number(process.env.PM_BENCH_CALLS ?? 6000);
const host = await startHost();
try {
  for (const cmd of ['ping', 'attributions']) {
    const result = await host.page.evaluate(async ([cmd, calls]) => {
      const bridge = window.__pmTest;
      for (let i = 0; i < 300; i++) await bridge.invoke(cmd, {});
      const times = [];
      for (let i = 0; i < calls; i++) {
        const t = performance.now();
        const reply = await bridge.invoke(cmd, {});
        times.push(performance.now() - t);
        if (!('ok' in reply)) throw new Error(JSON.stringify(reply));
      }
      times.sort((a, b) => a - b);
      const q = (p) => Math.round(times[Math.min(times.length - 1, Math.floor(p * times.length))] * 1000);
      return { calls: times.length, p50_us: q(0.5), p99_us: q(0.99) };
    }, [cmd, calls]);
    console.log(JSON.stringify({ cmd, ...result }));
  }
} finally {
  await host.stop();
}
