// The rules of the three games played while a long job runs: dealing,
// scoring and the best scores. Pure functions over plain data, so the
// windows only draw and time; randomness and the picture loader come in as
// arguments.
import { thumbUrl } from '../bridge/urls';
import { readKey, writeKey, type StorageKey } from '../lib/storage';

export type Rand = () => number;

/** Fisher–Yates on a copy: each position from the last down to the second swaps with one at or before it. */
export function shuffle<T>(list: readonly T[], rand: Rand = Math.random): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pictures

export interface PreloadDeps {
  /** Loads one thumbnail; true when it arrived (its decoding may still fail). */
  load(fileId: number): Promise<boolean>;
  /** Runs `start` in an idle moment. */
  idle(start: () => void): void;
}

export const MAX_IN_FLIGHT = 4;

/**
 * The given ids whose thumbnails loaded, in their order. At most four loads
 * are in flight, each begun in an idle moment so the game's own drawing goes
 * first. Once `alive` turns false (the game was left or dealt anew) no load
 * starts; the answer still waits for those in flight, so none outlives it.
 */
export function preloadPictures(ids: readonly number[], deps: PreloadDeps, alive: () => boolean): Promise<number[]> {
  return new Promise((resolve) => {
    const loaded = new Array<boolean>(ids.length).fill(false);
    let next = 0;
    let busy = 0; // reserved slots: waiting for an idle moment or loading
    let finished = false;
    const finish = () => {
      if (finished || busy > 0 || (next < ids.length && alive())) return;
      finished = true;
      resolve(ids.filter((_, i) => loaded[i]));
    };
    const pump = () => {
      while (busy < MAX_IN_FLIGHT && next < ids.length && alive()) {
        const i = next++;
        busy++;
        deps.idle(() => {
          if (!alive()) {
            busy--;
            finish();
            return;
          }
          deps
            .load(ids[i])
            .then(
              (ok) => {
                loaded[i] = ok;
              },
              () => {},
            )
            .finally(() => {
              busy--;
              pump();
              finish();
            });
        });
      }
      finish();
    };
    pump();
  });
}

/** The page's loader: a thumbnail counts once it arrived, whether or not it then decodes. */
export const pagePictures: PreloadDeps = {
  load: (fileId) =>
    new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        resolve(true);
        img.decode?.().catch(() => {});
      };
      img.onerror = () => resolve(false);
      img.src = thumbUrl(fileId);
    }),
  idle: (start) => {
    const ric = (globalThis as { requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number })
      .requestIdleCallback;
    if (ric) ric(start, { timeout: 400 });
    else setTimeout(start, 30);
  },
};

// ---------------------------------------------------------------------------
// Stored numbers and best scores

export type GameTab = 'twins' | 'year' | 'sort';
export const GAME_TABS: readonly GameTab[] = ['twins', 'year', 'sort'];

export function storedTab(): GameTab {
  const v = readKey('pm-game-tab');
  return GAME_TABS.includes(v as GameTab) ? (v as GameTab) : 'twins';
}

/** A stored decimal, or null when absent, unreadable or not a finite number. */
export function storedNumber(key: StorageKey): number | null {
  const v = readKey(key);
  if (v === null || v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

export type BestKey = 'pm-game-twins-best' | 'pm-game-year-best' | 'pm-game-sort-best';

export interface BestOutcome {
  isNew: boolean;
  /** The best to show: the new score when it is one, else the stored best (0 when none). */
  best: number;
}

/** A final score beats the stored best (none counts as 0) and is then stored at once. */
export function recordBest(key: BestKey, score: number): BestOutcome {
  const best = storedNumber(key) ?? 0;
  if (score > best) {
    writeKey(key, String(score));
    return { isNew: true, best: score };
  }
  return { isNew: false, best };
}

// ---------------------------------------------------------------------------
// Virud Ediri

export interface TwinPair {
  group_id: number | null; // null: a self pair, one photo on two cards
  class: string | null;
  a: number;
  b: number;
}

export interface Card {
  id: number; // its position after shuffling
  pair: number; // index into the round's pairs
  file: number;
  open: boolean;
  gone: boolean;
}

export const POOL_MAX = 18;
export const ROUND_PAIRS = [6, 8] as const;

const int = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) ? v : null);

/** The twins answer as pairs, dropping rows that are not shaped as one. */
export function twinsOf(answer: unknown): TwinPair[] {
  if (!Array.isArray(answer)) return [];
  const out: TwinPair[] = [];
  for (const row of answer) {
    if (!row || typeof row !== 'object') continue;
    const r = row as Record<string, unknown>;
    const a = int(r.a);
    const b = int(r.b);
    if (a === null || b === null) continue;
    out.push({ group_id: int(r.group_id), class: typeof r.class === 'string' ? r.class : null, a, b });
  }
  return out;
}

