import { describe, expect, it } from 'vitest';
import {
  cardOptions,
  certificateComplete,
  collageIds,
  dotDelay,
  dotRadius,
  largestCount,
  mapX,
  mapY,
  NewestWins,
  optionsKey,
  photosText,
  refusalSentence,
  startChoices,
  suggestedName,
  togglePick,
  type PanelChoices,
} from './cards';

const GENERIC =
  'Something went wrong. Try again; if it keeps happening, export diagnostics from About and send them to us.';

describe('the options a card command gets', () => {
  const base: PanelChoices = startChoices();
  it.each([
    ['the first render sends kind and size alone', base, [], null, { kind: 'receipt', size: 'portrait' }],
    ['plan ids when some are picked', base, ['p1', 'p2'], null, { kind: 'receipt', size: 'portrait', planIds: ['p1', 'p2'] }],
    ['no year for the receipt', base, [], 2019, { kind: 'receipt', size: 'portrait' }],
    ['no year for the certificate', { ...base, kind: 'certificate' }, [], 2019, { kind: 'certificate', size: 'portrait' }],
    ['a year for the life map', { ...base, kind: 'life_map', size: 'wide' }, [], 2019, { kind: 'life_map', size: 'wide', year: 2019 }],
    ['the life map of all years', { ...base, kind: 'life_map' }, [], null, { kind: 'life_map', size: 'portrait' }],
    ['collage on with nothing picked sends no ids', { ...base, collage: true }, [], null, { kind: 'receipt', size: 'portrait' }],
    ['picks are sent only with the collage on', { ...base, picked: [5, 6] }, [], null, { kind: 'receipt', size: 'portrait' }],
    [
      'picks in picking order, four at most',
      { ...base, collage: true, picked: [9, 3, 7, 1, 8] },
      [],
      null,
      { kind: 'receipt', size: 'portrait', collageFileIds: [9, 3, 7, 1] },
    ],
  ] as Array<[string, PanelChoices, string[], number | null, object]>)('%s', (_name, choices, plans, year, want) => {
    expect(cardOptions(choices, plans, year)).toEqual(want);
  });

  it('the kind the page gives is the start', () => {
    expect(startChoices('life_map')).toEqual({ kind: 'life_map', size: 'portrait', collage: false, picked: [] });
  });

  it('equal choices give one key, any change another', () => {
    const a = cardOptions({ ...base, collage: true, picked: [1, 2] }, ['x'], null);
    const b = cardOptions({ ...base, picked: [1, 2], collage: true }, ['x'], null);
    expect(optionsKey(a)).toBe(optionsKey(b));
    expect(optionsKey(cardOptions({ ...base, collage: true, picked: [2, 1] }, ['x'], null))).not.toBe(optionsKey(a));
  });
});

describe('picking collage photos', () => {
  it.each([
    ['the first pick', [], 4, [4]],
    ['a new pick joins at the end', [4, 2], 9, [4, 2, 9]],
    ['a picked one leaves and the later ones move up', [4, 2, 9], 2, [4, 9]],
    ['no fifth pick', [1, 2, 3, 4], 5, [1, 2, 3, 4]],
    ['a full row still lets one go', [1, 2, 3, 4], 1, [2, 3, 4]],
  ])('%s', (_name, picked, id, want) => {
    expect(togglePick(picked, id)).toEqual(want);
  });

  it.each([
    ['dated photos in the reply order', { dated: [{ file_id: 7, year: 2001 }, { file_id: 3, year: 1999 }], undated: [5] }, [7, 3]],
    ['a failed or odd reply gives none', null, []],
    ['no dated list', { undated: [1] }, []],
    ['entries without a whole id are skipped', { dated: [{ file_id: '7' }, null, { file_id: 2.5 }, { file_id: 4 }] }, [4]],
  ])('choices: %s', (_name, answer, want) => {
    expect(collageIds(answer)).toEqual(want);
  });
});

