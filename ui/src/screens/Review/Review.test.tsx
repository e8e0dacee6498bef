import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { AnalysisCounts, ClassRule, Decision, ReviewGroup, ReviewMember } from '../../bridge/types';
import { Review, type ReviewCommands } from './Review';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => ({ root, sounds } = openScreenRoot(() => true)));
afterEach(() => closeScreenRoot(root));

function member(file_id: number, is_keeper = false): ReviewMember {
  return {
    file_id, is_keeper, asset_kind: 'single', path: `/photos/${file_id}.jpg`, source_kind: 'folder', source_label: 'Pictures',
    size: 100_000, width: 4000, height: 3000, date: '2021:07:04 09:05:00', date_source: 'exif', flags: [],
    keeper_reason: is_keeper ? 'Kept: larger' : null, camera: null, has_gps: false,
  };
}
/** Group `id` with members 10·id+1…; the first is the keeper except for screenshots. */
function group(id: number, cls = 'burst', count = 3, decision: Decision | null = null): ReviewGroup {
  const shot = cls === 'screenshot';
  return {
    id, class: cls, keeper_file_id: shot ? null : id * 10 + 1, keeper_reason: shot ? null : 'Kept: larger',
    members: Array.from({ length: count }, (_, i) => member(id * 10 + i + 1, !shot && i === 0)), risk_reasons: [], decision,
  };
}
const counts = (...classes: Array<[string, number]>): AnalysisCounts => ({
  classes: classes.map(([c, groups]) => ({ class: c, auto: false, groups, files: groups * 2, bytes: 1000 })),
  summary: null,
});
const rule = (cls: string, undecided: number): ClassRule => ({
  class: cls, undecided_groups: undecided, extras: undecided * 2, extras_bytes: 5_000_000, extras_by_source: { folder: 2 },
  keepers_by_source: { folder: 1 }, keeper_reasons: { 'Kept: larger': 1 },
});

/** A host in memory: pages from `pages`, rules from `rules` (absent: never answers), saves recorded. */
function fakeHost(pages: Record<string, ReviewGroup[]>, rules: Record<string, ClassRule> = {}) {
  const calls: string[] = [];
  const refuse = new Map<string, string>();
  const commands: ReviewCommands = {
    reviewGroups: async (cls, offset, limit) => {
      calls.push(`page ${cls} ${offset} ${limit}`);
      return (pages[cls] ?? []).slice(offset, offset + limit);
    },
    saveDecision: async (d) => {
      const what = `save ${d.group_id} ${d.keeper_file_id} [${d.saved_file_ids}]`;
      calls.push(what);
      const no = refuse.get(String(d.group_id));
      if (no) throw new Error(no);
      return null;
    },
    clearDecision: async (id) => {
      calls.push(`clear ${id}`);
      return null;
    },
    classRule: (cls) => (rules[cls] ? Promise.resolve(rules[cls]) : new Promise(() => {})),
    applyToAll: async (cls) => {
      calls.push(`apply ${cls}`);
      return rules[cls]?.undecided_groups ?? 0;
    },
  };
  return { commands, calls, refuse };
}

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 20)));
async function show(c: AnalysisCounts | null, host: ReturnType<typeof fakeHost>) {
  act(() => render(<Review counts={c} back={() => {}} finish={() => {}} commands={host.commands} />, root));
  await settle();
}
const text = () => root.textContent ?? '';
const buttons = (label: string) => [...root.querySelectorAll('button')].filter((b) => b.textContent?.trim() === label);
const card = (n: number) => root.querySelectorAll<HTMLElement>('.gcard')[n];
const tileStates = (n: number) => [...card(n).querySelectorAll('.tile')].map((t) => t.className.split(' ')[1]);
async function key(k: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) {
  act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init })));
  await settle();
}

