// A host for unit tests: answers commands from a table, records every call,
// and sends events on demand. A command without an answer fails the way the
// real dispatcher answers a name it does not know.
import { setTransport, type EventHandler, type Transport } from '../../src/bridge/transport';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeHost implements Transport {
  readonly calls: Array<[string, Record<string, unknown>]> = [];
  private readonly handlers = new Map<string, Set<EventHandler>>();

  answers: Record<string, Answer>;

  constructor(answers: Record<string, Answer> = {}) {
    // A copy: tests change answers as they go, never the shared tables.
    this.answers = { ...answers };
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([cmd, args]);
    if (!Object.prototype.hasOwnProperty.call(this.answers, cmd)) throw `Command ${cmd} not found`;
    const a = this.answers[cmd];
    return typeof a === 'function' ? await (a as (args: Record<string, unknown>) => unknown)(args) : a;
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listening(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  /** The names of the commands called, in order. */
  names(): string[] {
    return this.calls.map(([cmd]) => cmd);
  }

  install(): this {
    setTransport(this);
    return this;
  }
}

/** A failure to answer with: the host rejects with the bare text. */
export function refuse(text: string): () => never {
  return () => {
    throw text;
  };
}

/** Lets every pending reply and its follow-ups run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

/** A resolvable promise, for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, no) => {
    resolve = ok;
    reject = no;
  });
  return { promise, resolve, reject };
}
