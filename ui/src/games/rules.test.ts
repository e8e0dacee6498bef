import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  canSayNotSame,
  cardKeyMove,
  chooseDecades,
  dealRound,
  dragTilt,
  dropTarget,
  loadedPairs,
  matchPoints,
  mixPhotos,
  noteOldestYear,
  photosOf,
  preloadPictures,
  recordBest,
  roundBonus,
  scoreGuess,
  shuffle,
  sortPoints,
  storedNumber,
  storedTab,
  twinPool,
  workPercent,
  yearRange,
  type TwinPair,
} from './rules';

/** Random numbers from a list, then 0 for ever. */
const seq = (...values: number[]) => {
  let i = 0;
  return () => (i < values.length ? values[i++] : 0);
};

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('shuffle', () => {
  it.each([
    // With 0 every position swaps with the first: [a,b,c,d] -> d,a,b,c rotations.
    ['always the first', () => 0, [1, 2, 3, 4], [2, 3, 4, 1]],
    // With 0.999 every position swaps with itself.
    ['always itself', () => 0.999, [1, 2, 3, 4], [1, 2, 3, 4]],
    ['one element', () => 0.5, [7], [7]],
    ['empty', () => 0.5, [], []],
  ])('%s', (_name, rand, input, expected) => {
    const copy = [...input];
    expect(shuffle(input, rand)).toEqual(expected);
    expect(input).toEqual(copy);
  });

  it('draws one number per position from the last down to the second', () => {
    const rand = vi.fn(() => 0.5);
    shuffle([1, 2, 3, 4, 5], rand);
    expect(rand).toHaveBeenCalledTimes(4);
  });
});

describe('preloading pictures', () => {
  /** A loader whose loads finish when the test says, counting those in flight. */
  function harness(failing: number[] = []) {
    const pending: Array<() => void> = [];
    const idles: Array<() => void> = [];
    const state = { inFlight: 0, most: 0, started: [] as number[] };
    const deps = {
      load: (id: number) =>
        new Promise<boolean>((resolve) => {
          state.started.push(id);
          state.inFlight++;
          state.most = Math.max(state.most, state.inFlight);
          pending.push(() => {
            state.inFlight--;
            resolve(!failing.includes(id));
          });
        }),
      idle: (start: () => void) => idles.push(start),
    };
    const runIdles = () => idles.splice(0).forEach((f) => f());
    const finishOne = async () => {
      pending.shift()?.();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { deps, state, runIdles, finishOne, pending };
  }

  it('keeps four in flight and answers the loaded ids in order', async () => {
    const h = harness([3]);
    const done = preloadPictures([1, 2, 3, 4, 5, 6, 7], h.deps, () => true);
    for (let round = 0; round < 20; round++) {
      h.runIdles();
      await h.finishOne();
    }
    expect(h.state.most).toBe(4);
    expect(await done).toEqual([1, 2, 4, 5, 6, 7]);
  });

  it('starts nothing after the game is left and answers once none is in flight', async () => {
    const h = harness();
    let alive = true;
    let answer: number[] | null = null;
    void preloadPictures([1, 2, 3, 4, 5, 6, 7, 8], h.deps, () => alive).then((a) => (answer = a));
    h.runIdles();
    expect(h.state.started).toEqual([1, 2, 3, 4]);
    await h.finishOne(); // 1 done: 5 is asked for an idle moment
    alive = false;
    h.runIdles(); // the idle moment comes after leaving: 5 never starts
    await h.finishOne();
    await h.finishOne();
    expect(answer).toBeNull();
    await h.finishOne();
    expect(h.state.started).toEqual([1, 2, 3, 4]);
    expect(answer).toEqual([1, 2, 3, 4]);
  });

  it('answers at once with nothing to load', async () => {
    const h = harness();
    expect(await preloadPictures([], h.deps, () => true)).toEqual([]);
  });
});

describe('stored numbers and best scores', () => {
  it.each([
    ['absent', null, null],
    ['a decimal', '420', 420],
    ['not a number', 'lots', null],
    ['infinite', 'Infinity', null],
    ['blank', ' ', null],
  ])('reads %s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem('pm-game-year-best', stored);
    expect(storedNumber('pm-game-year-best')).toBe(expected);
  });

  it.each([
    ['no best yet, a score', null, 30, { isNew: true, best: 30 }, '30'],
    ['no best yet, nothing scored', null, 0, { isNew: false, best: 0 }, null],
    ['beaten', '100', 140, { isNew: true, best: 140 }, '140'],
    ['equalled', '100', 100, { isNew: false, best: 100 }, '100'],
    ['short of it', '100', 60, { isNew: false, best: 100 }, '100'],
    ['garbage stored', 'x', 10, { isNew: true, best: 10 }, '10'],
  ])('%s', (_name, stored, score, outcome, after) => {
    if (stored !== null) localStorage.setItem('pm-game-sort-best', stored);
    expect(recordBest('pm-game-sort-best', score)).toEqual(outcome);
    expect(localStorage.getItem('pm-game-sort-best')).toBe(after);
  });

  it('plays on when the storage throws on every access', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(recordBest('pm-game-twins-best', 50)).toEqual({ isNew: true, best: 50 });
    expect(storedTab()).toBe('twins');
    expect(noteOldestYear(1970)).toBe(false);
  });

  it.each([
    ['absent', null, 'twins'],
    ['year', 'year', 'year'],
    ['sort', 'sort', 'sort'],
    ['unknown', 'chess', 'twins'],
  ])('the tab when stored %s', (_name, stored, tab) => {
    if (stored !== null) localStorage.setItem('pm-game-tab', stored);
    expect(storedTab()).toBe(tab);
  });
});

