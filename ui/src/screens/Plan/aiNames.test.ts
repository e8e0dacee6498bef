import { describe, expect, it } from 'vitest';
import type { AiNamesError, AiNamesStatus } from '../../bridge/types';
import { AI_MISSING, AI_OFF, AI_READY, result, suggestion } from '../../../tests/fixtures/aiNames';
import {
  decideFailure,
  errorSentence,
  failureError,
  noteAction,
  panelState,
  pendingSuggestions,
  placeLine,
  plainError,
  progressLine,
  progressPercent,
  runOutcome,
  showsErrorNote,
  stateNote,
  suggestionDay,
  usedCount,
  type AiPanelState,
} from './aiNames';

const err = (code: string): AiNamesError => ({ code, message: `${code}: text` });

describe('panel state', () => {
  const cases: Array<{ name: string; status: AiNamesStatus | null; running?: boolean; error?: string; want: AiPanelState }> = [
    { name: 'no status yet', status: null, running: true, want: 'off' },
    { name: 'switched off, even while a run is believed to go', status: AI_OFF, running: true, error: 'cli_missing', want: 'off' },
    { name: 'running wins over the client troubles', status: AI_MISSING, running: true, error: 'not_signed_in', want: 'running' },
    { name: 'client not found', status: AI_MISSING, want: 'cli_missing' },
    { name: 'client lost during a run', status: AI_READY, error: 'cli_missing', want: 'cli_missing' },
    { name: 'client missing beats signed out', status: AI_MISSING, error: 'not_signed_in', want: 'cli_missing' },
    { name: 'signed out', status: AI_READY, error: 'not_signed_in', want: 'not_signed_in' },
    { name: 'rate limited', status: AI_READY, error: 'rate_limited', want: 'rate_limited' },
    { name: 'another error leaves it ready', status: AI_READY, error: 'timeout', want: 'ready' },
    { name: 'nothing wrong', status: AI_READY, want: 'ready' },
  ];
  it.each(cases)('$name', ({ status, running = false, error, want }) => {
    expect(panelState({ status, running, lastError: error ? err(error) : null })).toBe(want);
  });

  it.each([
    ['off', null, null],
    ['running', null, null],
    ['ready', null, null],
    ['cli_missing', /^Claude's command line tool isn't on this computer\./, 'check'],
    ['not_signed_in', /^Your Claude app is signed out\. .* Nothing was sent\.$/, 'retry'],
    ['rate_limited', /^Your Claude account needs a short break\./, 'retry'],
  ] as const)('%s: its note and button', (state, note, action) => {
    const text = stateNote(state);
    if (note) expect(text).toMatch(note);
    else expect(text).toBeNull();
    expect(noteAction(state)).toBe(action);
  });

  it.each([
    ['none held', null, false],
    ['a refusal of the host', err('ai_running'), true],
    ['a plain failure', err('error'), true],
    ['a time-out', err('timeout'), true],
    ['client missing has its note', err('cli_missing'), false],
    ['signed out has its note', err('not_signed_in'), false],
    ['rate limit has its note', err('rate_limited'), false],
    ['a stop the person asked for', err('cancelled'), false],
  ])('error note: %s', (_n, error, shown) => expect(showsErrorNote(error)).toBe(shown));
});

describe('failures', () => {
  it.each([
    ['a coded refusal keeps its code', 'ai_running: AI folder names are already running', 'ai_running', 'error'],
    ['a client code in a status failure stays plain', 'cli_missing: the claude command line tool was not found', 'cli_missing', 'error'],
    ['text without a code', 'database is locked', 'error', 'error'],
    ['a colon after words is no code', 'could not start: busy', 'error', 'error'],
  ])('%s', (_n, text, runCode, plainCode) => {
    expect(failureError(text)).toEqual({ code: runCode, message: text });
    expect(plainError(text)).toEqual({ code: plainCode, message: text });
  });

  it.each([
    ['its own code is left out', { code: 'ai_disabled', message: 'ai_disabled: AI folder names are turned off' }, 'AI folder names are turned off'],
    ['another code stays', { code: 'error', message: 'cli_failed: exit 3' }, 'cli_failed: exit 3'],
    ['no code', { code: 'error', message: 'database is locked' }, 'database is locked'],
  ])('sentence: %s', (_n, error, want) => expect(errorSentence(error)).toBe(want));

  it.each([
    ['a name used that day', 'name_taken: another event already uses 2019/2019-12-31 Party', 'Another folder that day already has that name. Add a word or a place to tell them apart.'],
    ['the build started', 'apply_started: names are fixed', 'Your library is already being built, so folder names are set now.'],
    ['anything else as it came', 'no suggestion for event c:1', 'no suggestion for event c:1'],
  ])('decision refused: %s', (_n, text, want) => expect(decideFailure(text)).toBe(want));
});

