// Pieces every game uses: the stopwatch, the waiting and empty states, the
// end card and the best score shown beside the score line.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { T } from '../lib/texts';

/** What the window gives each game. */
export interface GameProps {
  paused: boolean;
  reduced: boolean;
}

export interface Stopwatch {
  /** Whole seconds, as shown. */
  shown: number;
  /** Exact seconds with their fraction. */
  exact(): number;
  reset(): void;
}

/** Counts while `running`, refreshed every animation frame. */
export function useStopwatch(running: boolean): Stopwatch {
  const banked = useRef(0);
  const since = useRef<number | null>(null);
  const [shown, setShown] = useState(0);
  const exact = () => banked.current + (since.current === null ? 0 : (performance.now() - since.current) / 1000);
  useEffect(() => {
    if (!running) return;
    since.current = performance.now();
    let frame = requestAnimationFrame(function tick() {
      setShown(Math.floor(exact()));
      frame = requestAnimationFrame(tick);
    });
    return () => {
      cancelAnimationFrame(frame);
      banked.current = exact();
      since.current = null;
    };
  }, [running]);
  return {
    shown,
    exact,
    reset: () => {
      banked.current = 0;
      if (since.current !== null) since.current = performance.now();
      setShown(0);
    },
  };
}

/** Tells whether the component that asked is still the one on screen. */
export function useAlive(): () => boolean {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  return () => alive.current;
}

export function Waiting({ text }: { text: string }) {
  return (
    <div class="pg-wait" role="status">
      <span class="pg-spinner" aria-hidden="true" />
      {text}
    </div>
  );
}

export function EmptyGame({ title, text, retry }: { title: string; text: string; retry(): void }) {
  return (
    <div class="pg-empty">
      <b>{title}</b>
      <p class="muted">{text}</p>
      <button type="button" class="btn soft small" onClick={retry}>
        {T('Try again')}
      </button>
    </div>
  );
}

export function GameOver({
  line,
  isNew,
  best,
  again,
  children,
}: {
  line: string;
  isNew: boolean;
  best: number;
  again(): void;
  children?: ComponentChildren;
}) {
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => button.current?.focus(), []);
  return (
    <div class="pg-over static">
      <b>{line}</b>
      <span class={isNew ? 'pg-best new' : 'pg-best'}>{isNew ? T('New best!') : T('Best {n}', { n: best })}</span>
      {children}
      <button ref={button} type="button" class="btn primary small" onClick={again}>
        {T('Play again')}
      </button>
    </div>
  );
}

/** The current year of the computer's calendar. */
export const thisYear = () => new Date().getFullYear();