describe('Virud Ediri', () => {
  const pair = (group: number | null, cls: string | null, a: number, b: number): TwinPair => ({
    group_id: group,
    class: cls,
    a,
    b,
  });

  it('five matches in a row score 10 to 50, the sixth 50 again, a miss starts over', () => {
    const combos = [1, 2, 3, 4, 5, 6, 1];
    expect(combos.map(matchPoints)).toEqual([10, 20, 30, 40, 50, 50, 10]);
  });

  it.each([
    ['6 pairs in 30 s with 14 flips', 6, 30, 14, 38],
    ['slow and clumsy', 6, 100, 60, 0],
    ['rounded seconds', 8, 10.4, 32, 54],
    ['perfect 8 pairs at once', 8, 0, 16, 64 + 32],
  ])('bonus: %s', (_name, pairs, seconds, flips, bonus) => {
    expect(roundBonus(pairs, seconds, flips)).toBe(bonus);
  });

  it('pools twins first, skipping pairs of one file and files already shown, then dated photos as self pairs', () => {
    const twins = [pair(1, 'burst', 10, 11), pair(2, 'resaved', 12, 12), pair(3, 'lookalike', 11, 13), pair(4, 'duplicate', 14, 15)];
    const dated = [10, 16, 17].map((file_id) => ({ file_id, year: 2001 }));
    const pool = twinPool(twins, dated, () => 0.999);
    expect(pool).toEqual([
      pair(1, 'burst', 10, 11),
      pair(4, 'duplicate', 14, 15),
      pair(null, null, 16, 16),
      pair(null, null, 17, 17),
    ]);
  });

  it('with no comparison deals only self pairs, never offering the not-same note', () => {
    const dated = Array.from({ length: 30 }, (_, i) => ({ file_id: i + 1, year: 1999 }));
    const pool = twinPool([], dated);
    expect(pool).toHaveLength(18);
    expect(pool.every((p) => p.group_id === null && p.a === p.b)).toBe(true);
    const round = dealRound(pool, 6);
    expect(round.cards).toHaveLength(12);
    expect(round.pairs.some((p) => canSayNotSame(p))).toBe(false);
  });

  it('keeps only pairs whose pictures all loaded', () => {
    const pool = [pair(1, 'burst', 1, 2), pair(null, null, 3, 3), pair(2, 'resaved', 4, 5)];
    expect(loadedPairs(pool, [1, 2, 3, 5])).toEqual([pair(1, 'burst', 1, 2), pair(null, null, 3, 3)]);
  });

  it('deals real pairs before self pairs, two cards each', () => {
    const pool = [
      ...Array.from({ length: 5 }, (_, i) => pair(null, null, 100 + i, 100 + i)),
      pair(7, 'burst', 1, 2),
      pair(8, 'same_photo', 3, 4),
    ];
    const round = dealRound(pool, 6, seq(0.3, 0.7));
    expect(round.pairs.slice(0, 2).every((p) => p.group_id !== null)).toBe(true);
    expect(round.pairs).toHaveLength(6);
    const perPair = round.cards.reduce<Record<number, number[]>>((m, c) => ({ ...m, [c.pair]: [...(m[c.pair] ?? []), c.file] }), {});
    for (const [i, files] of Object.entries(perPair)) {
      const p = round.pairs[Number(i)];
      expect(files.sort()).toEqual([p.a, p.b].sort());
    }
    expect(round.cards.map((c) => c.id)).toEqual([...Array(12).keys()]);
  });

  it('deals fewer than asked when the pool is smaller', () => {
    const pool = [pair(null, null, 1, 1), pair(null, null, 2, 2), pair(null, null, 3, 3)];
    expect(dealRound(pool, 8).cards).toHaveLength(6);
  });

  it.each([
    ['a burst pair', pair(3, 'burst', 1, 2), true],
    ['an exact copy', pair(3, 'duplicate', 1, 2), false],
    ['a self pair', pair(null, null, 1, 1), false],
    ['no pair', null, false],
  ])('the not-same note for %s', (_name, p, shown) => {
    expect(canSayNotSame(p)).toBe(shown);
  });

  it.each([
    ['right', 0, 'ArrowRight', 1],
    ['right off the end', 11, 'ArrowRight', 0],
    ['left off the start', 0, 'ArrowLeft', 11],
    ['down a row', 1, 'ArrowDown', 5],
    ['down off the bottom', 9, 'ArrowDown', 1],
    ['up off the top', 2, 'ArrowUp', 10],
    ['another key', 2, 'Enter', null],
  ])('arrow keys: %s', (_name, at, key, to) => {
    expect(cardKeyMove(at, key, 12)).toBe(to);
  });
});

