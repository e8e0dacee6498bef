import { describe, expect, it } from 'vitest';
import type { Decision, ReviewGroup, ReviewMember } from '../../bridge/types';
import {
  applyOpen,
  changesIn,
  type Change,
  DecisionChains,
  decidedCount,
  EMPTY_STATE,
  keepAll,
  keepInstead,
  looksRight,
  milestoneBetween,
  NO_STREAK,
  pileTotals,
  reduce,
  type ReviewState,
  sameDecision,
  streakStep,
  summarize,
  toggleSave,
  undoLabel,
} from './model';

function member(file_id: number, size: number, is_keeper = false): ReviewMember {
  return {
    file_id, size, is_keeper, asset_kind: 'single', path: `/p/${file_id}.jpg`, source_kind: 'folder', source_label: '',
    width: null, height: null, date: null, date_source: null, flags: [], keeper_reason: null, camera: null, has_gps: false,
  };
}
/** Group `id` of `cls` with members 10·id+1… sized 100, 200, …; the first is the keeper unless `noKeeper`. */
function group(id: number, cls = 'burst', count = 3, decision: Decision | null = null, noKeeper = false): ReviewGroup {
  const members = Array.from({ length: count }, (_, i) => member(id * 10 + i + 1, (i + 1) * 100, !noKeeper && i === 0));
  return {
    id, class: cls, keeper_file_id: noKeeper ? null : id * 10 + 1, keeper_reason: null, members, risk_reasons: [], decision,
  };
}
const dec = (group_id: number, keeper: number | null, saved: number[] = []): Decision => ({
  group_id, keeper_file_id: keeper, saved_file_ids: saved,
});
const run = (changes: Change[], from: ReviewState = EMPTY_STATE) => changes.reduce(reduce, from);
const loaded = (...groups: ReviewGroup[]): Change => ({ type: 'loaded', groups });
const decide = (groupId: number, decision: Decision | null): Change => ({ type: 'decide', groupId, decision });

describe('forming a decision from the current one', () => {
  const g = summarize(group(1));
  const shot = summarize(group(2, 'screenshot', 2, null, true));
  const cases: Array<[string, Decision, Decision]> = [
    ['looks right is the default', looksRight(g), dec(1, 11)],
    ['keep another drops it from the saved', keepInstead(g, dec(1, 11, [12, 13]), 12), dec(1, 12, [13])],
    ['save adds at the end', toggleSave(g, dec(1, 11, [13]), 12), dec(1, 11, [13, 12])],
    ['save a saved one sets it aside again', toggleSave(g, dec(1, 11, [12, 13]), 12), dec(1, 11, [13])],
    ['save the keeper changes nothing', toggleSave(g, dec(1, 12, []), 12), dec(1, 12, [])],
    ['save on an undecided group starts from the default', toggleSave(g, null, 13), dec(1, 11, [13])],
    ['keep all saves every other member in member order', keepAll(g, dec(1, 13, [])), dec(1, 13, [11, 12])],
    ['keep all without keeper saves every member', keepAll(shot, null), dec(2, null, [21, 22])],
    ['save in a screenshot group keeps no keeper', toggleSave(shot, null, 22), dec(2, null, [22])],
  ];
  it.each(cases)('%s', (_, got, want) => expect(got).toEqual(want));
});

