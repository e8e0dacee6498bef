import { describe, expect, it } from 'vitest';
import { showPlayOffer, TimeLeftEstimator } from './timeLeft';

type Step = { at: number; done: number; total?: number; key?: string; running?: boolean; want: number | null };

function run(steps: Step[]) {
  let now = 0;
  const est = new TimeLeftEstimator(() => now);
  return steps.map((s) => {
    now = s.at;
    return est.update(s.done, s.total ?? 1000, s.key ?? 'copy', s.running ?? true);
  });
}

describe('estimateTimeLeft', () => {
  const cases: Array<[string, Step[]]> = [
    ['two samples 2 s apart give none', [{ at: 0, done: 0, want: null }, { at: 2000, done: 100, want: null }]],
    ['steady rate', [{ at: 0, done: 0, want: null }, { at: 4000, done: 100, want: 36 }]],
    [
      'samples older than 30 s are dropped',
      [
        { at: 0, done: 0, want: null },
        { at: 10_000, done: 500, want: 10 },
        // The first sample is 40 s old now: the rate is (600-500)/30 s.
        { at: 40_000, done: 600, want: 120 },
      ],
    ],
    [
      'done going backwards restarts the samples',
      [
        { at: 0, done: 0, want: null },
        { at: 5000, done: 500, want: 5 },
        { at: 6000, done: 100, want: null },
        { at: 10_000, done: 200, want: 32 },
      ],
    ],
    [
      'a phase change restarts the samples',
      [
        { at: 0, done: 0, want: null },
        { at: 5000, done: 500, want: 5 },
        { at: 6000, done: 600, key: 'compare', want: null },
      ],
    ],
    [
      'not running forgets everything',
      [
        { at: 0, done: 0, want: null },
        { at: 5000, done: 500, running: false, want: null },
        { at: 6000, done: 600, want: null },
      ],
    ],
    ['no total gives none', [{ at: 0, done: 0, total: 0, want: null }, { at: 5000, done: 10, total: 0, want: null }]],
    ['no progress gives none', [{ at: 0, done: 5, want: null }, { at: 5000, done: 5, want: null }]],
    ['never below zero', [{ at: 0, done: 0, want: null }, { at: 5000, done: 1200, want: 0 }]],
  ];
  it.each(cases)('%s', (_name, steps) => {
    const got = run(steps);
    steps.forEach((s, i) => {
      if (s.want === null) expect(got[i]).toBeNull();
      else expect(got[i]).toBeCloseTo(s.want, 6);
    });
  });
});

describe('showPlayOffer', () => {
  it.each([
    [60, true, false, false],
    [61, true, false, true],
    [600, false, false, false],
    [600, true, true, false],
    [null, true, false, false],
    [Infinity, true, false, false],
  ])('%s s, running %s, done %s', (secs, running, done, want) =>
    expect(showPlayOffer(secs, running, done)).toBe(want),
  );
});