describe('Guess the Year', () => {
  it.each([
    // [guess, truth, streak before, points, streak after]
    ['spot on', 2001, 2001, 0, 100, 1],
    ['one off', 2000, 2001, 0, 75, 1],
    ['two off keeps the streak', 1999, 2001, 1, 50, 2],
    ['three off ends it', 1998, 2001, 2, 35, 0],
    ['five off', 2006, 2001, 0, 20, 0],
    ['ten off', 1991, 2001, 0, 5, 0],
    ['eleven off', 1990, 2001, 0, 0, 0],
    ['the third close guess is worth 1.5 times', 2003, 2001, 2, 75, 3],
    ['the sixth twice', 2001, 2001, 5, 200, 6],
    ['the twelfth and later 2.5 times', 2000, 2001, 11, 188, 12],
  ])('%s', (_name, guess, truth, streak, points, after) => {
    expect(scoreGuess(guess, truth, streak)).toMatchObject({ points, streak: after, off: Math.abs(guess - truth) });
  });

  it('places at most two undated photos, at positions 4 and 8', () => {
    const dated = ['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7', 'd8'];
    const undated = ['u1', 'u2', 'u3', 'u4', 'u5', 'u6'];
    expect(mixPhotos(dated, undated, 8)).toEqual(['d1', 'd2', 'd3', 'u1', 'd4', 'd5', 'd6', 'u2']);
    expect(mixPhotos(dated, undated, 12)).toEqual(['d1', 'd2', 'd3', 'u1', 'd4', 'd5', 'd6', 'u2', 'd7', 'd8']);
  });

  it.each([
    ['dated run out early', ['d1', 'd2'], ['u1', 'u2', 'u3'], 8, ['d1', 'd2', 'u1', 'u2']],
    ['one undated only', ['d1', 'd2', 'd3', 'd4', 'd5'], ['u1'], 8, ['d1', 'd2', 'd3', 'u1', 'd4', 'd5']],
    ['no dated', [], ['u1', 'u2', 'u3'], 8, ['u1', 'u2']],
    ['nothing', [], [], 8, []],
  ])('mixing when %s', (_name, dated, undated, k, expected) => {
    expect(mixPhotos(dated, undated, k)).toEqual(expected);
  });

  it.each([
    ['recent photos', [2015, 2019], null, 2026, { low: 1950, high: 2026, start: 2011 }],
    ['an old photo among them', [2015], 1923, 2026, { low: 1910, high: 2026, start: 2011 }],
    ['nothing dated', [], null, 2026, { low: 1950, high: 2026, start: 2011 }],
    ['a daguerreotype', [1830], null, 2026, { low: 1826, high: 2026, start: 2011 }],
    ['a short range', [1953], null, 1960, { low: 1940, high: 1960, start: 1945 }],
    ['a range that would be empty', [], null, 1940, { low: 1930, high: 1940, start: 1930 }],
  ])('the slider for %s', (_name, years, oldest, now, range) => {
    expect(yearRange(years, oldest, now)).toEqual(range);
  });

  it.each([
    ['the first year ever seen is kept but is no find', null, 1990, false, '1990'],
    ['an older year is a find', '1990', 1985, true, '1985'],
    ['the same year is none', '1990', 1990, false, '1990'],
    ['a later year is none', '1990', 2001, false, '1990'],
    ['a broken stored year counts as none', 'soon', 2001, false, '2001'],
  ])('oldest year: %s', (_name, stored, year, isNew, after) => {
    if (stored !== null) localStorage.setItem('pm-game-oldest-year', stored);
    expect(noteOldestYear(year)).toBe(isNew);
    expect(localStorage.getItem('pm-game-oldest-year')).toBe(after);
  });

  it('reads a photos answer defensively', () => {
    expect(photosOf(null)).toEqual({ dated: [], undated: [], oldest: null });
    expect(
      photosOf({ dated: [{ file_id: 1, year: 2001 }, { file_id: 'x', year: 2 }], undated: [5, null], oldest: { file_id: 9, year: 1970 } }),
    ).toEqual({ dated: [{ file_id: 1, year: 2001 }], undated: [5], oldest: { file_id: 9, year: 1970 } });
  });
});