describe('newest render wins', () => {
  it('an older reply is no longer the newest once another starts', () => {
    const renders = new NewestWins();
    const first = renders.start();
    expect(renders.isNewest(first)).toBe(true);
    const second = renders.start();
    expect(renders.isNewest(first)).toBe(false);
    expect(renders.isNewest(second)).toBe(true);
  });
});

describe('file names and sentences', () => {
  it.each([
    ['receipt', 'portrait', 'Photo Marmix storage receipt.png'],
    ['receipt', 'wide', 'Photo Marmix storage receipt wide.png'],
    ['certificate', 'wide', 'Photo Marmix certificate wide.png'],
    ['life_map', 'portrait', 'Photo Marmix life map.png'],
  ] as const)('%s %s', (kind, size, name) => {
    expect(suggestedName(kind, size)).toBe(name);
  });

  it.each([
    ['exists', "There's already a file with that name there. Pick another name."],
    ['inside_source', 'Save it somewhere outside your sources, so they stay exactly as they are.'],
    ['inside_library', 'Save it somewhere outside your new library.'],
    ['no_folder', "That folder can't be found. Pick another place."],
    ['not_absolute', 'Pick a place to save it.'],
    ['copy refused', 'not_supported', GENERIC],
    ['a system failure', 'Permission denied (os error 13)', "Photo Marmix isn't allowed to open that. Check that your user may read the folder (its owner and permissions), then try again."],
    ['a code inside a longer text is not that refusal', 'exists: /home/ana/x.png', GENERIC],
  ].map((row) => (row.length === 2 ? [row[0], row[0], row[1]] : row)))('%s', (_name, refusal, sentence) => {
    expect(refusalSentence(refusal)).toBe(sentence);
  });
});

describe('the life map', () => {
  it.each([
    ['a single point is full size', 7, 7, 4.0],
    ['a point with no photos', 0, 50, 0.9],
    ['a negative count counts as none', -3, 50, 0.9],
    ['a quarter of the largest is half the growth', 25, 100, 0.9 + 3.1 * 0.5],
    ['a largest count of 0 divides by 1', 0, 0, 0.9],
  ])('radius: %s', (_name, count, largest, r) => {
    expect(dotRadius(count, largest)).toBeCloseTo(r, 9);
  });

  it.each([
    ['no points', [], 1],
    ['only zero counts', [{ count: 0 }, { count: 0 }], 1],
    ['the largest', [{ count: 3 }, { count: 12 }, { count: 5 }], 12],
  ])('largest count: %s', (_name, points, want) => {
    expect(largestCount(points)).toBe(want);
  });

  it.each([
    ['the first dot', 0, 0.2],
    ['the tenth', 9, 0.425],
    ['the 41st', 40, 1.2],
    ['past the 41st all wait as long', 400, 1.2],
  ])('delay: %s', (_name, index, s) => {
    expect(dotDelay(index)).toBeCloseTo(s, 9);
  });

  it.each([
    ['Greenwich on the equator', 0, 0, 180, 84],
    ['the date line in the far north', -180, 83.6, 0, 0.4],
    ['the southern tip', 180, -55.6, 360, 139.6],
  ])('place: %s', (_name, lon, lat, x, y) => {
    expect(mapX(lon)).toBeCloseTo(x, 9);
    expect(mapY(lat)).toBeCloseTo(y, 9);
  });

  it.each([
    [1, '1 photo'],
    [0, '0 photos'],
    [12_400, '12,400 photos'],
  ])('%d as a tooltip', (n, text) => {
    expect(photosText(n)).toBe(text);
  });
});

describe('a complete certificate', () => {
  it.each([
    ['nothing lost, all accounted', { lost: 0, files_accounted_for: 10, files_total: 10 }, true],
    ['nothing lost but some not accounted', { lost: 0, files_accounted_for: 9, files_total: 10 }, false],
    ['one lost', { lost: 1, files_accounted_for: 10, files_total: 10 }, false],
  ])('%s', (_name, figures, complete) => {
    expect(certificateComplete(figures)).toBe(complete);
  });
});
