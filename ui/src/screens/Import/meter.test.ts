import { describe, expect, it } from 'vitest';
import { progress } from '../../../tests/fixtures/scan';
import { nextMilestone, NO_COUNTS, scanPercent, type Counts } from './meter';

describe('scan percent', () => {
  it.each([
    ['no progress', null, null],
    ['total unknown', progress({ bytes_total: null }), null],
    ['total zero', progress({ bytes_total: 0, bytes_seen: 0 }), null],
    ['a quarter', progress({ bytes_total: 4000, bytes_seen: 1000 }), 25],
    ['seen past the total stays at 100', progress({ bytes_total: 1000, bytes_seen: 1500 }), 100],
  ])('%s', (_name, p, want) => expect(scanPercent(p)).toBe(want));
});

describe('milestones', () => {
  const at = (files: number, bytes: number) => progress({ files_seen: files, bytes_seen: bytes });
  const last = (files: number, bytes: number): Counts => ({ files, bytes });
  it.each([
    ['2,500 to 4,100 files reports only the highest thousand', last(2500, 0), at(4100, 0), true, '4,000 files found!'],
    ['files and bytes both crossed: the bytes win', last(2900, 1_900_000_000), at(3100, 2_100_000_000), true, '2 GB looked through'],
    ['a rise within the same thousand and gigabyte', last(3100, 2_100_000_000), at(3900, 2_900_000_000), true, null],
    ['the first thousand from nothing', last(0, 0), at(1000, 0), true, '1,000 files found!'],
    ['below the first step', last(0, 0), at(999, 999_999_999), true, null],
    ['counts that go down', last(5000, 0), at(1200, 0), true, null],
    ['nothing while no scan runs', last(2500, 0), at(4100, 3_000_000_000), false, null],
    ['large gigabyte counts are grouped', last(0, 1_999_000_000_000), at(0, 2_000_500_000_000), true, '2,000 GB looked through'],
  ])('%s', (_name, before, p, running, text) => {
    const step = nextMilestone(before, p, running);
    expect(step.text).toBe(text);
    // The counts move on whether or not a milestone was found, running or not.
    expect(step.last).toEqual({ files: p.files_seen, bytes: p.bytes_seen });
  });

  it('no held progress starts the counts over', () => {
    expect(nextMilestone(last(7000, 5e9), null, true)).toEqual({ last: NO_COUNTS, text: null });
  });
});
