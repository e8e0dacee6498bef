import { describe, expect, it } from 'vitest';
import type { AnalysisCounts, ClockOffset, DateSuggestion, OrganizePlan, PlanEvent, ScanSummary, SpacePlan } from '../../bridge/types';
import {
  cameraName,
  cleanYear,
  clockNote,
  clockTitle,
  orderClocks,
  undatedName,
  undatedRows,
  undatedToOffer,
  validYear,
} from './dates';
import { actionRow, celebrationMood, pageParts, planFigures } from './page';
import { moreRoom, refusalSentence, spaceBarPercent } from './space';
import { buildFolderTree, foldableIds, initiallyOpen, rowTops, rowWindow, sourceTag, visibleRows, type TreeNode } from './tree';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

function ev(key: string, name: string, folder: string | null, start: string, files = 3, over: Partial<PlanEvent> = {}): PlanEvent {
  return { key, name, folder, start, end: start, files, samples: [], source: 'cluster', place: null, renamed: false, ...over };
}
function plan(over: Partial<OrganizePlan> = {}): OrganizePlan {
  return { layout: 'events', files: 0, events: [], months: [], collections: [], undated: [], albums: [], ...over };
}
/** The tree as "label(files)[children]" lines, indented per level. */
function outline(nodes: readonly TreeNode[], depth = 0): string[] {
  return nodes.flatMap((n) => [`${'  '.repeat(depth)}${n.kind} ${n.label} ${n.files}`, ...outline(n.children, depth + 1)]);
}

describe('folder tree', () => {
  const events = [
    ev('n:2019:Birthday', 'Birthday', '2019/2019-05-03 Birthday', '2019-05-03', 12),
    ev('c:41', 'Sunday walk', null, '2019-05-19', 4),
    ev('c:77', 'Lunch', null, '2018-11-02', 2),
    ev('n:2018:Alps', 'Alps', '2018/2018-07-10 Alps', '2018-07-10', 30),
  ];
  const months = [
    { folder: '2019/2019-05/', files: 4 },
    { folder: '2018/2018-11', files: 5 },
  ];
  const cases: Array<{ name: string; plan: OrganizePlan; want: string[] }> = [
    {
      name: 'event layout: named events in their year, unnamed ones inside their month',
      plan: plan({ events, months }),
      want: [
        'year 2018 35',
        '  event 2018-07-10 Alps 30',
        '  month 2018-11 5',
        '    event Lunch 2',
        'year 2019 16',
        '  month 2019-05 4',
        '    event Sunday walk 4',
        '  event 2019-05-03 Birthday 12',
      ],
    },
    {
      name: 'month layout: months only, without children',
      plan: plan({ layout: 'month', events, months }),
      want: ['year 2018 5', '  month 2018-11 5', 'year 2019 4', '  month 2019-05 4'],
    },
    {
      name: 'collections and undated folders after the years, their prefix left out',
      plan: plan({
        months: [{ folder: '2020/2020-01', files: 1 }],
        collections: [{ folder: '_Collections/Screenshots/', files: 7 }, { folder: '_Collections', files: 1 }],
        undated: [{ folder: '_NoDate/Old phone/DCIM', files: 9 }],
      }),
      want: [
        'year 2020 1',
        '  month 2020-01 1',
        'collections _Collections 8',
        '  folder Screenshots 7',
        '  folder _Collections 1',
        'nodate _NoDate 9',
        '  folder Old phone/DCIM 9',
      ],
    },
    { name: 'an empty plan', plan: plan(), want: [] },
  ];
  it.each(cases)('$name', ({ plan: p, want }) => {
    expect(outline(buildFolderTree(p))).toEqual(want);
  });

  it('ids stay unique when an event and a folder share a text', () => {
    const tree = buildFolderTree(
      plan({ events: [ev('2019/2019-05', 'x', '2019/2019-05-01 x', '2019-05-01')], months: [{ folder: '2019/2019-05', files: 1 }] }),
    );
    const ids = outline(tree).length;
    const all = new Set<string>();
    const walk = (ns: TreeNode[]) => ns.forEach((n) => (all.add(n.id), walk(n.children)));
    walk(tree);
    expect(all.size).toBe(ids);
  });

  it('opens the latest year at first and folds every row with children', () => {
    const tree = buildFolderTree(plan({ events, months, undated: [{ folder: '_NoDate/a', files: 1 }] }));
    expect([...initiallyOpen(tree)]).toEqual(['y:2019']);
    expect(foldableIds(tree)).toEqual(['y:2018', 'm:2018/2018-11', 'y:2019', 'm:2019/2019-05/', 'g:nodate']);
  });

  it.each([
    ['renamed wins over its source', { renamed: true, source: 'folder' }, 'yours'],
    ['folder', { renamed: false, source: 'folder' }, 'folder'],
    ['album', { renamed: false, source: 'album' }, 'album'],
    ['place', { renamed: false, source: 'place' }, 'place'],
    ['anything else is time', { renamed: false, source: 'weather' }, 'cluster'],
  ])('source tag: %s', (_n, e, want) => {
    expect(sourceTag(e)).toBe(want);
  });
});

