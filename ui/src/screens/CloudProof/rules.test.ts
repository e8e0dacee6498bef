import { describe, expect, it } from 'vitest';
import { PLANS } from '../../../tests/fixtures/safety';
import {
  albumChart,
  barSpoken,
  barWidth,
  canLoadMore,
  chosenPlanIds,
  gridWindow,
  groupPlans,
  innerPart,
  itemTitle,
  moreAlbumsText,
  planSize,
  serviceName,
  yearColumns,
} from './rules';

describe('bars', () => {
  it.each([
    ['nothing', 0, 100, 0],
    ['a negative value', -3, 100, 0],
    ['no scale', 5, 0, 0],
    ['a tiny value gets the 2 % floor', 1, 10_000, 2],
    ['a middle value', 25, 100, 25],
    ['the largest fills the track', 100, 100, 100],
    ['never past the track', 150, 100, 100],
  ])('width: %s', (_name, value, scale, want) => expect(barWidth(value, scale)).toBe(want));

  it.each([
    ['no part', 0, 10, 0],
    ['no value', 3, 0, 0],
    ['a part', 3, 12, 25],
    ['all of it', 12, 12, 100],
    ['capped at the whole', 20, 12, 100],
  ])('inner part: %s', (_name, part, value, want) => expect(innerPart(part, value)).toBe(want));

  it.each([
    ['one item', 1, 0, '1 item'],
    ['grouped digits', 12_345, 0, '12,345 items'],
    ['with a cloud-only part', 20, 3, '20 items, 3 only in the export'],
  ])('spoken: %s', (_name, value, part, want) => expect(barSpoken(value, part)).toBe(want));
});

describe('albums', () => {
  const a = (album: string, items: number, cloud_only = 0) => ({ album, items, cloud_only });
  it('most items first, ties in the order they came', () => {
    const chart = albumChart([a('B', 5), a('A', 9), a('C', 5), a('D', 1)], 0);
    expect(chart.rows.map((r) => r.album)).toEqual(['A', 'B', 'C', 'D']);
    expect(chart.more).toBe(0);
    expect(chart.scale).toBe(9);
  });

  it.each([
    ['no albums: only the "not in an album" bar', [], 40, { rows: 0, more: 0, scale: 40 }],
    ['nothing at all keeps a scale of 1', [], 0, { rows: 0, more: 0, scale: 1 }],
    ['eight drawn, the rest counted', Array.from({ length: 11 }, (_, i) => a(`A${i}`, 100 - i)), 5, { rows: 8, more: 3, scale: 100 }],
    ['"not in an album" larger than any album sets the scale', [a('X', 10)], 70, { rows: 1, more: 0, scale: 70 }],
  ])('%s', (_name, albums, notIn, want) => {
    const chart = albumChart(albums, notIn);
    expect({ rows: chart.rows.length, more: chart.more, scale: chart.scale }).toEqual(want);
  });

  it.each([
    [1, 'and 1 more album'],
    [3, 'and 3 more albums'],
    [1992, 'and 1,992 more albums'],
  ])('%i more', (n, want) => expect(moreAlbumsText(n)).toBe(want));
});

describe('years', () => {
  it('ascending with "No date" last, heights against the tallest', () => {
    const cols = yearColumns([
      { year: 2021, items: 50, cloud_only: 5 },
      { year: null, items: 10, cloud_only: 10 },
      { year: 1999, items: 100, cloud_only: 0 },
      { year: 2005, items: 0, cloud_only: 0 },
    ]);
    expect(cols.map((c) => [c.label, c.height, c.inner])).toEqual([
      ["'99", 100, 0],
      ["'05", 0, 0],
      ["'21", 50, 10],
      ['No date', 10, 100],
    ]);
    expect(cols.map((c) => c.title)).toEqual(['1999: 100', '2005: 0', '2021: 50', 'No date: 10']);
  });
});

