import { describe, expect, it } from 'vitest';
import type { ApplyStatus } from '../bridge/types';
import { freshRunningStatus } from '../state/buildState';
import type { GateStatus } from '../bridge/types';
import { bannerExplanation } from './banner';
import { go, openingStep, type Nav, type Step } from './nav';

const at = (step: Step, overlay: Nav['overlay'] = null, back = false): Nav => ({ step, overlay, back });

describe('go', () => {
  it.each([
    ['a later step', at('import'), 'plan', at('plan', null, false), 'whoosh'],
    ['an earlier step sets the back flag', at('review'), 'plan', at('plan', null, true), 'whoosh'],
    ['forward again clears it', at('plan', null, true), 'review', at('review', null, false), 'whoosh'],
    ['done plays levelup', at('apply'), 'done', at('done'), 'levelup'],
    ['from done back to import', at('done'), 'import', at('import', null, true), 'whoosh'],
    ['another step closes an overlay', at('done', { kind: 'safe' }), 'import', at('import', null, true), 'whoosh'],
    ['the current step with the checklist open only closes it', at('done', { kind: 'safe' }, true), 'done', at('done', null, true), null],
    ['the current step with the leave flow open only closes it', at('import', { kind: 'leave', service: 'amazon_photos' }), 'import', at('import'), null],
    ['the current step with nothing open changes nothing', at('plan', null, true), 'plan', at('plan', null, true), null],
  ] as const)('%s', (_name, from, to, want, sound) => {
    expect(go(from, to)).toEqual({ nav: want, sound });
  });
});

describe('opening step', () => {
  it.each([
    [null, 'import'],
    ['running', 'apply'],
    ['paused', 'apply'],
    ['failed', 'apply'],
    ['done', 'done'],
  ] as const)('a build %s opens %s', (state, step) => {
    const status: ApplyStatus | null = state ? { ...freshRunningStatus(), state } : null;
    expect(openingStep(status)).toBe(step);
  });
});

describe('erase banner', () => {
  const build = (state: ApplyStatus['state']): ApplyStatus => ({ ...freshRunningStatus(), state });
  const gate = (safe: boolean, explanation: string | null = null): GateStatus => ({ safe, sources: [], explanation });
  const NOT_BUILT = "Your new library hasn't been built yet.";
  const UNFINISHED = "The new library isn't finished yet.";
  const VERIFY = 'Run verify on the last step to check the new library first.';
  const OWN = 'Make a second copy of the library first.';

  it.each([
    ['Import, no build, no gate', 'import', null, null, null, null],
    ['Plan, no build, gate unsafe', 'plan', null, null, gate(false, OWN), null],
    ['Apply, no build', 'apply', null, null, null, NOT_BUILT],
    ['Done, no build', 'done', null, null, null, NOT_BUILT],
    ['Import, a paused build', 'import', build('paused'), null, null, UNFINISHED],
    ['Apply, a running build', 'apply', build('running'), null, null, UNFINISHED],
    ['Apply, a failed build', 'apply', build('failed'), null, null, UNFINISHED],
    ['Done, a finished build without receipt', 'done', build('done'), null, null, VERIFY],
    ['Done, a finished build not verified', 'done', build('done'), { verified: false }, null, VERIFY],
    ['Done, a verified build, no gate', 'done', build('done'), { verified: true }, null, null],
    ['Done, a verified build, gate unsafe', 'done', build('done'), { verified: true }, gate(false), VERIFY],
    ['Done, gate unsafe with its own words', 'done', build('done'), null, gate(false, OWN), OWN],
    ['Apply, paused, gate with its own words', 'apply', build('paused'), null, gate(false, OWN), OWN],
    ['Done, gate with an empty explanation', 'done', build('paused'), null, gate(false, ''), UNFINISHED],
    ['Done, gate safe though not verified', 'done', build('done'), { verified: false }, gate(true), null],
    ['Apply, no build, gate safe', 'apply', null, null, gate(true), null],
  ] as const)('%s', (_name, step, status, receipt, g, want) => {
    expect(bannerExplanation({ step, status, receipt, gate: g })).toBe(want);
  });
});
