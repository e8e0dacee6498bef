// The tidy-up game's fixed choreography: where the nine prints lie (from a
// seed, so the same receipt always gives the same picture) and the timed
// steps the mascot takes to gather them. The view only plays these steps.
import { T } from '../../lib/texts';

export const TIDY_PRINTS = 9;

export type PrintKind = 'portrait' | 'sunset' | 'film' | 'album';
const KINDS: readonly PrintKind[] = ['portrait', 'sunset', 'film', 'album'];

export interface TidyPrint {
  index: number;
  across: number; // percent of the stage
  down: number; // percent of the stage
  kind: PrintKind;
  turn: number; // degrees
  delay: number; // seconds before it starts floating
}

const MODULUS = 2_147_483_647;

/** The minimal standard generator; every product stays below 2^53, so plain numbers are exact. */
export function tidyRandom(seed: number): () => number {
  let state = (Math.abs(Math.trunc(seed)) % (MODULUS - 1)) + 1;
  return () => {
    state = (state * 16_807) % MODULUS;
    return state / MODULUS;
  };
}

/** The seed of a receipt: the freed bytes in whole megabytes. */
export const tidySeed = (bytesFreed: number): number => Math.round(bytesFreed / 1_000_000);

export function layoutPrints(bytesFreed: number): TidyPrint[] {
  const draw = tidyRandom(tidySeed(bytesFreed));
  return Array.from({ length: TIDY_PRINTS }, (_, i) => {
    const across = 8 + ((i * 97) % 84) + draw() * 6;
    const down = 18 + draw() * 52;
    const turn = draw() * 60 - 30;
    return { index: i, across, down, kind: KINDS[i % 4], turn, delay: (i % 5) * 0.3 };
  });
}

/** Left to right by their place across; equal places keep their order. */
export function visitOrder(prints: readonly TidyPrint[]): TidyPrint[] {
  return [...prints].sort((a, b) => a.across - b.across || a.index - b.index);
}

const LINES = ['*sniff* \u2026smells like 2014', 'Ooh, the same sunset again!', 'Mine! \u2026I mean, yours.', 'Blurry twin. Bye-bye.', 'Wheee!'];

export type Facing = 'left' | 'right';
export interface Spot {
  x: number;
  y: number;
}

export type TidyStep =
  | { at: number; kind: 'move'; to: Spot; face: Facing }
  | { at: number; kind: 'collect'; collected: number; say: string | null }
  | { at: number; kind: 'trip' }
  | { at: number; kind: 'stand' }
  | { at: number; kind: 'bring'; to: Spot }
  | { at: number; kind: 'done' };

export const START_SPOT: Spot = { x: 50, y: 98 };
export const BAG_SPOT: Spot = { x: 50, y: 74 };
/** The print that makes the mascot trip, counted from 0 in the visiting order. */
const TRIP_AT = 4;

/** Every step of a round, in time order from the press (ms). */
export function tidySteps(prints: readonly TidyPrint[]): TidyStep[] {
  const steps: TidyStep[] = [];
  let clock = 250;
  let before = 50;
  visitOrder(prints).forEach((p, k) => {
    steps.push({ at: clock, kind: 'move', to: { x: p.across, y: p.down + 8 }, face: p.across >= before ? 'right' : 'left' });
    before = p.across;
    clock += 420;
    steps.push({ at: clock, kind: 'collect', collected: k + 1, say: k % 3 === 1 ? T(LINES[Math.floor(k / 3) % LINES.length]) : null });
    if (k === TRIP_AT) {
      clock += 120;
      steps.push({ at: clock, kind: 'trip' }, { at: clock + 650, kind: 'stand' });
    }
    clock += 90;
  });
  steps.push({ at: clock + 150, kind: 'bring', to: BAG_SPOT }, { at: clock + 150 + 1100, kind: 'done' });
  return steps.sort((a, b) => a.at - b.at);
}

/** What the bag holds after `collected` prints: its share of the freed bytes, all of them when done. */
export function bagBytes(bytesFreed: number, collected: number, done: boolean): number {
  return done ? bytesFreed : (bytesFreed * collected) / TIDY_PRINTS;
}

/** The indices of the prints already gathered: the first ones visited, or all once done. */
export function gonePrints(prints: readonly TidyPrint[], collected: number, done: boolean): Set<number> {
  const order = visitOrder(prints);
  return new Set((done ? order : order.slice(0, collected)).map((p) => p.index));
}