export interface GamePhoto {
  file_id: number;
  year: number | null;
}

export interface GamePhotos {
  dated: GamePhoto[];
  undated: number[];
  oldest: GamePhoto | null;
}

/** The photos answer in a safe shape; anything else reads as no photos. */
export function photosOf(answer: unknown): GamePhotos {
  const none: GamePhotos = { dated: [], undated: [], oldest: null };
  if (!answer || typeof answer !== 'object') return none;
  const r = answer as Record<string, unknown>;
  const photo = (v: unknown): GamePhoto | null => {
    if (!v || typeof v !== 'object') return null;
    const p = v as Record<string, unknown>;
    const id = int(p.file_id);
    const year = int(p.year);
    return id === null || year === null ? null : { file_id: id, year };
  };
  const dated = Array.isArray(r.dated) ? r.dated.map(photo).filter((p): p is GamePhoto => p !== null) : [];
  const undated = Array.isArray(r.undated) ? r.undated.map(int).filter((v): v is number => v !== null) : [];
  return { dated, undated, oldest: photo(r.oldest) };
}

/**
 * Up to 18 pairs: the comparison's twins first (a pair showing one file, or
 * a file already in the pool, is skipped), then dated photos each as a self
 * pair, both lists shuffled.
 */
export function twinPool(twins: readonly TwinPair[], dated: readonly GamePhoto[], rand: Rand = Math.random): TwinPair[] {
  const pool: TwinPair[] = [];
  const used = new Set<number>();
  for (const t of shuffle(twins, rand)) {
    if (pool.length >= POOL_MAX) break;
    if (t.a === t.b || used.has(t.a) || used.has(t.b)) continue;
    pool.push(t);
    used.add(t.a);
    used.add(t.b);
  }
  for (const p of shuffle(dated, rand)) {
    if (pool.length >= POOL_MAX) break;
    if (used.has(p.file_id)) continue;
    pool.push({ group_id: null, class: null, a: p.file_id, b: p.file_id });
    used.add(p.file_id);
  }
  return pool;
}

/** The pairs whose every picture loaded. */
export function loadedPairs(pool: readonly TwinPair[], loaded: readonly number[]): TwinPair[] {
  const ok = new Set(loaded);
  return pool.filter((p) => ok.has(p.a) && ok.has(p.b));
}

export interface TwinRound {
  pairs: TwinPair[];
  cards: Card[];
}

/** A round's deal: real pairs before self pairs, each part shuffled, cut to `size`, two shuffled cards per pair. */
export function dealRound(pool: readonly TwinPair[], size: number, rand: Rand = Math.random): TwinRound {
  const real = shuffle(
    pool.filter((p) => p.group_id !== null),
    rand,
  );
  const self = shuffle(
    pool.filter((p) => p.group_id === null),
    rand,
  );
  const pairs = [...real, ...self].slice(0, size);
  const faces = pairs.flatMap((p, i) => [
    { pair: i, file: p.a },
    { pair: i, file: p.b },
  ]);
  const cards = shuffle(faces, rand).map((f, id) => ({ id, ...f, open: false, gone: false }));
  return { pairs, cards };
}

/** Points of a match with the combo it made: 10 × the combo held to 1..5. */
export const matchPoints = (combo: number): number => 10 * Math.min(5, Math.max(1, combo));

/** A round's bonus for speed and few flips. */
export function roundBonus(pairs: number, seconds: number, flips: number): number {
  return Math.max(0, Math.round(8 * pairs - seconds)) + 2 * Math.max(0, 4 * pairs - flips);
}

/** Whether the last match may be noted as "not the same": a real pair whose class is not an exact copy. */
export const canSayNotSame = (pair: TwinPair | null): pair is TwinPair & { group_id: number } =>
  pair !== null && pair.group_id !== null && pair.class !== 'duplicate';

/** The card the arrow keys move to from `at` in a grid of four columns, wrapping round. */
export function cardKeyMove(at: number, key: string, count: number): number | null {
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 4, ArrowUp: -4 }[key];
  if (step === undefined || count <= 0) return null;
  return (((at + step) % count) + count) % count;
}

// ---------------------------------------------------------------------------
// Guess the Year

export const YEAR_MIN = 1826;