describe('the review state changes', () => {
  const g1 = group(1);
  const cases: Array<{ name: string; changes: Change[]; check(s: ReviewState): void }> = [
    {
      name: 'looks right twice adds one undo entry',
      changes: [loaded(g1), decide(1, dec(1, 11)), decide(1, dec(1, 11))],
      check: (s) => expect(s.undo).toHaveLength(1),
    },
    {
      name: 'saving a member twice is two entries and no change',
      changes: [loaded(g1), decide(1, dec(1, 11, [12])), decide(1, dec(1, 11))],
      check: (s) => {
        expect(s.undo).toHaveLength(2);
        expect(changesIn(s, 'burst')).toBe(0);
      },
    },
    {
      name: 'saved ids compare as sets',
      changes: [loaded(g1), decide(1, dec(1, 11, [12, 13])), decide(1, dec(1, 11, [13, 12]))],
      check: (s) => expect(s.undo).toHaveLength(1),
    },
    {
      name: 'a later page never overwrites a decision of this visit, not even none',
      changes: [loaded(g1), decide(1, dec(1, 12)), { type: 'undo' }, loaded(group(1, 'burst', 3, dec(1, 13)))],
      check: (s) => expect(s.decisions.get(1)).toBeNull(),
    },
    {
      name: 'the default decision keeps the confirmation',
      changes: [loaded(g1, group(2)), decide(2, dec(2, 22)), { type: 'confirm', cls: 'burst', on: true }, decide(1, dec(1, 11))],
      check: (s) => expect(s.confirmed.burst).toBe(true),
    },
    {
      name: 'a change clears the confirmation',
      changes: [loaded(g1, group(2)), decide(2, dec(2, 22)), { type: 'confirm', cls: 'burst', on: true }, decide(1, dec(1, 11, [12]))],
      check: (s) => {
        expect(s.confirmed.burst).toBe(false);
        expect(applyOpen(s, 'burst')).toBe(false);
      },
    },
    {
      name: 'only the last 50 of 51 changes can be undone',
      changes: [
        loaded(g1),
        ...Array.from({ length: 51 }, (_, i) => decide(1, dec(1, 11, i % 2 ? [] : [12]))),
        ...Array.from({ length: 60 }, (): Change => ({ type: 'undo' })),
      ],
      check: (s) => {
        expect(s.undo).toHaveLength(0);
        expect(s.decisions.get(1)).toEqual(dec(1, 11, [12])); // the first change stays
      },
    },
    {
      name: 'a stored decision that saves a member is a change and counts in the pile',
      changes: [loaded(group(1, 'burst', 3, dec(1, 11, [12])))],
      check: (s) => {
        expect(changesIn(s, 'burst')).toBe(1);
        expect(applyOpen(s, 'burst')).toBe(false);
        expect(pileTotals(s)).toEqual({ files: 1, bytes: 300 });
      },
    },
    {
      name: 'apply to all fills the loaded groups but the pile counts the rule once',
      changes: [
        loaded(g1, group(2), group(3, 'lookalike')),
        decide(2, dec(2, 22, [23])),
        { type: 'appliedAll', cls: 'burst', groups: 40, extras: 80, bytes: 9000 },
      ],
      check: (s) => {
        expect(s.decisions.get(1)).toEqual(dec(1, 11));
        expect(s.decisions.get(3)).toBeNull();
        expect([...s.filled]).toEqual([1]);
        // group 2's own decision sets 21 aside (100 bytes), then the rule's totals.
        expect(pileTotals(s)).toEqual({ files: 81, bytes: 9100 });
      },
    },
    {
      name: 'a decision on a filled group counts its members again',
      changes: [loaded(g1), { type: 'appliedAll', cls: 'burst', groups: 1, extras: 2, bytes: 500 }, decide(1, dec(1, 12))],
      check: (s) => expect(pileTotals(s)).toEqual({ files: 4, bytes: 900 }),
    },
    {
      name: 'undecided groups add nothing to the pile',
      changes: [loaded(g1, group(2))],
      check: (s) => {
        expect(pileTotals(s)).toEqual({ files: 0, bytes: 0 });
        expect(decidedCount(s)).toBe(0);
      },
    },
    {
      name: 'restore drops the newest entry of the failed change and sets the stored decision',
      changes: [loaded(g1, group(2)), decide(1, dec(1, 12)), decide(2, dec(2, 21)), { type: 'restore', groupId: 1, decision: null, failed: dec(1, 12) }],
      check: (s) => {
        expect(s.decisions.get(1)).toBeNull();
        expect(s.undo.map((e) => e.groupId)).toEqual([2]);
      },
    },
    {
      name: 'restore keeps an entry that made another decision',
      changes: [loaded(g1), decide(1, dec(1, 12)), { type: 'undo' }, { type: 'restore', groupId: 1, decision: dec(1, 12) }],
      check: (s) => {
        expect(s.decisions.get(1)).toEqual(dec(1, 12));
        expect(s.undo).toHaveLength(0);
      },
    },
  ];
  it.each(cases)('$name', ({ changes, check }) => check(run(changes)));

  it('undo on an empty list returns the same state', () => {
    const s = run([loaded(g1)]);
    expect(reduce(s, { type: 'undo' })).toBe(s);
  });

  it('sameDecision never matches a decision with none', () => {
    expect(sameDecision(null, dec(1, 11))).toBe(false);
    expect(sameDecision(undefined, null)).toBe(true);
  });
});

describe('undo labels', () => {
  const g = summarize(group(1));
  const cases: Array<[string, Decision | null, Decision | null, string]> = [
    ['back to none', dec(1, 11), null, 'Back to undecided'],
    ['every other member saved', null, dec(1, 12, [11, 13]), 'Kept all'],
    ['a new keeper against the previous', dec(1, 11), dec(1, 12), 'Picked another keeper'],
    ['a new keeper against the default', null, dec(1, 13), 'Picked another keeper'],
    ['one more saved', dec(1, 11), dec(1, 11, [12]), 'Saved a copy'],
    ['one fewer saved', dec(1, 11, [12]), dec(1, 11), 'Set a copy aside again'],
    ['the default', null, dec(1, 11), 'Looks right'],
  ];
  it.each(cases)('%s', (_, prev, next, want) => expect(undoLabel({ groupId: 1, prev, next }, g)).toBe(want));

  it('an unknown group falls back on the saved counts', () => {
    expect(undoLabel({ groupId: 9, prev: null, next: dec(9, 91, [92, 93]) }, undefined)).toBe('Saved a copy');
  });
});

