import { describe, expect, it } from 'vitest';
import type { ClassRule, ReviewGroup, ReviewMember } from '../../bridge/types';
import { dateText, keeperSentence, memberChips, riskLabel } from './chips';
import { ruleSentence, undecidedSentence } from './rule';

function member(over: Partial<ReviewMember> = {}): ReviewMember {
  return {
    file_id: 2, asset_kind: 'single', path: '/photos/a.jpg', source_kind: 'folder', source_label: 'Pictures', size: 50_000,
    width: 4000, height: 3000, date: '2021:07:04 09:05:00', date_source: 'exif', flags: [], is_keeper: false,
    keeper_reason: null, camera: 'Pixel 7', has_gps: true, ...over,
  };
}
const keeper = (over: Partial<ReviewMember> = {}) => member({ file_id: 1, is_keeper: true, ...over });
const marked = (m: ReviewMember, k: ReviewMember | null) =>
  memberChips(m, k).filter((c) => c.diff).map((c) => c.key);

describe('chips marked as differing from the keeper', () => {
  const cases: Array<[string, ReviewMember, ReviewMember | null, string[]]> = [
    ['all the same', member(), keeper(), []],
    ['no date against a dated keeper', member({ date: null }), keeper(), ['date']],
    ['a date against an undated keeper', member(), keeper({ date: null }), ['date']],
    ['both undated', member({ date: null }), keeper({ date: null }), []],
    ['exactly one minute apart', member({ date: '2021:07:04 09:06:00' }), keeper(), []],
    ['two minutes apart', member({ date: '2021:07:04 09:07:00' }), keeper(), ['date']],
    ['a day only against midnight', member({ date: '2021-07-04' }), keeper({ date: '2021-07-04 00:01:00' }), []],
    ['unreadable text counts as no date', member({ date: 'yesterday' }), keeper(), ['date']],
    ['2,000 bytes over a 50,000-byte keeper', member({ size: 52_000 }), keeper(), []],
    ['2,049 bytes over a 50,000-byte keeper', member({ size: 52_049 }), keeper(), ['size']],
    ['3,000 bytes over a 100,000-byte keeper', member({ size: 103_000 }), keeper({ size: 100_000 }), ['size']],
    ['2 % of a large keeper is the threshold', member({ size: 1_019_000 }), keeper({ size: 1_000_000 }), []],
    ['just over 2 % of a large keeper', member({ size: 1_020_001 }), keeper({ size: 1_000_000 }), ['size']],
    ['another resolution', member({ width: 2000, height: 1500 }), keeper(), ['res']],
    ['a resolution against a keeper without one', member(), keeper({ width: null }), ['res']],
    ['no GPS against GPS', member({ has_gps: false }), keeper(), ['gps']],
    ['another camera', member({ camera: 'iPhone 12' }), keeper(), ['camera']],
    ['a camera against a keeper without one', member(), keeper({ camera: null }), []],
    ['the keeper itself is never marked', member({ file_id: 1, date: null, size: 1 }), keeper(), []],
    ['no keeper: nothing compared', member({ date: null }), null, []],
  ];
  it.each(cases)('%s', (_, m, k, want) => expect(marked(m, k)).toEqual(want));
});

describe('chip rows', () => {
  const labels = (m: ReviewMember) => memberChips(m, null).map((c) => c.label);
  const cases: Array<[string, ReviewMember, string[]]> = [
    ['a plain photo', member(), ['4 Jul 2021, 09:05', '4000×3000', '50 KB', 'GPS', 'Pixel 7', 'Pictures']],
    [
      'flags in their order, unknown flags skipped',
      member({ asset_kind: 'live_photo', flags: ['edited', 'trailing', 'gps', 'truncated'], camera: null, width: 0 }),
      ['Live', 'Cut off', 'Extra data', 'Edited', '4 Jul 2021, 09:05', '50 KB', 'GPS', 'Pictures'],
    ],
    ['no label shows the source kind', member({ source_label: '', has_gps: false, date: null }), ['No date', '4000×3000', '50 KB', 'No GPS', 'Pixel 7', 'folder']],
  ];
  it.each(cases)('%s', (_, m, want) => expect(labels(m)).toEqual(want));
});