describe('rows drawn', () => {
  const tree = buildFolderTree(
    plan({
      events: [
        ev('n:2019:Birthday', 'Birthday', '2019/2019-05-03 Birthday', '2019-05-03'),
        ev('c:41', 'Sunday walk', null, '2019-05-19'),
        ev('n:2018:Alps', 'Alps', '2018/2018-07-10 Alps', '2018-07-10'),
      ],
      months: [{ folder: '2019/2019-05', files: 4 }],
      undated: [{ folder: '_NoDate/a', files: 1 }],
    }),
  );
  /** Each row as "label level pos/size in parent". */
  const lines = (open: string[]) =>
    visibleRows(tree, new Set(open)).map((r) => `${r.node.label} ${r.depth + 1} ${r.pos}/${r.size} ${r.parent ?? '-'}`);
  it.each([
    { name: 'all closed: the top level only', open: [], want: ['2018 1 1/3 -', '2019 1 2/3 -', '_NoDate 1 3/3 -'] },
    {
      name: 'a year open: its folders follow it, counted among themselves',
      open: ['y:2019'],
      want: ['2018 1 1/3 -', '2019 1 2/3 -', '2019-05 2 1/2 y:2019', '2019-05-03 Birthday 2 2/2 y:2019', '_NoDate 1 3/3 -'],
    },
    {
      name: 'a month open inside a closed year stays hidden',
      open: ['m:2019/2019-05'],
      want: ['2018 1 1/3 -', '2019 1 2/3 -', '_NoDate 1 3/3 -'],
    },
    {
      name: 'everything open: three levels in reading order',
      open: foldableIds(tree),
      want: [
        '2018 1 1/3 -',
        '2018-07-10 Alps 2 1/1 y:2018',
        '2019 1 2/3 -',
        '2019-05 2 1/2 y:2019',
        'Sunday walk 3 1/1 m:2019/2019-05',
        '2019-05-03 Birthday 2 2/2 y:2019',
        '_NoDate 1 3/3 -',
        'a 2 1/1 g:nodate',
      ],
    },
  ])('$name', ({ open, want }) => {
    expect(lines(open)).toEqual(want);
  });

  // Rows 10 tall except a 50 one at index 3: starts 0,10,20,30,80,90,...
  const tops = rowTops([10, 10, 10, 50, 10, 10, 10, 10, 10, 10]);
  it.each([
    { name: 'the band at the top', top: 0, bottom: 25, spare: 0, want: [0, 2] },
    { name: 'a band ending on a row start leaves that row out', top: 0, bottom: 30, spare: 0, want: [0, 2] },
    { name: 'a band inside the tall row', top: 40, bottom: 60, spare: 0, want: [3, 3] },
    { name: 'spare rows on both sides, cut at the ends', top: 85, bottom: 95, spare: 2, want: [2, 7] },
    { name: 'a band above the list gives its first rows', top: -500, bottom: -100, spare: 1, want: [0, 1] },
    { name: 'a band below the list gives its last rows', top: 900, bottom: 1200, spare: 1, want: [8, 9] },
    { name: 'a band wider than the list', top: -10, bottom: 1000, spare: 0, want: [0, 9] },
  ])('window: $name', ({ top, bottom, spare, want }) => {
    expect(rowWindow(tops, top, bottom, spare)).toEqual(want);
  });
  it('no rows, no window; the last top is the whole height', () => {
    expect(rowWindow(rowTops([]), 0, 100, 3)).toEqual([0, -1]);
    expect(tops[10]).toBe(140);
  });
});

