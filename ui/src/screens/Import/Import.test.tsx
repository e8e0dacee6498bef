import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeScan, progress, SOURCES, summary } from '../../../tests/fixtures/scan';
import type { SourceEntry } from '../../bridge/types';
import * as sound from '../../lib/sound';
import type { ScanState } from '../../state/scanState';
import { Import, type LeaveService } from '.';

let root: HTMLElement;
function reducedMotion(on: boolean) {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: on && q.includes('reduce'), media: q }));
}
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  reducedMotion(false);
  vi.spyOn(sound, 'play').mockImplementation(() => {});
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const show = (scan: ScanState, next = () => {}, leave = (_service: LeaveService) => {}) =>
  act(() => render(<Import scan={scan} next={next} leave={leave} />, root));
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const text = () => root.textContent ?? '';

describe('Import screen states', () => {
  const two = SOURCES.slice(0, 2);
  const cases: Array<{
    name: string;
    scan: Parameters<typeof fakeScan>[0];
    head: string; // the head's picture: "scene" or the mascot's mood
    teaser: boolean;
    main: string | null; // the big scan button's text, null when Cancel shows instead
    mainDisabled?: boolean;
    plan: boolean;
    addDisabled: boolean;
    meter: 'none' | 'indeterminate' | number;
    eta?: string;
    shows?: string[];
    hides?: string[];
  }> = [
    {
      name: 'no sources, no summary',
      scan: {},
      head: 'wave', teaser: true, main: 'Scan', mainDisabled: true, plan: false, addDisabled: false, meter: 'none',
      shows: ['No photos added yet.'],
    },
    {
      name: 'sources, no summary, not running',
      scan: { sources: two },
      head: 'wave', teaser: true, main: 'Scan', mainDisabled: false, plan: false, addDisabled: false, meter: 'none',
      hides: ['No photos added yet.'],
    },
    {
      name: 'just started: no progress yet',
      scan: { sources: two, running: true },
      head: 'scene', teaser: false, main: null, plan: false, addDisabled: true, meter: 'indeterminate',
      hides: ['files seen', 'Reading'],
    },
    {
      name: 'running with figures',
      scan: { sources: two, running: true, progress: progress() },
      head: 'scene', teaser: false, main: null, plan: false, addDisabled: true, meter: 43,
      eta: 'about 3 minutes left',
      shows: ['2,500 files seen, 2,100 read', '2.1 GB of 4.9 GB', '96 MB/s', 'Reading Pictures'],
    },
    {
      name: 'running, total unknown',
      scan: { sources: two, running: true, progress: progress({ bytes_total: null, eta_secs: null, read_rate: 0, current_source: '' }) },
      head: 'scene', teaser: false, main: null, plan: false, addDisabled: true, meter: 'indeterminate',
      eta: 'working out the time left',
      shows: ['1.9 GB'],
      hides: [' of ', '/s', 'Reading'],
    },
    {
      name: 'ended complete, progress held',
      scan: { sources: two, progress: progress(), summary: summary(true, 2500) },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 43,
      eta: 'Finished',
      hides: ['Stopped early', 'Reading', 'No photos or videos found'],
    },
    {
      name: 'ended complete after a restart: no progress held',
      scan: { sources: two, summary: summary(true, 2500) },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 'none',
    },
    {
      name: 'ended early',
      scan: { sources: two, progress: progress({ bytes_total: null }), summary: summary(false, 2500) },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 0,
      eta: 'Stopped',
      shows: ['Stopped early. Scan again to pick up where it left off.', '1.9 GB'],
    },
    {
      name: 'complete and nothing found',
      scan: { sources: two, progress: progress({ files_seen: 0, files_read: 0 }), summary: summary(true, 0) },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 43,
      eta: 'Finished',
      shows: ['No photos or videos found', 'Add another folder'],
    },
    {
      name: 'stopped early and nothing found',
      scan: { sources: two, progress: progress({ files_seen: 0 }), summary: summary(false, 0) },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 43,
      eta: 'Stopped',
      shows: ['Stopped early.'],
      hides: ['No photos or videos found'],
    },
    {
      name: 'failed with an earlier summary kept',
      scan: { sources: two, summary: summary(true, 10), error: 'A scan is already running.' },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 'none',
      shows: ['A scan is already running.'],
    },
    {
      name: 'failed mid-way with an earlier complete summary kept',
      scan: { sources: two, progress: progress(), summary: summary(true, 10), error: 'Cannot open /x: Permission denied' },
      head: 'happy', teaser: true, main: 'Scan again', mainDisabled: false, plan: true, addDisabled: false, meter: 43,
      eta: '',
      shows: ['Cannot open /x: Permission denied'],
    },
  ];

  it.each(cases)('$name', (c) => {
    show(fakeScan(c.scan));
    const scene = root.querySelector('.album-scene.is-scan');
    const mascot = root.querySelector('.import-art > .marmix');
    expect(scene ? 'scene' : mascot?.className.match(/marmix-(\w+)/)?.[1]).toBe(c.head);
    expect(root.querySelector('.p5-leave-card') !== null).toBe(c.teaser);
    expect(button('Leaving Amazon Photos?') !== undefined).toBe(c.teaser);

    const main = button('Scan') ?? button('Scan again');
    expect(main?.textContent?.trim() ?? null).toBe(c.main);
    if (c.main) expect(main!.disabled).toBe(c.mainDisabled);
    expect(button('Cancel') !== undefined).toBe(c.main === null);
    expect(button('See the plan') !== undefined).toBe(c.plan);
    expect(button('Add folder')!.disabled).toBe(c.addDisabled);
    expect(button('Add Takeout zip')!.disabled).toBe(c.addDisabled);
    expect((root.querySelector('.path-field input') as HTMLInputElement).disabled).toBe(c.addDisabled);

    const bar = root.querySelector('.scan-meter [role="progressbar"]');
    if (c.meter === 'none') expect(bar).toBeNull();
    else if (c.meter === 'indeterminate') expect(bar!.classList.contains('indet')).toBe(true);
    else expect(bar!.getAttribute('aria-valuenow')).toBe(String(c.meter));
    expect(root.querySelector('.scan-meter .eta')?.textContent ?? undefined).toBe(c.eta);

    for (const s of c.shows ?? []) expect(text()).toContain(s);
    for (const s of c.hides ?? []) expect(text()).not.toContain(s);
  });
});