describe('date text', () => {
  const cases: Array<[string | null, string]> = [
    ['2021:07:04 09:05:00', '4 Jul 2021, 09:05'],
    ['2021-07-04', '4 Jul 2021'],
    ['2021-07-04T23:59:10', '4 Jul 2021, 23:59'],
    ['2021-13-04 10:00:00', '4 13 2021, 10:00'],
    ['2021-00-04', '4 00 2021'],
    ['July 2021', 'July 2021'],
    [null, 'No date'],
    ['', 'No date'],
  ];
  it.each(cases)('%s', (date, want) => expect(dateText(date)).toBe(want));
});

describe('words of a group', () => {
  const g = (over: Partial<ReviewGroup> = {}): ReviewGroup => ({
    id: 1, class: 'burst', keeper_file_id: 1, keeper_reason: 'Kept: larger, has GPS', risk_reasons: [], decision: null,
    members: [keeper({ keeper_reason: 'Kept: from the member' }), member()], ...over,
  });
  const cases: Array<[string, string, string]> = [
    ['the group reason', keeperSentence(g(), 1, []), 'Kept: larger, has GPS'],
    ['the keeper member reason when the group has none', keeperSentence(g({ keeper_reason: null }), 1, []), 'Kept: from the member'],
    ['neither reason', keeperSentence(g({ keeper_reason: null, members: [keeper(), member()] }), 1, []), 'Kept: the best copy'],
    ['another pick', keeperSentence(g(), 2, []), 'Your pick'],
    ['screenshot, nothing saved', keeperSentence(g({ keeper_file_id: null }), null, []), 'Screenshot: set aside unless you save it'],
    ['screenshot, one saved', keeperSentence(g({ keeper_file_id: null }), null, [2]), 'Saved: stays in your library'],
    ['a risk word', riskLabel('large_diff'), 'Bigger difference'],
    ['an unknown risk word', riskLabel('odd_thing'), 'odd_thing'],
  ];
  it.each(cases)('%s', (_, got, want) => expect(got).toBe(want));
});

describe('class rule sentences', () => {
  const rule = (over: Partial<ClassRule>): ClassRule => ({
    class: 'burst', undecided_groups: 3, extras: 5, extras_bytes: 1000, extras_by_source: {}, keepers_by_source: {},
    keeper_reasons: {}, ...over,
  });
  const cases: Array<[string, ClassRule, string]> = [
    ['nothing known', rule({}), 'Set aside 5 extra burst shots; keep the best copy.'],
    [
      'one source each side, original kept',
      rule({ extras: 1, extras_by_source: { takeout_zip: 1 }, keepers_by_source: { folder: 1 }, keeper_reasons: { 'Kept: Original file': 1 } }),
      'Set aside 1 extra burst shot from Takeout; keep the original from your folders.',
    ],
    [
      'Takeout kinds add up into one word',
      rule({ class: 'resaved', extras_by_source: { takeout_zip: 2, takeout_folder: 3 }, keepers_by_source: { disk: 1, icloud: 2 } }),
      'Set aside 5 re-saved copies from Takeout; keep the best copy.',
    ],
    [
      'several sources, every reason larger',
      rule({ class: 'smaller_copy', extras_by_source: { disk: 1, amazon: 4, zoo: 0 }, keeper_reasons: { 'Kept: larger': 2, 'Kept: larger, GPS': 1 } }),
      'Set aside 5 smaller copies from 2 sources; keep the larger copy.',
    ],
    ['mixed reasons', rule({ keeper_reasons: { 'Kept: larger': 1, 'Kept: decodes cleanly': 1 } }), 'Set aside 5 extra burst shots; keep the best copy.'],
    ['undamaged', rule({ keeper_reasons: { 'Decodes cleanly': 1, 'Other': 0 } }), 'Set aside 5 extra burst shots; keep the undamaged copy.'],
    ['screenshots', rule({ class: 'screenshot', extras: 1, extras_by_source: { folder: 1 } }), 'Set aside 1 screenshot from your folders. Tap one to save it.'],
  ];
  it.each(cases)('%s', (_, r, want) => expect(ruleSentence(r)).toBe(want));

  it.each([
    [1, "Only the 1 group here you haven't decided. Nothing else changes."],
    [2, "Only the 2 groups here you haven't decided. Nothing else changes."],
  ])('%i undecided', (n, want) => expect(undecidedSentence(n)).toBe(want));
});
