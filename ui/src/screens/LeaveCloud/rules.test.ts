import { describe, expect, it } from 'vitest';
import { SOURCES } from '../../../tests/fixtures/scan';
import {
  exportSources,
  mayLeaveForward,
  nextStep,
  openingState,
  parseLeave,
  settledStep,
  stepEnabled,
  type LeaveStep,
  type StepContext,
} from './rules';

describe('reading the stored flow', () => {
  it.each([
    ['missing', null, null],
    ['empty', '', null],
    ['not JSON', '{service:', null],
    ['JSON but not an object', '[1,2]', null],
    ['another service', '{"service":"icloud","step":2}', null],
    ['no service', '{"step":2}', null],
    ['a valid state', '{"service":"google_photos","step":3,"plans":{"google_one":"google_one_2tb"}}', { service: 'google_photos', step: 3, plans: { google_one: 'google_one_2tb' } }],
    ['step 7 becomes 1', '{"service":"amazon_photos","step":7}', { service: 'amazon_photos', step: 1, plans: {} }],
    ['step 0 becomes 1', '{"service":"amazon_photos","step":0}', { service: 'amazon_photos', step: 1, plans: {} }],
    ['a text step becomes 1', '{"service":"amazon_photos","step":"3"}', { service: 'amazon_photos', step: 1, plans: {} }],
    ['a fractional step becomes 1', '{"service":"amazon_photos","step":2.5}', { service: 'amazon_photos', step: 1, plans: {} }],
    [
      'only text plans under the two groups count',
      '{"service":"google_photos","step":2,"plans":{"google_one":5,"amazon_photos":"amazon_photos_1tb","icloud":"x"}}',
      { service: 'google_photos', step: 2, plans: { amazon_photos: 'amazon_photos_1tb' } },
    ],
    ['plans that are a list', '{"service":"google_photos","step":2,"plans":["google_one_2tb"]}', { service: 'google_photos', step: 2, plans: {} }],
  ])('%s', (_name, raw, want) => expect(parseLeave(raw)).toEqual(want));
});

const ctx = (exportSources: number, buildDone: boolean): StepContext => ({ exportSources, buildDone });

describe('steps', () => {
  it.each([
    ['step 1 always', 1, ctx(0, false), true, 2],
    ['step 2 without an export', 2, ctx(0, false), false, 2],
    ['step 2 with an export', 2, ctx(1, false), true, 3],
    ['step 3 before the build', 3, ctx(1, false), false, 3],
    ['step 3 once built', 3, ctx(1, true), true, 4],
    ['step 4 never', 4, ctx(1, true), false, 4],
  ] as const)('%s', (_name, step, c, forward, next) => {
    expect(mayLeaveForward(step, c)).toBe(forward);
    expect(nextStep(step, c)).toBe(next);
  });

  it.each([
    ['export and build done go straight to the proof', 1, ctx(1, true), 4],
    ['step 3 without the export goes back to adding it', 3, ctx(0, true), 2],
    ['step 4 without the export goes back to adding it', 4, ctx(0, false), 2],
    ['step 4 before the build goes back to sorting', 4, ctx(2, false), 3],
    ['step 2 stays without an export', 2, ctx(0, false), 2],
    ['step 1 stays', 1, ctx(0, true), 1],
    ['step 3 with an export, not built', 3, ctx(1, false), 3],
  ] as const)('settles %s', (_name, step, c, want) => expect(settledStep(step as LeaveStep, c)).toBe(want));

  it.each([
    ['an earlier step', 1, 3, ctx(0, false), true],
    ['the current step', 2, 2, ctx(0, false), true],
    ['the next step when this one may be left', 3, 2, ctx(1, false), true],
    ['the next step when this one may not be left', 3, 2, ctx(0, false), false],
    ['two ahead', 3, 1, ctx(1, true), false],
  ] as const)('the step bar: %s', (_name, target, current, c, want) => expect(stepEnabled(target, current, c)).toBe(want));
});

describe('opening the flow', () => {
  const stored = { service: 'google_photos' as const, step: 3 as LeaveStep, plans: { google_one: 'google_one_2tb' } };
  it.each([
    ['nothing stored starts at the export', null, 'google_photos', ctx(0, false), { service: 'google_photos', step: 1, plans: {} }],
    ['the same service resumes its step', stored, 'google_photos', ctx(1, false), { ...stored, step: 3 }],
    ['the same service settles after the export went away', stored, 'google_photos', ctx(0, false), { ...stored, step: 2 }],
    ['another service keeps the plans and starts over', stored, 'amazon_photos', ctx(0, false), { service: 'amazon_photos', step: 1, plans: stored.plans }],
    ['a finished library with an export opens on the proof', null, 'google_photos', ctx(1, true), { service: 'google_photos', step: 4, plans: {} }],
  ] as const)('%s', (_name, s, service, c, want) => expect(openingState(s, service, c)).toEqual(want));

  it('counts only the service’s own export sources', () => {
    expect(exportSources(SOURCES, 'google_photos').map((s) => s.id)).toEqual([3]);
    expect(exportSources(SOURCES, 'amazon_photos')).toEqual([]);
    expect(exportSources([{ ...SOURCES[0], kind: 'takeout_folder' }], 'google_photos')).toHaveLength(1);
  });
});
