import { describe, expect, it } from 'vitest';
import type { AnalysisCounts, GateStatus, SourceGate } from '../../bridge/types';
import { completenessLine, footLine, receiptChips, safeEntry, shownCheck, sourcePasses, verifyLine } from './rules';
import { bagBytes, gonePrints, layoutPrints, tidyRandom, tidySeed, tidySteps, visitOrder, type TidyPrint } from './tidy';

describe('the check result the page shows', () => {
  const stored = { files: 900, ok: 899, problems: 1, at: 1_700_000_000 };
  it.each([
    ['nothing checked yet', null, null, null],
    ['the receipt check with problems', null, stored, { files: 900, problems: 1, passes: false }],
    ['a clean receipt check', null, { ...stored, ok: 900, problems: 0 }, { files: 900, problems: 0, passes: true }],
    ['a check made here wins over the receipt', { files: 901, ok: 901, problems: 0 }, stored, { files: 901, problems: 0, passes: true }],
    ['a check of nothing passes on problems alone', { files: 0, ok: 0, problems: 0 }, null, { files: 0, problems: 0, passes: true }],
  ])('%s', (_name, made, last, want) => {
    expect(shownCheck(made, { last_check: last })).toEqual(want);
  });

  it.each([
    ['none', null, 'none', 'Reads every file in the new library back and checks it against your sources.'],
    ['passes', { files: 12_841, problems: 0, passes: true }, 'ok', 'All 12,841 files read back and match. Nothing lost.'],
    ['problems', { files: 12_841, problems: 3, passes: false }, 'bad', '3 problems in 12,841 files. Keep your sources until this is fixed.'],
  ])('line: %s', (_name, check, kind, text) => {
    expect(verifyLine(check)).toEqual({ kind, text });
  });
});

describe('receipt lines', () => {
  it.each([
    ['nothing lost', 12_841, 0, true, 'All 12,841 files accounted for \u00b7 0 lost'],
    ['one lost turns to a warning', 12_840, 1, false, 'All 12,840 files accounted for \u00b7 1 lost'],
  ])('completeness: %s', (_name, accounted, lost, ok, text) => {
    expect(completenessLine({ accounted, lost })).toEqual({ ok, text });
  });

  it('the foot gives library and Set Aside sizes', () => {
    expect(footLine({ bytes_library: 182e9, bytes_recovery: 14.2e9 })).toBe('Library 182.0 GB \u00b7 Set Aside 14.2 GB');
  });

  const counts = (classes: Array<[string, number]>): AnalysisCounts => ({
    classes: classes.map(([c, files]) => ({ class: c, auto: false, groups: files ? 1 : 0, files, bytes: 0 })),
    summary: null,
  });
  it.each([
    ['no counts', null, []],
    ['exact copies give no chip', counts([['duplicate', 40], ['same_photo', 3]]), []],
    ['singular and plural', counts([['burst', 1], ['screenshot', 2]]), ['1 burst shot', '2 screenshots']],
    ['re-saved and smaller copies share one chip', counts([['resaved', 1], ['smaller_copy', 1]]), ['2 re-saved or smaller copies']],
    ['one re-saved copy', counts([['smaller_copy', 1]]), ['1 re-saved or smaller copy']],
    ['classes without files give none', counts([['lookalike', 0], ['lookalike', 0]]), []],
    ['grouped figures', counts([['lookalike', 1_204]]), ['1,204 look-alikes']],
  ])('chips: %s', (_name, c, want) => {
    expect(receiptChips(c)).toEqual(want);
  });
});

describe('the safe-to-erase entry', () => {
  const item = (id: string, pass: boolean) => ({ id, pass, reason: '', at: null });
  const source = (safe: boolean, passes: [boolean, boolean, boolean] = [safe, safe, safe]): SourceGate => ({
    source_id: 1,
    source_path: '/a',
    source_kind: 'folder',
    safe,
    items: [item('ledger_complete', passes[0]), item('library_verified', passes[1]), item('second_copy', passes[2])],
    explanation: '',
  });
  it.each([
    ['safe with all three passed', source(true), true],
    ['not safe', source(false), false],
    ['safe but a check failed', source(true, [true, false, true]), false],
    ['safe but a check is missing', { ...source(true), items: source(true).items.slice(0, 2) }, false],
    ['not a checklist at all', { safe: true }, false],
  ])('source: %s', (_name, s, want) => {
    expect(sourcePasses(s)).toBe(want);
  });

  const gate = (safe: boolean, sources: unknown[]): GateStatus => ({ safe, sources, explanation: '' });
  it.each([
    ['unknown gate', null, false, 'Safe to erase your sources?', 'Three checks per source: accounted for, read back, second copy.'],
    ['no sources', gate(false, []), false, 'Safe to erase your sources?', 'Three checks per source: accounted for, read back, second copy.'],
    ['one source not passing', gate(false, [source(false)]), false, 'Safe to erase your sources?', '0 of 1 source passes all three checks.'],
    ['some passing', gate(false, [source(true), source(false), source(true)]), false, 'Safe to erase your sources?', '2 of 3 sources pass all three checks.'],
    ['all safe', gate(true, [source(true), source(true)]), true, 'Your sources are safe to erase', '2 of 2 sources pass all three checks.'],
  ])('%s', (_name, g, safe, heading, line) => {
    expect(safeEntry(g)).toEqual({ safe, heading, line });
  });
});

