import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge/transport';
import type { AnalysisCounts, DatesSummary, OrganizePlan, PlanEvent, SpacePlan } from '../../bridge/types';
import type { ComparisonState } from '../../state/comparisonState';
import { FakeHost } from '../../../tests/unit/fakeHost';
import { MemoryAiNames } from '../../../tests/fixtures/aiNames';
import type { PlanHost } from './host';
import { Plan } from './index';
import { PlanPanels } from './panels';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => ({ root, sounds } = openScreenRoot(() => true)));
afterEach(() => {
  closeScreenRoot(root);
  setTransport(null);
});

const event = (key: string, name: string, folder: string | null, start = '2019-05-03'): PlanEvent => ({
  key, name, folder, start, end: start, files: 4, samples: [], source: 'cluster', place: null, renamed: false,
});
const PLAN: OrganizePlan = {
  layout: 'events',
  files: 20,
  events: [event('n:1', 'Birthday', '2019/2019-05-03 Birthday'), event('c:2', 'Walk', null, '2019-05-19'), event('n:3', 'Alps', '2018/2018-07-10 Alps', '2018-07-10')],
  months: [{ folder: '2019/2019-05', files: 4 }],
  collections: [],
  undated: Array.from({ length: 3 }, (_, i) => ({ folder: `_NoDate/Box ${i}`, files: i + 1 })),
  albums: [],
};
const SUMMARY: DatesSummary = {
  takeout_dates_repaired: 0, timezones_fixed: 2, timezones_from_gps: 2, undated: 6, scans_dated: 0, enriched: 0,
  clock_offsets: [{ body_key: 'cam1', make: 'Canon', model: 'Canon EOS R6', serial: null, offset_seconds: -3600, support: 5, files: 7, status: 'proposed' }],
  suggestions: [{ id: 'g:1', kind: 'game_guess', file_id: 9, folder: null, year: 1998, month: null, status: 'pending', files: 1 }],
};
const SPACE: SpacePlan = {
  library: '/mnt/big/Library', library_ok: true, library_error: null, output_bytes: 5e9, recovery_bytes: 1e8, manifest_bytes: 0,
  peak_bytes: 5e9, free_bytes: 4e9, enough: false, files_in: 0, files_kept: 0, files_set_aside: 0, files_proven: 0,
  proven_bytes: 0, unresolved_groups: 0, shared_disk: null,
};

/** A host in memory; `fail` makes a command refuse with the given text. */
function fakeHost(over: Partial<Record<keyof PlanHost, unknown>> = {}) {
  const calls: string[] = [];
  const fail: Partial<Record<keyof PlanHost, string>> = {};
  let plan = structuredClone(PLAN);
  const answer = <T,>(name: keyof PlanHost, value: () => T) =>
    (...args: unknown[]) => {
      calls.push(`${name} ${args.map((a) => JSON.stringify(a)).join(' ')}`.trim());
      if (fail[name]) return Promise.reject(fail[name]);
      return Promise.resolve(name in over ? (over[name] as T) : value());
    };
  const host: PlanHost = {
    planSpace: answer('planSpace', () => SPACE),
    setLibrary: answer('setLibrary', () => ({ ...SPACE, library: '/mnt/other', enough: true })),
    pickFolder: answer('pickFolder', () => ['/mnt/other']),
    reviewGroups: answer('reviewGroups', () => []),
    organizePlan: answer('organizePlan', () => plan),
    setLayout: answer('setLayout', () => null),
    renameEvent: answer('renameEvent', () => plan),
    datesSummary: answer('datesSummary', () => SUMMARY),
    decideClock: answer('decideClock', () => ({ ...SUMMARY, clock_offsets: [{ ...SUMMARY.clock_offsets[0], status: 'accepted' }] })),
    decideSuggestion: answer('decideSuggestion', () => SUMMARY),
    dateFolder: answer('dateFolder', () => ({ id: 'f:7', kind: 'folder', file_id: null, folder: '_NoDate/Box 0', year: 1998, month: null, status: 'pending', files: 1 })),
    aiNames: new MemoryAiNames(),
  };
  return { host, calls, fail, setPlan: (p: OrganizePlan) => (plan = p) };
}

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 10)));