describe('milestones', () => {
  const cases: Array<[number, number, number | null]> = [
    [9, 10, 10],
    [10, 11, null],
    [0, 9, null],
    [8, 60, 50],
    [24, 25, 25],
    [999, 1000, 1000],
    [1000, 5000, null],
    [30, 20, null],
  ];
  it.each(cases)('%i → %i', (p, q, want) => expect(milestoneBetween(p, q)).toBe(want));
});

describe('approval streak', () => {
  /** Approvals at these times; the counts at which the streak hit. */
  const hits = (times: number[]) => {
    let s = NO_STREAK;
    const out: number[] = [];
    for (const t of times) {
      const step = streakStep(s, t);
      s = step.streak;
      if (step.hit) out.push(s.n);
    }
    return out;
  };
  const every = (n: number, gap: number) => Array.from({ length: n }, (_, i) => 1000 + i * gap);
  const cases: Array<[string, number[], number[]]> = [
    ['five quick approvals', every(5, 1000), [5]],
    ['a gap of exactly 12 s still counts', every(5, 12_000), [5]],
    ['a longer gap starts over', [...every(4, 1000), 30_000, 31_000], []],
    ['100 in a row', every(100, 100), [5, 10, 25, 50, 100]],
    ['the first approval at time 0 starts a streak', [0, 1, 2, 3, 4], [5]],
  ];
  it.each(cases)('%s', (_, times, want) => expect(hits(times)).toEqual(want));
});

describe('one request chain per group', () => {
  /** A host whose answers the test releases one by one. */
  function host() {
    const calls: Array<{ what: string; done(fail?: string): void }> = [];
    const call = (what: string) =>
      new Promise<unknown>((ok, bad) => calls.push({ what, done: (fail) => (fail ? bad(new Error(fail)) : ok(null)) }));
    return {
      calls,
      api: { save: (d: Decision) => call(`save ${d.group_id}:${d.keeper_file_id}`), clear: (id: number) => call(`clear ${id}`) },
    };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('sends a group second request only after the first has answered, other groups at once', async () => {
    const h = host();
    const chains = new DecisionChains(h.api);
    void chains.send(1, dec(1, 11));
    void chains.send(1, null);
    void chains.send(2, dec(2, 21));
    await tick();
    expect(h.calls.map((c) => c.what)).toEqual(['save 1:11', 'save 2:21']);
    h.calls[0].done();
    await tick();
    expect(h.calls.map((c) => c.what)).toEqual(['save 1:11', 'save 2:21', 'clear 1']);
  });

  const cases: Array<{ name: string; loaded: Decision | null; steps: Array<Decision | null>; fail: number[]; want: Array<string> }> = [
    {
      name: 'a lone failure goes back to the stored decision',
      loaded: dec(1, 12), steps: [dec(1, 13)], fail: [0], want: ['fail → 1:12'],
    },
    {
      name: 'a failure with a later change waiting restores nothing',
      loaded: null, steps: [dec(1, 12), dec(1, 13)], fail: [0], want: ['fail → wait', 'ok'],
    },
    {
      name: 'the last failure goes back to what the earlier success stored',
      loaded: null, steps: [dec(1, 12), dec(1, 13)], fail: [1], want: ['ok', 'fail → 1:12'],
    },
    {
      name: 'two failures go back to the page decision',
      loaded: null, steps: [dec(1, 12), null], fail: [0, 1], want: ['fail → wait', 'fail → none'],
    },
  ];
  it.each(cases)('$name', async ({ loaded: first, steps, fail, want }) => {
    const h = host();
    const chains = new DecisionChains(h.api);
    chains.noteLoaded(1, first);
    const outs = steps.map((d) => chains.send(1, d));
    for (let i = 0; i < steps.length; i++) {
      await tick();
      h.calls[i].done(fail.includes(i) ? 'no group 1' : undefined);
    }
    const got = (await Promise.all(outs)).map((o) =>
      o.ok ? 'ok' : `fail → ${o.restore ? (o.restore.decision ? `1:${o.restore.decision.keeper_file_id}` : 'none') : 'wait'}`,
    );
    expect(got).toEqual(want);
  });
});
