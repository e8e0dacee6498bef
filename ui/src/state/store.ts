// A small observable holder for the shell's long-lived job states. Each state
// lives as long as the page: `start` subscribes to its events and asks for its
// first values, `stop` ends the subscriptions, after which answers and events
// that still arrive are dropped.
import { useEffect, useState } from 'preact/hooks';
import type { SoundName } from '../lib/sound';
import type { StateEnv } from './env';

export type Listener = () => void;

export interface Readable<S> {
  get(): S;
  subscribe(listener: Listener): () => void;
}

export abstract class JobStore<S extends object> implements Readable<S> {
  private readonly listeners = new Set<Listener>();
  private readonly stops: Array<() => void> = [];
  private live = false;

  protected constructor(
    private state: S,
    private readonly env: StateEnv,
  ) {}

  get(): S {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    if (this.live) return;
    this.live = true;
    this.begin();
  }

  stop(): void {
    this.live = false;
    for (const stop of this.stops.splice(0)) stop();
  }

  /** Subscribes and loads; runs once from `start`. */
  protected abstract begin(): void;

  /** Keeps an event subscription until `stop`. */
  protected hold(stop: () => void): void {
    if (this.live) this.stops.push(stop);
    else stop();
  }

  protected get alive(): boolean {
    return this.live;
  }

  /** Plays a sound for this state unless it has ended. */
  protected play(name: SoundName): void {
    if (this.live) this.env.play(name);
  }

  /** Applies a change unless the state has ended. Gives the new state. */
  protected set(patch: Partial<S>): S {
    if (!this.live) return this.state;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
    return this.state;
  }
}

/** The state's current value; the component draws again on every change. */
export function useStore<S>(store: Readable<S>): S {
  const [, setTick] = useState(0);
  const seen = store.get();
  useEffect(() => {
    const redraw = () => setTick((n) => n + 1);
    const off = store.subscribe(redraw);
    // A change between drawing and subscribing must not be missed.
    if (store.get() !== seen) redraw();
    return off;
  }, [store]);
  return seen;
}