describe('panel actions', () => {
  it('a refused layout change shows why and brings back the stored layout', async () => {
    const h = fakeHost();
    const panels = new PlanPanels(h.host);
    await panels.reloadPlan();
    h.fail.setLayout = 'database is locked';
    const change = panels.setLayout('month');
    expect(panels.get()).toMatchObject({ busy: true, plan: { layout: 'month' } });
    expect(await change).toBe(false);
    expect(panels.get()).toMatchObject({ busy: false, planError: 'database is locked', plan: { layout: 'events' } });
  });

  const renames: Array<{ name: string; typed: string; refuse?: string; sent: string | null; want: unknown }> = [
    { name: 'the same name, blanks around, sends nothing', typed: '  Birthday ', sent: null, want: { ok: true } },
    { name: 'blanks restore the own name', typed: '   ', sent: 'renameEvent "n:1" ""', want: { ok: true } },
    { name: 'a new name is trimmed', typed: ' Party ', sent: 'renameEvent "n:1" "Party"', want: { ok: true } },
    {
      name: 'a name taken that day',
      typed: 'Alps',
      refuse: 'name_taken: 2019/2019-05-03 Alps exists',
      sent: 'renameEvent "n:1" "Alps"',
      want: { ok: false, error: 'Another folder that day already has that name. Add a word or a place to tell them apart.' },
    },
    {
      name: 'after the build started',
      typed: 'X',
      refuse: 'apply_started: names are fixed',
      sent: 'renameEvent "n:1" "X"',
      want: { ok: false, error: 'Your library is already being built, so folder names are set now.' },
    },
    { name: 'other failures as they came', typed: 'X', refuse: 'disk I/O error', sent: 'renameEvent "n:1" "X"', want: { ok: false, error: 'disk I/O error' } },
  ];
  it.each(renames)('rename: $name', async ({ typed, refuse, sent, want }) => {
    const h = fakeHost();
    if (refuse) h.fail.renameEvent = refuse;
    const panels = new PlanPanels(h.host);
    expect(await panels.rename(PLAN.events[0], typed)).toEqual(want);
    expect(h.calls.filter((c) => c.startsWith('renameEvent'))).toEqual(sent ? [sent] : []);
  });

  it('dating a folder accepts its new suggestion, then reloads the plan', async () => {
    const h = fakeHost();
    const panels = new PlanPanels(h.host);
    expect(await panels.dateFolder('_NoDate/Box 0', 1998, 5)).toEqual({ ok: true });
    await settle();
    expect(h.calls).toEqual(['dateFolder "_NoDate/Box 0" 1998 5', 'decideSuggestion "f:7" true 1998 5', 'organizePlan']);
    expect(panels.get().summary).toEqual(SUMMARY);
  });

  it.each([
    ['the build started', 'apply_started: dates can only be changed before the copy starts', 'Your library is already being built, so dates are set now.'],
    ['any other failure', 'database is locked', 'database is locked'],
  ])('a refused clock decision: %s', async (_n, refuse, shown) => {
    const h = fakeHost();
    const panels = new PlanPanels(h.host);
    await panels.reloadSummary();
    h.fail.decideClock = refuse;
    expect(await panels.decideClock('cam1', true)).toBe(false);
    expect(panels.get()).toMatchObject({ datesError: shown, summary: SUMMARY });
    expect(h.calls).not.toContain('organizePlan');
  });

  it('a failed folder dating stays on its row, not in the card', async () => {
    const h = fakeHost();
    h.fail.decideSuggestion = 'apply_started: too late';
    const panels = new PlanPanels(h.host);
    expect(await panels.dateFolder('_NoDate/Box 0', 1998, null)).toEqual({ ok: false, error: 'Your library is already being built, so dates are set now.' });
    expect(panels.get().datesError).toBeNull();
  });
});

const counts = (...classes: Array<[string, number, number, number]>): AnalysisCounts => ({
  classes: classes.map(([c, groups, files, bytes]) => ({ class: c, auto: c === 'duplicate', groups, files, bytes })),
  summary: null,
});
function comparison(over: Partial<ComparisonState> = {}): ComparisonState {
  return { running: false, progress: null, counts: counts(['duplicate', 3, 5, 5e8], ['burst', 2, 4, 4e7]), error: null, start: async () => {}, cancel: async () => {}, ...over };
}
const SCAN = { summary: { summary: { complete: true, files: 120, bytes_total: 9e9 }, ledger: { files: 120, missing: 0 }, ledger_complete: true } };