describe('source rows', () => {
  const one = (over: Partial<SourceEntry>): SourceEntry => ({
    id: 1, path: '/p/Photos', kind: 'folder', read_only: false, placeholders: 0, packages: 0, files: 0, ...over,
  });
  it.each([
    ['folder', one({}), 'Photos', 'Folder', false, ''],
    ['disk', one({ kind: 'disk', path: '/media/ana/Disk/', files: 1 }), 'Disk', 'Disk', false, '1 file'],
    ['takeout zip', one({ kind: 'takeout_zip', path: '/d/takeout-001.zip', files: 12840 }), 'takeout-001.zip', 'Google Takeout zips', false, '12,840 files'],
    ['takeout folder', one({ kind: 'takeout_folder', path: '/d/Takeout' }), 'Takeout', 'Google Takeout folder', false, ''],
    ['amazon', one({ kind: 'amazon', path: '/d/Amazon Photos Downloads' }), 'Amazon Photos Downloads', 'Amazon Photos', false, ''],
    ['icloud, read-only, all figures', one({ kind: 'icloud', path: '/i/Cloud', read_only: true, files: 2, placeholders: 1, packages: 1 }), 'Cloud', 'iCloud', true, '2 files|1 not downloaded|1 library package'],
    ['many placeholders and packages', one({ placeholders: 3000, packages: 2 }), 'Photos', 'Folder', false, '3,000 not downloaded|2 library packages'],
  ])('%s', (_name, source, name, tag, readOnly, stats) => {
    show(fakeScan({ sources: [source] }));
    const row = root.querySelector('.src')!;
    expect(row.querySelector('.src-name')!.textContent).toBe(name);
    const tags = [...row.querySelectorAll('.tag')].map((t) => t.textContent);
    expect(tags).toEqual(readOnly ? [tag, 'Read-only'] : [tag]);
    expect(row.querySelector('.src-path')!.textContent).toBe(source.path);
    expect(row.querySelector('.src-path')!.getAttribute('title')).toBe(source.path);
    expect([...row.querySelectorAll('.src-stats span')].map((s) => s.textContent).join('|')).toBe(stats);
    expect(row.querySelector('.src-stats .warn') !== null).toBe(source.placeholders > 0);
  });

  it('keeps the order given and shows paths as text, never as markup', () => {
    const evil = one({ id: 9, path: '/x/<img src=x onerror=alert(1)>' });
    show(fakeScan({ sources: [SOURCES[1], evil, SOURCES[0]], running: true, progress: progress({ current_source: evil.path }) }));
    expect([...root.querySelectorAll('.src-name')].map((n) => n.textContent)).toEqual([
      'Old laptop backup disk',
      '<img src=x onerror=alert(1)>',
      'Pictures',
    ]);
    expect(root.querySelector('img')).toBeNull();
    expect(text()).toContain('Reading <img src=x onerror=alert(1)>');
  });
});