describe('camera names', () => {
  it.each([
    ['model repeats the make', 'Canon', 'Canon EOS R6', 'Canon EOS R6'],
    ['model without the make', 'Apple', 'iPhone 12', 'Apple iPhone 12'],
    ['first word of a longer make, any case', 'NIKON CORPORATION', 'Nikon D750', 'Nikon D750'],
    ['no make', null, ' Pixel 7 ', 'Pixel 7'],
    ['no model', ' Fujifilm ', '', 'Fujifilm'],
    ['neither', null, null, 'A camera'],
    ['blanks only', '  ', '  ', 'A camera'],
  ])('%s', (_n, make, model, want) => {
    expect(cameraName(make, model)).toBe(want);
  });
});

function clock(offset_seconds: number, files: number, status = 'proposed', over: Partial<ClockOffset> = {}): ClockOffset {
  return { body_key: `b${offset_seconds}${status}${files}`, make: 'Canon', model: 'EOS R6', serial: null, offset_seconds, support: 5, files, status, ...over };
}

describe('offset sentences', () => {
  it.each([
    ['an hour ahead, one photo', clock(-3600, 1), 'Canon EOS R6 runs 1 h ahead, 1 photo.'],
    ['an hour and a half behind', clock(5400, 2), 'Canon EOS R6 runs 1 h 30 min behind, 2 photos.'],
    ['zero counts as behind, en-US grouping', clock(0, 12345), 'Canon EOS R6 runs 0 min behind, 12,345 photos.'],
  ])('%s', (_n, c, want) => {
    expect(clockTitle(c)).toBe(want);
  });

  it.each([
    ['proposed, one match', clock(60, 1, 'proposed', { support: 1 }), 'Matched against 1 photo taken at the same moments. Fix it?'],
    ['proposed, many', clock(60, 1, 'proposed', { support: 7 }), 'Matched against 7 photos taken at the same moments. Fix it?'],
    ['accepted', clock(60, 1, 'accepted'), 'Fixed: its dates move to match your other photos.'],
    ['rejected', clock(60, 1, 'rejected'), 'Skipped: its dates stay as the camera wrote them.'],
  ])('note: %s', (_n, c, want) => {
    expect(clockNote(c)).toBe(want);
  });

  it('lists proposed clocks first, each group by files', () => {
    const list = [clock(1, 50, 'accepted'), clock(2, 3), clock(3, 90, 'rejected'), clock(4, 8)];
    expect(orderClocks(list).map((c) => c.offset_seconds)).toEqual([4, 2, 3, 1]);
  });
});

function sug(id: string, folder: string | null, status: string): DateSuggestion {
  return { id, kind: folder ? 'folder' : 'game_guess', file_id: folder ? null : 5, folder, year: 2001, month: null, status, files: 1 };
}