describe('what the screen shows', () => {
  const cases: Array<{ name: string; counts: AnalysisCounts | null; rules?: Record<string, ClassRule>; shows: string[]; hides?: string[] }> = [
    {
      name: 'only proven copies',
      counts: counts(['duplicate', 4], ['same_photo', 2]),
      shows: ['Nothing needs a look', 'Back', 'Build my library'],
    },
    { name: 'no counts', counts: null, shows: ['Nothing needs a look'] },
    {
      name: 'no rule yet: the tab shows the total and no group is done',
      counts: counts(['burst', 7], ['lookalike', 0]),
      shows: ['7Bursts', '0 of 7 groups', 'Working out the rule…'],
      hides: ['Look-alikes'],
    },
    {
      name: 'a done pass offers the pass whose rule has not come',
      counts: counts(['burst', 2], ['screenshot', 3]),
      rules: { burst: rule('burst', 0) },
      shows: ['Bursts: all sorted', 'Next: Screenshots', '2 of 2 groups'],
    },
    {
      name: 'every pass done',
      counts: counts(['burst', 2]),
      rules: { burst: rule('burst', 0) },
      shows: ['Every pass is done. Time to build your library.', "That's every group in this pass."],
    },
    {
      name: 'the rule with its sentences',
      counts: counts(['burst', 3]),
      rules: { burst: rule('burst', 3) },
      shows: [
        'Set aside 6 extra burst shots from your folders; keep the larger copy from your folders.',
        "Only the 3 groups here you haven't decided. Nothing else changes. 5 MB goes to Set Aside, never erased.",
        'Looks right — apply to all 3A',
        "That's the last group. Apply the rule or leave the rest as they are.",
      ],
    },
  ];
  it.each(cases)('$name', async ({ counts: c, rules, shows, hides = [] }) => {
    await show(c, fakeHost({ burst: [group(1), group(2)], screenshot: [group(5, 'screenshot')] }, rules));
    for (const s of shows) expect(text()).toContain(s);
    for (const s of hides) expect(text()).not.toContain(s);
  });

  it('asks for pages of 60 and the first page only once per pass', async () => {
    const host = fakeHost({ burst: Array.from({ length: 61 }, (_, i) => group(i + 1)), lookalike: [group(90, 'lookalike')] });
    await show(counts(['burst', 61], ['lookalike', 1]), host);
    expect(card(0).getAttribute('aria-label')).toBe('Group 1');
    act(() => buttons('1Look-alikes')[0].click());
    await settle();
    act(() => buttons('61Bursts')[0].click());
    await settle();
    expect(host.calls).toEqual(['page burst 0 60', 'page lookalike 0 60']);
    expect(text()).not.toContain("That's the last group");
  });
});

describe('deciding from the keyboard and the card', () => {
  const setup = async (groups: ReviewGroup[], cls = 'burst') => {
    const host = fakeHost({ [cls]: groups }, { [cls]: rule(cls, groups.length) });
    await show(counts([cls, groups.length]), host);
    return host;
  };

  it('Enter with "Keep all" focused keeps all and does not approve', async () => {
    const host = await setup([group(1), group(2)]);
    const keepAll = buttons('Keep all')[0];
    keepAll.focus();
    await key('Enter', {}, keepAll);
    act(() => keepAll.click()); // the browser's own activation of the focused button
    await settle();
    expect(host.calls.filter((c) => c.startsWith('save'))).toEqual(['save 1 11 [12,13]']);
    expect(card(0).querySelector('.gcard-foot')!.textContent).toContain('Keeping all of them');
    expect(card(0).querySelector('.gstatus')!.textContent).toBe('Your changes');
    expect(buttons('Keep all')).toHaveLength(1);
  });

  it('1 on a screenshot group saves its member, again sets it aside; it never becomes the keeper', async () => {
    const host = await setup([group(1, 'screenshot', 2)], 'screenshot');
    expect(card(0).textContent).toContain('Screenshot: set aside unless you save it');
    expect(buttons('Keep this one instead')).toHaveLength(0);
    await key('1');
    expect(tileStates(0)).toEqual(['saved', 'aside']);
    await key('1');
    expect(tileStates(0)).toEqual(['aside', 'aside']);
    expect(host.calls.filter((c) => c.startsWith('save'))).toEqual(['save 1 null [11]', 'save 1 null []']);
  });

  it('keys on a burst group', async () => {
    const host = await setup([group(1), group(2), group(3)]);
    const steps: Array<[string, KeyboardEventInit, string | null, string[]]> = [
      ['3', {}, 'save 1 13 []', ['aside', 'aside', 'keep']],
      ['s', {}, 'save 1 13 [11]', ['saved', 'aside', 'keep']],
      ['z', {}, 'save 1 13 []', ['aside', 'aside', 'keep']],
      ['z', { ctrlKey: true }, 'clear 1', ['keep', 'aside', 'aside']],
      ['j', { ctrlKey: true }, null, ['keep', 'aside', 'aside']],
      ['Enter', {}, 'save 1 11 []', ['keep', 'aside', 'aside']],
    ];
    for (const [k, mods, call, tiles] of steps) {
      const before = host.calls.length;
      await key(k, mods);
      expect(host.calls.slice(before), `after ${k}`).toEqual(call ? [call] : []);
      expect(tileStates(0), `after ${k}`).toEqual(tiles);
    }
    // Approving moved the focus on.
    expect(card(1).classList.contains('focused')).toBe(true);
  });

  it.each([
    { name: 'a text field', make: () => Object.assign(document.createElement('input'), { type: 'text' }), moves: false },
    { name: 'a search field', make: () => Object.assign(document.createElement('input'), { type: 'search' }), moves: false },
    { name: 'a text area', make: () => document.createElement('textarea'), moves: false },
    { name: 'an editable element', make: () => Object.assign(document.createElement('div'), { contentEditable: 'true' }), moves: false },
    { name: 'a check box', make: () => Object.assign(document.createElement('input'), { type: 'checkbox' }), moves: true },
    { name: 'a radio button', make: () => Object.assign(document.createElement('input'), { type: 'radio' }), moves: true },
  ])('keys pressed in $name move the feed: $moves', async ({ make, moves }) => {
    await setup([group(1), group(2)]);
    const el = make();
    root.append(el);
    el.focus();
    await key('j', {}, el);
    expect(card(1).classList.contains('focused')).toBe(moves);
  });

  it('stored decisions arriving reach no milestone; the next ones decided here do', async () => {
    const stored = (id: number) => group(id, 'burst', 2, { group_id: id, keeper_file_id: id * 10 + 1, saved_file_ids: [] });
    const groups = [...Array.from({ length: 24 }, (_, i) => stored(i + 1)), ...Array.from({ length: 2 }, (_, i) => group(i + 25))];
    await setup(groups);
    await settle();
    expect(sounds).not.toContain('levelup');
    expect(text()).not.toContain('groups done');
    // Group 25 is the first undecided one: deciding it makes 25.
    for (let i = 0; i < 24; i++) await key('j');
    await key('Enter');
    await settle();
    expect(sounds).toContain('levelup');
    expect(text()).toContain("25 groups done. You're flying!");
  });

  it('approving the last loaded group leaves the focus there', async () => {
    await setup([group(1), group(2)]);
    await key('j');
    await key('Enter');
    await settle();
    expect(card(1).classList.contains('focused')).toBe(true);
  });

  it('J does nothing while the comparison view is open; K there makes the shown copy the keeper', async () => {
    await setup([group(1), group(2)]);
    await key(' ');
    expect(root.querySelector('[role="dialog"]')).not.toBeNull();
    await key('j');
    expect(card(0).classList.contains('focused')).toBe(true);
    const labels = () => [...root.querySelectorAll('.cmp-label')].map((l) => l.textContent);
    expect(labels()).toEqual(['Keep', 'Set aside']);
    await key('k');
    expect(labels()).toEqual(['Keep', 'Set aside']);
    expect(root.querySelector('.cmp-path')!.textContent).toBe('/photos/12.jpg');
    expect([...root.querySelectorAll('.cmp-path')][1].textContent).toBe('/photos/11.jpg');
    await key('Escape');
    expect(root.querySelector('.cmp')).toBeNull();
    expect(tileStates(0)).toEqual(['aside', 'keep', 'aside']);
  });

  it('the drawer third entry undoes three steps and plays putback once', async () => {
    const host = await setup([group(1), group(2)]);
    await key('3');
    await key('2');
    await key('s');
    await key('j');
    await key('Enter');
    act(() => buttons('Undo4')[0].click());
    await settle();
    const entries = [...root.querySelectorAll('.undo-drawer li b')].map((b) => b.textContent);
    // A saved copy under another keeper still reads as the keeper change.
    expect(entries).toEqual(['Looks right', 'Picked another keeper', 'Picked another keeper', 'Picked another keeper']);
    sounds.length = 0;
    host.calls.length = 0;
    act(() => buttons('Undo to here')[1].click());
    await act(() => new Promise<void>((r) => setTimeout(r, 60)));
    expect(host.calls).toEqual(['clear 2', 'save 1 12 []', 'save 1 13 []']);
    expect(sounds.filter((s) => s === 'putback')).toHaveLength(1);
    expect(tileStates(0)).toEqual(['aside', 'aside', 'keep']);
    expect(root.querySelectorAll('.undo-drawer li')).toHaveLength(1);
  });

  it('undo with nothing to undo plays putback and sends nothing', async () => {
    const host = await setup([group(1)]);
    host.calls.length = 0;
    await key('z');
    expect(host.calls).toEqual([]);
    expect(sounds).toContain('putback');
  });
});