/** k photos from the dated and undated lists: an undated one at every fourth place, at most two in all. */
export function mixPhotos<D, U>(dated: readonly D[], undated: readonly U[], k: number): Array<D | U> {
  const out: Array<D | U> = [];
  const undatedCap = Math.min(2, undated.length);
  let d = 0;
  let u = 0;
  for (let pos = 1; pos <= k; pos++) {
    const datedLeft = d < dated.length;
    if (u < undatedCap && (pos % 4 === 0 || !datedLeft)) out.push(undated[u++]);
    else if (datedLeft) out.push(dated[d++]);
    else break;
  }
  return out;
}

export interface YearRange {
  low: number;
  high: number;
  /** Where the slider starts for each photo. */
  start: number;
}

export function yearRange(datedYears: readonly number[], oldest: number | null, currentYear: number): YearRange {
  const years = oldest === null ? [...datedYears] : [...datedYears, oldest];
  const m = years.length ? Math.min(...years) : currentYear;
  const low = Math.max(YEAR_MIN, Math.min(1950, Math.floor(m / 10) * 10 - 10));
  const high = Math.max(low + 1, currentYear);
  return { low, high, start: Math.max(low, high - 15) };
}

export function basePoints(off: number): number {
  if (off === 0) return 100;
  if (off === 1) return 75;
  if (off === 2) return 50;
  if (off === 3) return 35;
  if (off <= 5) return 20;
  if (off <= 10) return 5;
  return 0;
}

/** The multiplier a streak of close guesses earns: 1, 1.5, 2 or 2.5. */
export const streakMultiplier = (streak: number): number => 1 + 0.5 * Math.min(3, Math.floor(streak / 3));

export interface GuessScore {
  off: number;
  points: number;
  streak: number;
}

/** A guess for a dated photo: a guess at most two years off keeps the streak growing. */
export function scoreGuess(guess: number, truth: number, streak: number): GuessScore {
  const off = Math.abs(guess - truth);
  const next = off <= 2 ? streak + 1 : 0;
  return { off, streak: next, points: Math.round(basePoints(off) * streakMultiplier(next)) };
}

/**
 * Keeps the oldest year met. It is a new oldest photo only when an older
 * year replaced one already stored: the first year ever seen is no find.
 */
export function noteOldestYear(year: number): boolean {
  const stored = storedNumber('pm-game-oldest-year');
  if (stored !== null && stored <= year) return false;
  writeKey('pm-game-oldest-year', String(year));
  return stored !== null;
}

// ---------------------------------------------------------------------------
// Marmix Sort

export const SORT_SECONDS = 45;
export const SORT_DROP_MIN = 30;

/**
 * Three or four decades, ascending: the four with most photos (a tie to the
 * later decade), then filled up to three with neighbours, never past the
 * current decade when the one below will do.
 */
export function chooseDecades(years: readonly number[], currentYear: number): number[] {
  const counts = new Map<number, number>();
  for (const y of years) {
    const d = Math.floor(y / 10) * 10;
    counts.set(d, (counts.get(d) ?? 0) + 1);
  }
  const chosen = [...counts.entries()]
    .sort((x, y) => y[1] - x[1] || y[0] - x[0])
    .slice(0, 4)
    .map(([d]) => d);
  if (!chosen.length) return [];
  const now = Math.floor(currentYear / 10) * 10;
  while (chosen.length < 3) {
    const lowest = Math.min(...chosen);
    const highest = Math.max(...chosen);
    if (chosen.length % 2 === 1 || highest + 10 > now) chosen.push(lowest - 10);
    else chosen.push(highest + 10);
  }
  return chosen.sort((x, y) => x - y);
}

/** Points for a right answer after `combo` right ones in a row: 10, then 20, 30, at most 40. */
export const sortPoints = (combo: number): number => 10 * sortMultiplier(combo);
export const sortMultiplier = (combo: number): number => Math.min(4, 1 + Math.floor(combo / 5));

/** How far a dragged print leans: the horizontal offset ÷ 12 degrees, held to ±12°. */
export const dragTilt = (dx: number): number => Math.max(-12, Math.min(12, dx / 12));

/**
 * Where a released print goes: back (null) when let go less than 30 pixels
 * below where it was grabbed, else the box whose centre is horizontally nearest.
 */
export function dropTarget(dy: number, x: number, centres: readonly number[]): number | null {
  if (dy < SORT_DROP_MIN || !centres.length) return null;
  let best = 0;
  for (let i = 1; i < centres.length; i++) if (Math.abs(centres[i] - x) < Math.abs(centres[best] - x)) best = i;
  return best;
}

// ---------------------------------------------------------------------------
// The window

/** The work meter's value: 100 once the job is done, else the percent held to 0..100. */
export function workPercent(percent: number, done: boolean): number {
  if (done) return 100;
  return Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0;
}