describe('undated folders and the year', () => {
  it('offers folders without a pending or accepted folder suggestion', () => {
    const undated = ['_NoDate/a', '_NoDate/b', '_NoDate/c', '_NoDate/d'].map((folder) => ({ folder, files: 1 }));
    const offered = undatedToOffer(undated, [
      sug('f:1', '_NoDate/a', 'pending'),
      sug('f:2', '_NoDate/b/', 'accepted'),
      sug('f:3', '_NoDate/c', 'rejected'),
      sug('g:4', null, 'pending'),
    ]);
    expect(offered.map((f) => f.folder)).toEqual(['_NoDate/c', '_NoDate/d']);
  });

  it.each([
    ['12 fit', 12, 12, null],
    ['14 show 12 and count 2', 14, 12, '2 more folders'],
    ['13 count one', 13, 12, '1 more folder'],
  ])('rows: %s', (_n, count, shown, more) => {
    const list = Array.from({ length: count }, (_, i) => ({ folder: `_NoDate/f${i}`, files: 1 }));
    const rows = undatedRows(list);
    expect(rows.rows.length).toBe(shown);
    expect(rows.more).toBe(more);
  });

  it.each([
    ['nested', '_NoDate/Old phone/DCIM/100APPLE/', 'DCIM', '100APPLE'],
    ['top level', '_NoDate/Scans', '', 'Scans'],
    ['the bare prefix', '_NoDate/', '', '_NoDate'],
  ])('name and place: %s', (_n, folder, place, name) => {
    expect(undatedName(folder)).toEqual({ name, place: place ? `Old phone / ${place}` : '' });
  });

  it.each([
    ['letters dropped as typed', '19a9', '199'],
    ['four digits at most', '199877', '1998'],
    ['signs and blanks dropped', ' -20.1', '201'],
  ])('year field: %s', (_n, typed, kept) => {
    expect(cleanYear(typed)).toBe(kept);
  });

  it.each([
    ['the first photograph year', '1826', 1826],
    ['before it', '1825', null],
    ['this year', '2024', 2024],
    ['next year', '2025', null],
    ['blanks around', ' 1998 ', 1998],
    ['three digits', '199', null],
    ['five digits', '19980', null],
  ])('year filter: %s', (_n, text, want) => {
    expect(validYear(text, 2024)).toBe(want);
  });
});

function space(over: Partial<SpacePlan> = {}): SpacePlan {
  return {
    library: '/mnt/big/Library', library_ok: true, library_error: null, output_bytes: 0, recovery_bytes: 0, manifest_bytes: 0,
    peak_bytes: 0, free_bytes: 0, enough: true, files_in: 0, files_kept: 0, files_set_aside: 0, files_proven: 0,
    proven_bytes: 0, unresolved_groups: 0, shared_disk: null, ...over,
  };
}

describe('room still to make', () => {
  it.each([
    ['short only by the margin: the margin is what is missing', 10 * GiB, 10 * GiB, 256 * MiB],
    ['a big build asks one percent', 100 * GiB, 90 * GiB, 10 * GiB + Math.floor((100 * GiB) / 100)],
    ['unknown free room counts as none', 2 * GiB, null, 2 * GiB + 256 * MiB],
    ['never below one byte', 1000, 10 * GiB, 1],
  ])('%s', (_n, peak, free, want) => {
    expect(moreRoom({ peak_bytes: peak, free_bytes: free })).toBe(want);
  });

  it.each([
    ['half', 50, 100, 50],
    ['more than free', 300, 100, 100],
    ['nothing free', 5, 0, 100],
  ])('space bar: %s', (_n, peak, free, want) => {
    expect(spaceBarPercent({ peak_bytes: peak, free_bytes: free })).toBe(want);
  });

  it.each([
    ['a bare code', 'inside_source', 'That folder is inside one of your sources.'],
    ['a code with words', 'contains_source: /home/a holds a source', 'That folder holds one of your sources.'],
    ['not writable', 'not_writable', "Photo Marmix can't write there."],
    ['inside the data folder', 'inside_app_data', "That folder is inside Photo Marmix's own data folder."],
    ['holding the data folder', 'contains_app_data', "That folder holds Photo Marmix's own data folder."],
    ['cloud sync', 'cloud_sync', 'synced by OneDrive'],
    ['the first code in the table wins', 'contains_source inside_source', 'inside one of your sources'],
    ['other codes go on unchanged', 'apply_started', 'apply_started'],
  ])('refusal: %s', (_n, text, want) => {
    expect(refusalSentence(text)).toContain(want);
  });
});

const counts = (...classes: Array<[string, number, number, number]>): AnalysisCounts => ({
  classes: classes.map(([c, groups, files, bytes]) => ({ class: c, auto: c === 'duplicate' || c === 'same_photo', groups, files, bytes })),
  summary: null,
});
const scanned = (files: number): ScanSummary => ({ summary: { complete: true, files }, ledger: {}, ledger_complete: true });