describe('progress', () => {
  it.each([
    ['before the first event', null, null, 'Starting'],
    ['first of four', { done: 0, total: 4, current: '2016-05-05' }, 0, 'Looking at 2016-05-05 (1 of 4)'],
    ['an event without a label', { done: 2, total: 4, current: '' }, 50, 'Looking at an event (3 of 4)'],
    ['the end never counts past the total', { done: 5, total: 5, current: '' }, 100, 'Looking at an event (5 of 5)'],
    ['thousands grouped', { done: 1499, total: 2000, current: 'x' }, 74.95, 'Looking at x (1,500 of 2,000)'],
    ['no events: no percent', { done: 0, total: 0, current: '' }, null, 'Looking at an event (0 of 0)'],
  ])('%s', (_n, p, percent, line) => {
    expect(progressPercent(p)).toBe(percent);
    expect(progressLine(p)).toBe(line);
  });
});

describe('a finished run', () => {
  it.each([
    ['new and cached names count together', result({ suggested: 3, cached: 2 }), 'names suggested.', 5, null],
    ['one name', result({ cached: 1 }), '1 name suggested.', 1, null],
    ['nothing new', result({ total: 3, skipped: 2, failed: 1 }), 'No new names this time.', 0, null],
    ['stopped by the person: shown nowhere', result({ suggested: 1, stopped: { code: 'cancelled', message: 'cancelled' } }), '1 name suggested.', 1, null],
    [
      'stopped by a rate limit',
      result({ suggested: 2, stopped: { code: 'rate_limited', message: 'usage limit reached' } }),
      '2 names suggested.',
      2,
      'rate_limited',
    ],
  ])('%s', (_n, r, summary, named, stopped) => {
    const outcome = runOutcome(r);
    expect(outcome.summary).toContain(summary);
    expect(outcome.named).toBe(named);
    expect(outcome.stopped?.code ?? null).toBe(stopped);
  });
  it('the plural sentence carries the count', () => expect(runOutcome(result({ suggested: 3, cached: 2 })).summary).toBe('5 names suggested.'));
});

describe('suggestions', () => {
  const list = [
    suggestion('a', 'Zoo', '2019/2019-05-03 Zoo'),
    suggestion('b', 'Beach', '2019/2019-06-01 Beach', { status: 'accepted' }),
    suggestion('c', 'Our trip', '2019/2019-07-01 Our trip', { status: 'edited' }),
    suggestion('d', 'Party', '2019/2019-08-01 Party', { status: 'rejected' }),
    suggestion('e', 'Hike', '2019/2019-09-01 Hike'),
  ];
  it('pending ones in the list order, and the used count', () => {
    expect(pendingSuggestions(list).map((s) => s.event_key)).toEqual(['a', 'e']);
    expect(usedCount(list)).toBe(2);
  });

  it.each([
    ['year folder and event', '2019/2019-05-03 Birthday', '2019-05-03'],
    ['a trailing slash', '2019/2019-05-03 Birthday/', '2019-05-03'],
    ['a short name', '2019/Zoo', 'Zoo'],
    ['no folder', '', ''],
    ['not all ASCII', '2019/2019-05-03 Été', '2019-05-03'],
  ])('day: %s', (_n, folder, day) => expect(suggestionDay(folder)).toBe(day));

  it.each([
    ['with a place', 'Lyon', "Place from your photos' GPS: Lyon"],
    ['a place that looks like markup stays text', '<b>Lyon</b>', "Place from your photos' GPS: <b>Lyon</b>"],
    ['without', null, 'Suggested from the photos only'],
  ])('place line: %s', (_n, place, want) => expect(placeLine(place)).toBe(want));
});