describe('plans', () => {
  it('a group sorted by storage, smallest first', () => {
    expect(groupPlans(PLANS.plans, 'google_one').map((p) => p.storage_gb)).toEqual([100, 200, 2000]);
    expect(groupPlans(PLANS.plans, 'amazon_photos').map((p) => p.id)).toEqual(['amazon_photos_100gb', 'amazon_photos_1tb']);
    expect(groupPlans([], 'google_one')).toEqual([]);
  });

  it.each([
    [100, '100 GB'],
    [999, '999 GB'],
    [1000, '1 TB'],
    [2000, '2 TB'],
    [2500, '2.5 TB'],
  ])('%i GB shows as %s', (gb, want) => expect(planSize(gb)).toBe(want));

  it.each([
    ['none', {}, []],
    ['Google One first', { amazon_photos: 'amazon_photos_1tb', google_one: 'google_one_2tb' }, ['google_one_2tb', 'amazon_photos_1tb']],
    ['Amazon alone', { amazon_photos: 'amazon_photos_1tb' }, ['amazon_photos_1tb']],
  ])('chosen ids: %s', (_name, plans, want) => expect(chosenPlanIds(plans)).toEqual(want));
});

describe('cloud-only items', () => {
  it.each([
    ['a full page with more left', 24, 30, 24, true],
    ['a full page that was the last', 24, 24, 24, false],
    ['a short page', 6, 30, 30, false],
    ['an empty page', 0, 30, 24, false],
  ])('more: %s', (_name, page, cloudOnly, held, want) => expect(canLoadMore(page, cloudOnly, held)).toBe(want));

  it.each([
    ['all parts', { name: 'a.jpg', album: 'Trip', year: 2019 }, 'a.jpg · Trip · 2019'],
    ['no album', { name: 'a.jpg', album: null, year: 2019 }, 'a.jpg · 2019'],
    ['no year', { name: 'a.jpg', album: 'Trip', year: null }, 'a.jpg · Trip'],
  ])('tooltip: %s', (_name, parts, want) =>
    expect(itemTitle({ file_id: 1, size: 1, library_path: null, ...parts })).toBe(want),
  );

  it.each([
    ['Google Photos by its key', { service: 'google_photos', service_label: 'Anything' }, 'Google Photos'],
    ['another by its label', { service: 'amazon_photos', service_label: 'Amazon Photos' }, 'Amazon Photos'],
    ['no label', { service: 'icloud', service_label: '' }, 'the cloud'],
    ['no proof', null, 'the cloud'],
  ])('name: %s', (_name, proof, want) => expect(serviceName(proof)).toBe(want));

  // 694 px holds ten 64 px columns with 6 px gaps: every row takes 70 px, and
  // 1,000 tiles make 100 rows 6,994 px tall.
  it.each([
    ['few tiles are all drawn', 30, 694, 5000, 9000, { first: 0, end: 30, before: 0, after: 0 }],
    ['as many as are always drawn', 240, 694, 5000, 9000, { first: 0, end: 240, before: 0, after: 0 }],
    ['not laid out yet', 5000, 0, 0, 0, { first: 0, end: 240, before: 0, after: 0 }],
    ['the top rows', 1000, 694, -300, 700, { first: 0, end: 100, before: 0, after: 6300 }],
    ['rows in the middle', 1000, 694, 3500, 4200, { first: 500, end: 600, before: 3500, after: 2800 }],
    ['rows cut by the view drawn whole', 1000, 694, 3535, 4215, { first: 500, end: 610, before: 3500, after: 2730 }],
    ['a short last row', 995, 694, 6900, 7600, { first: 980, end: 995, before: 6860, after: 0 }],
    ['the view above the grid', 1000, 694, -2000, -100, { first: 0, end: 0, before: 0, after: 6994 }],
    ['the view below the grid', 1000, 694, 8000, 9000, { first: 1000, end: 1000, before: 6994, after: 0 }],
    ['narrower than one tile', 300, 30, 0, 140, { first: 0, end: 2, before: 0, after: 20_860 }],
  ])('window: %s', (_name, count, width, top, bottom, want) => {
    const got = gridWindow(count, width, top, bottom);
    expect({ ...got, before: Math.round(got.before * 1000) / 1000, after: Math.round(got.after * 1000) / 1000 }).toEqual(want);
  });
});