describe('failed saves', () => {
  it('a refused save shows the error and puts the group back to its stored decision', async () => {
    const host = fakeHost({ burst: [group(1, 'burst', 3, { group_id: 1, keeper_file_id: 11, saved_file_ids: [12] }), group(2)] }, { burst: rule('burst', 1) });
    host.refuse.set('1', 'apply_started: decisions cannot change once the library is being built');
    await show(counts(['burst', 2]), host);
    expect(tileStates(0)).toEqual(['keep', 'saved', 'aside']);
    await key('3');
    expect(tileStates(0)).toEqual(['keep', 'saved', 'aside']);
    expect(root.querySelector('.err-note')!.textContent).toContain('Something went wrong');
    expect(root.querySelector('.err-detail')!.textContent).toBe(
      'apply_started: decisions cannot change once the library is being built',
    );
    expect(sounds).toContain('error');
    expect(buttons('Undo')).toHaveLength(1); // no undo entry left behind
  });

  it('a failure after a change to another group still rolls its own group back', async () => {
    const host = fakeHost({ burst: [group(1), group(2)] }, { burst: rule('burst', 2) });
    let release: (() => void) | null = null;
    const save = host.commands.saveDecision;
    host.commands.saveDecision = (d) =>
      d.group_id === 1 ? new Promise((_, bad) => (release = () => bad(new Error('no group 1')))) : save(d);
    await show(counts(['burst', 2]), host);
    await key('2');
    await key('j');
    await key('2');
    expect(tileStates(0)).toEqual(['aside', 'keep', 'aside']);
    act(() => release!());
    await settle();
    expect(tileStates(0)).toEqual(['keep', 'aside', 'aside']);
    expect(card(0).classList.contains('undecided')).toBe(true);
    expect(tileStates(1)).toEqual(['aside', 'keep', 'aside']);
  });
});