async function showPlan(h = fakeHost(), c = comparison()) {
  act(() => render(<Plan scan={SCAN} comparison={c} back={() => {}} review={() => {}} skip={() => {}} host={h.host} />, root));
  await settle();
  await settle();
}
const text = () => root.textContent ?? '';
const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);

describe('the Plan screen', () => {
  it('short of room: the warning names the room still to make, and nothing can be skipped', async () => {
    await showPlan();
    const warning = root.querySelector('.warn-box')!.textContent!;
    expect(warning).toBe('Not enough room: you need 5.0 GB and that disk has 4.0 GB. Pick a bigger disk, or make 1.3 GB more room on it.');
    expect(root.querySelector('.space-bar.short')).not.toBeNull();
    expect(button('Skip review and keep everything')!.disabled).toBe(true);
    expect(text()).toContain('Pick a disk with enough room to build');
  });

  it('a refused folder shows its sentence, keeps the plan and plays error; cancelling the picker clears it', async () => {
    const h = fakeHost();
    h.fail.setLibrary = 'inside_source: /home/ana/Pictures/Library';
    await showPlan(h);
    act(() => button('Change folder')!.click());
    await settle();
    expect(text()).toContain('That folder is inside one of your sources.');
    expect(root.querySelector('.lib-name b')!.textContent).toBe('Library');
    expect(sounds).toContain('error');
    h.host.pickFolder = async () => [];
    sounds.length = 0;
    act(() => button('Change folder')!.click());
    await settle();
    expect(text()).not.toContain('inside one of your sources');
    expect(sounds).toEqual([]);
    expect(button('Change folder')!.disabled).toBe(false);
  });

  it('"Expand all" opens every folder and turns into "Collapse all"', async () => {
    await showPlan();
    const open = () => [...root.querySelectorAll('.tree-row[aria-expanded="true"]')].map((b) => b.textContent);
    expect(open()).toEqual(['20192 folders8']);
    act(() => button('Expand all')!.click());
    await settle();
    expect(open().length).toBe(4);
    expect(button('Collapse all')).toBeDefined();
    expect(text()).toContain('stays in this month until named');
  });

  it('a large tree draws only the rows near the view, and the row holding the focus wherever the view goes', async () => {
    const h = fakeHost();
    const many = Array.from({ length: 600 }, (_, i) => event(`n:${i}`, `Trip ${i}`, `${2000 + (i % 20)}/${2000 + (i % 20)}-01-${String(1 + (i % 28)).padStart(2, '0')} Trip ${i}`));
    h.setPlan({ ...PLAN, events: many, months: [], undated: Array.from({ length: 200 }, (_, i) => ({ folder: `_NoDate/Box ${i}`, files: 1 })) });
    await showPlan(h);
    const list = root.querySelector<HTMLElement>('.tree-ul.root')!;
    const drawn = () => [...list.querySelectorAll<HTMLElement>(':scope > li')];
    act(() => button('Expand all')!.click());
    await settle();
    // 20 years, 600 events, the undated group and its 200 folders.
    expect(drawn().length).toBeGreaterThan(10);
    expect(drawn().length).toBeLessThan(80);
    const first = drawn()[0];
    expect([first.getAttribute('aria-level'), first.getAttribute('aria-posinset'), first.getAttribute('aria-setsize')]).toEqual(['1', '1', '21']);
    expect(drawn()[1].getAttribute('aria-level')).toBe('2');
    // The whole list keeps its height, so the page scrolls as if every row were there.
    expect(parseFloat(list.style.paddingBottom)).toBeGreaterThan(600 * 50);

    first.querySelector('button')!.focus();
    await settle();
    // The view moves past the list's end.
    const top = -1e7;
    vi.spyOn(list, 'getBoundingClientRect').mockReturnValue({ top, bottom: 0, left: 0, right: 0, width: 0, height: -top, x: 0, y: top, toJSON: () => ({}) });
    act(() => void window.dispatchEvent(new Event('scroll')));
    await settle();
    const last = drawn().pop()!;
    expect(last.querySelector('.tree-label')!.textContent).toBe('Box 199');
    expect(last.getAttribute('aria-posinset')).toBe('200');
    expect(drawn().length).toBeLessThan(80);
    // The focused year row is still there, in front of the others, and still has the focus.
    expect(drawn()[0].dataset.id).toBe('y:2000');
    expect(drawn()[0].style.position).toBe('absolute');
    expect(document.activeElement).toBe(drawn()[0].querySelector('button'));
  });

  it('the year field keeps digits and "Date it" waits for a year in range', async () => {
    await showPlan();
    act(() => button('Date this folder')!.click());
    await settle();
    const year = root.querySelector<HTMLInputElement>('.year-in')!;
    const type = (v: string) => act(() => {
      year.value = v;
      year.dispatchEvent(new Event('input', { bubbles: true }));
    });
    type('19a9');
    expect(year.value).toBe('199');
    expect(button('Date it')!.disabled).toBe(true);
    type('1998');
    expect(button('Date it')!.disabled).toBe(false);
  });

  it('lists the proposed clock and the guess with their sentences', async () => {
    await showPlan();
    expect(text()).toContain('Canon EOS R6 runs 1 h ahead, 7 photos.');
    expect(text()).toContain('You guessed 1998 in Guess the Year');
    expect(text()).toContain('Know roughly when these were taken?');
  });
});