describe('Marmix Sort', () => {
  const many = (year: number, n: number) => Array<number>(n).fill(year);

  it.each([
    ['1990s only', many(1994, 6), 2026, [1980, 1990, 2000]],
    ['2020s only', many(2021, 6), 2026, [2000, 2010, 2020]],
    ['two decades', [...many(1985, 3), ...many(2012, 2)], 2026, [1980, 2010, 2020]],
    ['two decades reaching the present', [...many(2012, 3), ...many(2024, 2)], 2026, [2000, 2010, 2020]],
    ['five decades keep the four fullest', [...many(1960, 1), ...many(1975, 2), ...many(1988, 3), ...many(1999, 4), ...many(2005, 5)], 2026, [1970, 1980, 1990, 2000]],
    ['a tie goes to the later decade', [1951, 1962, 1973, 1984, 1995], 2026, [1960, 1970, 1980, 1990]],
    ['no photos', [], 2026, []],
  ])('decades for %s', (_name, years, now, decades) => {
    expect(chooseDecades(years, now)).toEqual(decades);
  });

  it('scores 10 for the first five in a row, then 20, 30 and at most 40', () => {
    const previousCombos = [0, 4, 5, 9, 10, 15, 30];
    expect(previousCombos.map(sortPoints)).toEqual([10, 10, 20, 20, 30, 40, 40]);
  });

  it.each([
    ['dropped 20 below: back, counts nothing', 20, 10, null],
    ['dropped on the far right', 80, 290, 2],
    ['dropped left of everything', 30, -50, 0],
    ['dropped between, nearer the second', 40, 160, 1],
  ])('%s', (_name, dy, x, target) => {
    expect(dropTarget(dy, x, [50, 150, 250])).toBe(target);
  });

  it.each([
    [0, 0],
    [60, 5],
    [-300, -12],
    [200, 12],
  ])('a drag of %i pixels leans %i degrees', (dx, deg) => {
    expect(dragTilt(dx)).toBe(deg);
  });
});

describe('the work meter', () => {
  it.each([
    ['half way', 50.4, false, 50.4],
    ['done', 12, true, 100],
    ['above', 130, false, 100],
    ['below', -3, false, 0],
    ['unknown', Number.NaN, false, 0],
  ])('%s', (_name, percent, done, shown) => {
    expect(workPercent(percent, done)).toBe(shown);
  });
});