describe('actions', () => {
  it.each([
    ['Add folder', {}, 'addFolders'],
    ['Add Takeout zip', {}, 'addZips'],
    ['Scan', { sources: SOURCES }, 'start'],
    ['Scan again', { sources: SOURCES, summary: summary(true, 3) }, 'start'],
    ['Cancel', { sources: SOURCES, running: true }, 'cancel'],
    ['Add another folder', { sources: SOURCES, summary: summary(true, 0) }, 'addFolders'],
  ] as const)('%s', (label, over, op) => {
    const scan = fakeScan(over);
    show(scan);
    act(() => button(label)!.click());
    expect(scan.calls).toEqual([[op]]);
  });

  it.each([
    ['Scan', {}],
    ['Scan again', { summary: summary(true, 3) }],
  ] as const)('the focus of "%s" does not pass to Cancel when the scan starts', (label, over) => {
    show(fakeScan({ sources: SOURCES, ...over }));
    button(label)!.focus();
    expect(document.activeElement).toBe(button(label));
    show(fakeScan({ sources: SOURCES, ...over, running: true }));
    // A second Enter on the focused button would otherwise stop the scan.
    expect(document.activeElement).not.toBe(button('Cancel'));
  });

  it('moves on to the plan and opens the leaving flows', () => {
    const moves: string[] = [];
    show(fakeScan({ sources: SOURCES, summary: summary(true, 3) }), () => moves.push('next'), (s) => moves.push(s));
    act(() => button('See the plan')!.click());
    act(() => (root.querySelector('.p5-leave-card') as HTMLButtonElement).click());
    act(() => button('Leaving Amazon Photos?')!.click());
    expect(moves).toEqual(['next', 'google_photos', 'amazon_photos']);
  });
});

describe('typed path', () => {
  const type = (value: string) => {
    const input = root.querySelector('.path-field input') as HTMLInputElement;
    input.value = value;
    act(() => {
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const submit = async () => {
    await act(async () => {
      root.querySelector('form.path-field')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
  };
  it.each([
    ['added: the field empties', ' /media/ana/Photos ', true, [['addPaths', [' /media/ana/Photos ']]], ''],
    ['refused: the field keeps the text to fix', 'Photos', false, [['addPaths', ['Photos']]], 'Photos'],
    ['blank: nothing is sent', '   ', true, [], '   '],
  ])('%s', async (_name, typed, answer, calls, left) => {
    const scan = fakeScan({}, answer);
    show(scan);
    type(typed);
    expect(button('Add')!.disabled).toBe(typed.trim() === '');
    await submit();
    expect(scan.calls).toEqual(calls);
    expect((root.querySelector('.path-field input') as HTMLInputElement).value).toBe(left);
  });
});

describe('errors', () => {
  it.each([
    ['a refusal sentence as it is', 'The photos are still being compared. Wait for it to finish or cancel it.', 'The photos are still being compared.', false],
    ['a path that cannot be opened', 'Cannot open /media/gone: No such file or directory', "That file or folder isn't there anymore.", true],
    ['a bare code never shows raw', 'not_absolute', 'Something went wrong.', true],
  ])('%s', (_name, error, shown, detail) => {
    show(fakeScan({ sources: SOURCES, error }));
    const note = root.querySelector('[role="alert"]')!;
    expect(note.querySelector('.err-line')!.textContent).toContain(shown);
    expect(note.querySelector('.err-line')!.textContent).not.toContain('not_absolute');
    expect(note.querySelector('details') !== null).toBe(detail);
  });
});

describe('milestones on screen', () => {
  const steps = (reduced: boolean) => {
    reducedMotion(reduced);
    const scan = (files: number, bytes: number, running = true) =>
      fakeScan({ sources: SOURCES, running, progress: progress({ files_seen: files, bytes_seen: bytes }) });
    const seen: Array<[string, number]> = [];
    const look = () =>
      seen.push([root.querySelector('.find-chip')?.textContent ?? '', root.querySelectorAll('.spark').length]);
    show(scan(2500, 0));
    look();
    show(scan(4100, 0));
    look();
    show(scan(4500, 500_000_000));
    look();
    show(scan(5100, 2_100_000_000));
    look();
    // A new scan clears the held progress: the old message goes with it.
    show(fakeScan({ sources: SOURCES, running: true }));
    look();
    show(scan(900, 0));
    look();
    return seen;
  };
  it.each([
    [
      'motion allowed',
      false,
      [['2,000 files found!', 10], ['4,000 files found!', 10], ['4,000 files found!', 10], ['2 GB looked through', 10], ['', 10], ['', 10]],
    ],
    [
      'reduced motion: no sparks',
      true,
      [['2,000 files found!', 0], ['4,000 files found!', 0], ['4,000 files found!', 0], ['2 GB looked through', 0], ['', 0], ['', 0]],
    ],
  ])('%s', (_name, reduced, want) => expect(steps(reduced)).toEqual(want));

  it('no sparks before the first milestone, and none while no scan runs', () => {
    show(fakeScan({ sources: SOURCES, running: true, progress: progress({ files_seen: 10, bytes_seen: 10 }) }));
    expect(root.querySelectorAll('.spark').length).toBe(0);
    show(fakeScan({ sources: SOURCES, progress: progress({ files_seen: 9000, bytes_seen: 10 }), summary: summary(true, 9000) }));
    expect(root.querySelectorAll('.spark').length).toBe(0);
    expect(root.querySelector('.find-chip')).toBeNull();
  });
});