describe('the games offer under the comparison', () => {
  const progress = (phase: string, done: number, total: number) => ({ phase, done, total });
  /**
   * The comparison's progress events, each at its second on the page's
   * clock; the estimate then reads 10 files a second in the last phase.
   */
  async function comparing(events: Array<[number, ReturnType<typeof progress>]>, over: Partial<ComparisonState> = {}) {
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const h = fakeHost();
    const c = comparison({ running: true, counts: null, ...over });
    await showPlan(h, c);
    for (const [at, p] of events) {
      now = at * 1000;
      act(() => render(<Plan scan={SCAN} comparison={{ ...c, progress: p }} back={() => {}} review={() => {}} skip={() => {}} host={h.host} />, root));
    }
    await settle();
  }
  const offer = () => root.querySelector('[role="region"][aria-label="Play while you wait"]');

  it.each([
    { name: 'a minute left exactly', events: [[0, progress('verdicts', 0, 700)], [10, progress('verdicts', 100, 700)]], shown: null },
    {
      name: 'a minute and a second left',
      events: [[0, progress('verdicts', 0, 710)], [10, progress('verdicts', 100, 710)]],
      shown: 'About 1 minute left. Three quick games with your own photos; the work keeps going.',
    },
    {
      name: 'ten minutes left',
      events: [[0, progress('verdicts', 0, 6100)], [10, progress('verdicts', 100, 6100)]],
      shown: 'About 10 minutes left. Three quick games with your own photos; the work keeps going.',
    },
    { name: 'a new phase starts the estimate again', events: [[0, progress('hashes', 0, 6100)], [10, progress('verdicts', 100, 6100)]], shown: null },
    { name: 'one progress gives no estimate yet', events: [[10, progress('verdicts', 100, 6100)]], shown: null },
  ] as Array<{ name: string; events: Array<[number, ReturnType<typeof progress>]>; shown: string | null }>)(
    'while it runs: $name',
    async ({ events, shown }) => {
      await comparing(events);
      expect(offer()?.querySelector('.pww-offer-text > span')?.textContent ?? null).toBe(shown);
    },
  );

  it('goes once the comparison is not running, and "Play" opens the games over the screen', async () => {
    // The games find no photos: a host that answers nothing.
    new FakeHost().install();
    await comparing([[0, progress('verdicts', 0, 6100)], [10, progress('verdicts', 100, 6100)]]);
    act(() => button('Play')!.click());
    await settle();
    const dialog = root.querySelector('[role="dialog"][aria-label="Play while you wait"]');
    expect(dialog).not.toBeNull();
    expect(dialog!.querySelector('.pww-meter')?.getAttribute('aria-valuenow')).toBe('2');
    act(() => root.querySelector<HTMLButtonElement>('[role="dialog"] button[aria-label="Close"]')!.click());

    const h = fakeHost();
    act(() => render(<Plan scan={SCAN} comparison={comparison({ running: false, progress: progress('verdicts', 100, 6100) })} back={() => {}} review={() => {}} skip={() => {}} host={h.host} />, root));
    await settle();
    expect(offer()).toBeNull();
  });
});