describe("the page's states", () => {
  const cases: Array<{ name: string; summary: ScanSummary | null; running?: boolean; counts?: AnalysisCounts | null; error?: string | null; want: Record<string, unknown> }> = [
    { name: 'no scan', summary: null, want: { kind: 'nothing-scanned', meter: false, notCompared: false } },
    { name: 'scan found nothing', summary: scanned(0), want: { kind: 'nothing-found', notCompared: false } },
    { name: 'nothing found but a comparison runs', summary: scanned(0), running: true, want: { kind: 'plan', meter: true } },
    { name: 'running', summary: scanned(9), running: true, counts: counts(['burst', 1, 2, 3]), want: { meter: true, finds: false, results: false, settled: false } },
    { name: 'not compared', summary: scanned(9), want: { notCompared: true, errorNote: false, results: false } },
    { name: 'failed with earlier counts', summary: scanned(9), counts: counts(['burst', 1, 2, 3]), error: 'boom', want: { errorNote: true, notCompared: false, results: true } },
    { name: 'failed without counts', summary: scanned(9), error: 'boom', want: { errorNote: true, notCompared: false, results: false } },
    { name: 'compared', summary: scanned(9), counts: counts(), want: { results: true, settled: true, finds: true } },
  ];
  it.each(cases)('$name', ({ summary, running = false, counts: c = null, error = null, want }) => {
    expect(pageParts({ summary, running, counts: c, error })).toMatchObject(want);
  });

  const review = counts(['duplicate', 3, 5, 500], ['burst', 2, 4, 40], ['lookalike', 0, 0, 0], ['resaved', 1, 1, 10]);
  const autoOnly = counts(['duplicate', 3, 5, 500]);
  const actions: Array<{ name: string; counts: AnalysisCounts; plan: SpacePlan | null; want: unknown }> = [
    {
      name: 'review groups, no library',
      counts: review,
      plan: null,
      want: { hint: 'Choose a library folder to build', skip: { disabled: true }, primary: { label: 'Review the rest', disabled: false, glow: true } },
    },
    {
      name: 'review groups, ready',
      counts: review,
      plan: space(),
      want: { hint: null, skip: { disabled: false }, primary: { label: 'Review the rest', disabled: false, glow: true } },
    },
    {
      name: 'only proven copies, short of room',
      counts: autoOnly,
      plan: space({ enough: false }),
      want: { hint: 'Pick a disk with enough room to build', skip: null, primary: { label: 'Build my library', disabled: true, glow: false } },
    },
    {
      name: 'only proven copies, ready',
      counts: autoOnly,
      plan: space(),
      want: { hint: null, skip: null, primary: { label: 'Build my library', disabled: false, glow: true } },
    },
    {
      name: 'a plan without a library',
      counts: autoOnly,
      plan: space({ library: null, library_ok: false }),
      want: { hint: 'Choose a library folder to build', primary: { disabled: true } },
    },
  ];
  it.each(actions)('action row: $name', ({ counts: c, plan: p, want }) => {
    expect(actionRow(true, planFigures(c, p), p)).toMatchObject(want as object);
  });

  it('figures: review classes in review order, proven copies from the space plan when held', () => {
    const byCounts = planFigures(review, null);
    expect(byCounts.stacked.map((c) => c.class)).toEqual(['resaved', 'burst']);
    expect([byCounts.provenFiles, byCounts.provenBytes, byCounts.groups, byCounts.reviewFiles, byCounts.reviewBytes]).toEqual([5, 500, 3, 5, 50]);
    const byPlan = planFigures(review, space({ files_proven: 9, proven_bytes: 900 }));
    expect([byPlan.provenFiles, byPlan.provenBytes]).toEqual([9, 900]);
  });

  it.each([
    ['1,200 copies cheer', counts(['duplicate', 1, 1200, 10]), 'cheer'],
    ['a gigabyte cheers', counts(['burst', 1, 3, 1_000_000_000]), 'cheer'],
    ['40 small copies perk', counts(['duplicate', 1, 40, 999_999_999]), 'perk'],
    ['nothing found, no celebration', counts(['burst', 0, 0, 0]), null],
  ])('celebration: %s', (_n, c, want) => {
    expect(celebrationMood(c)).toBe(want);
  });
});
