// The one way the page talks to the host. Two transports speak the same
// envelope: a call {"cmd","args"} is answered {"ok":VALUE} or {"err":"text"}.
//
// - In the application window the host registers the script message handler
//   `pm`; `postMessage` resolves with the envelope. Events arrive as a call
//   of `window.__pmEvent(name, payload)` whose arguments the host passes as
//   values, never as script text.
// - In a browser (the loopback test host) calls go to `POST /invoke` and
//   events come as server-sent events from `/events`, each named after the
//   event with the payload as JSON data (or, unnamed, {"event","payload"}).

export type Envelope = { ok: unknown } | { err: string };
export type EventHandler = (payload: unknown) => void;

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pm?: NativeHandler } };
    __pmEvent?: (name: string, payload: unknown) => void;
  }
}

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
}

/** The reply's value, or a rejection with the host's exact error text. */
export function unwrap(reply: unknown): unknown {
  if (reply && typeof reply === 'object') {
    if ('ok' in reply) return (reply as { ok: unknown }).ok;
    if ('err' in reply) throw String((reply as { err: unknown }).err);
  }
  throw 'malformed reply from the host';
}

class Listeners {
  private readonly map = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler, first: () => void): () => void {
    let set = this.map.get(event);
    if (!set) {
      set = new Set();
      this.map.set(event, set);
      first();
    }
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.map.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        // One failing handler must not starve the others; the page's error
        // logging still hears about it.
        setTimeout(() => {
          throw e;
        });
      }
    }
  }
}

export function nativeTransport(handler: NativeHandler, target: Window): Transport {
  const listeners = new Listeners();
  target.__pmEvent = (name, payload) => listeners.emit(String(name), payload);
  return {
    invoke: async (cmd, args) => {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ cmd, args });
      } catch (e) {
        // The handler itself failed: its message is the failure's text.
        throw e instanceof Error ? e.message : String(e);
      }
      // The envelope may come as a value or as its JSON text.
      return unwrap(typeof reply === 'string' ? parseJson(reply) : reply);
    },
    listen: (event, h) => listeners.add(event, h, () => {}),
  };
}

export function httpTransport(fetchFn: typeof fetch, openEvents: (url: string) => EventSource): Transport {
  const listeners = new Listeners();
  let source: EventSource | null = null;
  const events = () => {
    if (!source) {
      source = openEvents('/events');
      source.onmessage = (m) => {
        const data = parseJson(m.data) as { event?: unknown; payload?: unknown } | undefined;
        if (data && typeof data.event === 'string') listeners.emit(data.event, data.payload);
      };
    }
    return source;
  };
  return {
    invoke: async (cmd, args) => {
      let res: Response;
      try {
        res = await fetchFn('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd, args }),
          credentials: 'same-origin',
        });
      } catch (e) {
        throw `failed to fetch: ${e instanceof Error ? e.message : String(e)}`;
      }
      const body = parseJson(await res.text());
      if (body === undefined) throw `the host answered HTTP ${res.status} without a reply`;
      return unwrap(body);
    },
    listen: (event, h) =>
      listeners.add(event, h, () =>
        events().addEventListener(event, (m) => listeners.emit(event, parseJson((m as MessageEvent).data) ?? null)),
      ),
  };
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

let current: Transport | null = null;

/** The page's transport, picked once by what the host offers. */
export function transport(): Transport {
  if (!current) {
    const native = window.webkit?.messageHandlers?.pm;
    current = native
      ? nativeTransport(native, window)
      : httpTransport(window.fetch.bind(window), (url) => new EventSource(url));
  }
  return current;
}

/** Tests swap in their own host. */
export function setTransport(t: Transport | null): void {
  current = t;
}