describe('the tidy-up layout', () => {
  it.each([
    // The first draws of the minimal standard generator from state 1 and 2.
    ['seed 0 starts at 1', 0, [16_807 / 2_147_483_647, 282_475_249 / 2_147_483_647]],
    ['seed 1 starts at 2', 1, [33_614 / 2_147_483_647, 564_950_498 / 2_147_483_647]],
    ['the seed wraps at 2,147,483,646', 2_147_483_646, [16_807 / 2_147_483_647, 282_475_249 / 2_147_483_647]],
  ])('%s', (_name, seed, want) => {
    const draw = tidyRandom(seed);
    expect([draw(), draw()]).toEqual(want);
  });

  it.each([
    ['zero bytes', 0, 0],
    ['half a megabyte rounds up', 500_000, 1],
    ['under half rounds down', 1_499_999, 1],
    ['gigabytes', 4_200_000_000, 4_200],
  ])('seed of %s', (_name, bytes, seed) => {
    expect(tidySeed(bytes)).toBe(seed);
  });

  it('places each print from three draws in order, kinds cycling', () => {
    const draw = tidyRandom(0);
    const prints = layoutPrints(0);
    expect(prints).toHaveLength(9);
    prints.forEach((p, i) => {
      const [a, d, r] = [draw(), draw(), draw()];
      expect(p.across).toBeCloseTo(8 + ((i * 97) % 84) + a * 6, 10);
      expect(p.down).toBeCloseTo(18 + d * 52, 10);
      expect(p.turn).toBeCloseTo(r * 60 - 30, 10);
      expect(p.kind).toBe(['portrait', 'sunset', 'film', 'album'][i % 4]);
      expect(p.delay).toBeCloseTo((i % 5) * 0.3, 10);
    });
  });

  it('visits left to right, ties in their order', () => {
    const at = (index: number, across: number): TidyPrint => ({ index, across, down: 20, kind: 'film', turn: 0, delay: 0 });
    expect(visitOrder([at(0, 50), at(1, 10), at(2, 50), at(3, 30)]).map((p) => p.index)).toEqual([1, 3, 0, 2]);
  });
});

describe('the tidy-up round', () => {
  const prints = layoutPrints(4_200_000_000);
  const steps = tidySteps(prints);
  const order = visitOrder(prints);

  it('walks to each print, collects it 420 ms later and moves on after 90 ms', () => {
    const moves = steps.filter((s) => s.kind === 'move');
    const collects = steps.filter((s) => s.kind === 'collect');
    expect(moves.map((m) => m.at)).toEqual([250, 760, 1270, 1780, 2290, 2920, 3430, 3940, 4450]);
    expect(collects.map((c) => c.at)).toEqual([670, 1180, 1690, 2200, 2710, 3340, 3850, 4360, 4870]);
    expect(collects.map((c) => (c.kind === 'collect' ? c.collected : 0))).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    moves.forEach((m, k) => {
      if (m.kind !== 'move') return;
      expect(m.to).toEqual({ x: order[k].across, y: order[k].down + 8 });
      const before = k === 0 ? 50 : order[k - 1].across;
      expect(m.face).toBe(order[k].across >= before ? 'right' : 'left');
    });
  });

  it('speaks on every third print from the second, and trips on the fifth', () => {
    const said = steps.flatMap((s) => (s.kind === 'collect' && s.say ? [[s.collected, s.say]] : []));
    expect(said).toEqual([
      [2, '*sniff* \u2026smells like 2014'],
      [5, 'Ooh, the same sunset again!'],
      [8, 'Mine! \u2026I mean, yours.'],
    ]);
    expect(steps.filter((s) => s.kind === 'trip' || s.kind === 'stand').map((s) => [s.kind, s.at])).toEqual([
      ['trip', 2830],
      ['stand', 3480],
    ]);
  });

  it('brings the bag 150 ms after the last print and is done 1.1 s later', () => {
    const tail = steps.filter((s) => s.kind === 'bring' || s.kind === 'done');
    expect(tail).toEqual([
      { at: 5110, kind: 'bring', to: { x: 50, y: 74 } },
      { at: 6210, kind: 'done' },
    ]);
    expect(steps.map((s) => s.at)).toEqual([...steps.map((s) => s.at)].sort((a, b) => a - b));
  });

  it.each([
    ['empty before the first', 0, false, 0, 0],
    ['a third after three', 3, false, 3_000_000, 3],
    ['everything once done', 4, true, 9_000_000, 9],
  ])('bag and gone prints: %s', (_name, collected, done, bytes, gone) => {
    expect(bagBytes(9_000_000, collected, done)).toBe(bytes);
    const set = gonePrints(prints, collected, done);
    expect(set.size).toBe(gone);
    expect([...set]).toEqual(order.slice(0, gone).map((p) => p.index));
  });
});
