// Put into a page served by the loopback host (tests only): the page's own
// HTTP transport, reachable as `window.__pmTest`, with a record of what each
// followed event delivered and of the event streams it opened.
import { httpTransport } from '../../src/bridge/transport';

const sources: EventSource[] = [];
const seen: Record<string, unknown[]> = {};
const bridge = httpTransport(window.fetch.bind(window), (url) => {
  const source = new EventSource(url);
  sources.push(source);
  return source;
});

const api = {
  /** The host's envelope: {"ok":VALUE} or {"err":"exact text"}. */
  invoke: (cmd: string, args: Record<string, unknown>) =>
    bridge.invoke(cmd, args).then(
      (ok) => ({ ok }),
      (err) => ({ err: String(err) }),
    ),
  /** Follows `event`; resolves once every event stream is open. */
  listen: (event: string) => {
    seen[event] ??= [];
    bridge.listen(event, (payload) => seen[event]!.push(payload));
    return new Promise<void>((resolve, reject) => {
      const poll = () => {
        if (sources.some((s) => s.readyState === EventSource.CLOSED)) reject('the event stream closed');
        else if (sources.every((s) => s.readyState === EventSource.OPEN)) resolve();
        else setTimeout(poll, 20);
      };
      poll();
    });
  },
  seen: (event: string) => seen[event] ?? [],
};

declare global {
  interface Window {
    __pmTest?: typeof api;
  }
}
window.__pmTest = api;
