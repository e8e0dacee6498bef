// The build as the shell runs it, with the real Apply and Done steps over a
// fake host: start, progress events, the hand-over and the receipt.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { ApplyStatus, Receipt } from '../../bridge/types';
import { setTransport } from '../../bridge/transport';
import * as sound from '../../lib/sound';
import { App } from '../../shell/App';
import { STEP_SCREENS, type StepScreens } from '../../shell/screens';
import { freshRunningStatus } from '../../state/buildState';
import { FakeHost, refuse, settle, type Answer } from '../../../tests/unit/fakeHost';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce'), media: q }));
  vi.spyOn(sound, 'play').mockImplementation(() => {});
  vi.spyOn(sound, 'preloadSounds').mockImplementation(() => {});
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setTransport(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const RECEIPT: Receipt = {
  files_in: 3, kept: 2, set_aside: 1, proven_copies: 0, bytes_library: 20, bytes_recovery: 10, bytes_freed: 0,
  accounted: 3, lost: 0, verified: true, last_check: null,
};
const SUMMARY = {
  library: '/lib', files_in: 3, kept: 2, kept_bytes: 20, set_aside: 1, set_aside_bytes: 10, proven_copies: 0,
  proven_bytes: 0, merged_copies: 0, merged_bytes: 0, unresolved_groups: 0,
};
const BASE: Record<string, Answer> = {
  list_sources: [], scan_summary: null, scan_running: false, app_prefs: { onboarded: true }, set_onboarded: null, log_ui: null,
  analysis_counts: null, analysis_running: false, gate_status: { safe: false, sources: [], explanation: null },
  apply_summary: SUMMARY, start_apply: null, pause_apply: true, apply_receipt: RECEIPT,
};
const status = (over: Partial<ApplyStatus>): ApplyStatus => ({ ...freshRunningStatus(), ...over });
const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text)!;
const title = () => root.querySelector('.stage h1')?.textContent ?? null;

it('a paused build opens on Apply, resumes, finishes and hands over to the receipt', async () => {
  const host = new FakeHost({ ...BASE, apply_status: status({ state: 'paused' }) }).install();
  act(() => render(<App />, root));
  await act(settle);
  expect(title()).toBe('Paused. Pick up any time.');

  act(() => button('Resume').click());
  await act(settle);
  expect(host.names()).toContain('start_apply');
  expect(title()).toBe('Building your library\u2026');

  act(() => host.emit('apply-progress', status({ phase: 'verify', total_bytes: 10, done_bytes: 5, verified_files: 2 })));
  expect(root.textContent).toContain('Reading everything back to check it');
  expect(root.textContent).toContain('2 checked');

  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  act(() => host.emit('apply-progress', status({ state: 'done', phase: 'done' })));
  // The receipt's answer arrives well within the hand-over's wait.
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
  expect(title()).toBe('Your library is built!');
  act(() => void vi.advanceTimersByTime(1499));
  expect(title()).toBe('Your library is built!');
  act(() => void vi.advanceTimersByTime(1));
  vi.useRealTimers();
  await act(settle);
  expect(root.querySelector('.receipt-card')).not.toBeNull();
  expect(root.querySelector('.stepper li[aria-current="step"]')!.textContent).toContain('Done');
  // The receipt came with the finished build; the page does not ask again.
  expect(host.names().filter((n) => n === 'apply_receipt')).toHaveLength(1);
});

const toApply: StepScreens = { ...STEP_SCREENS, import: (shell) => <button onClick={() => shell.go('apply')}>to apply</button> };

it.each([
  ['starts and shows the progress page at once', null, 'Building your library\u2026', null],
  ['a refused start keeps the dialog and shows why behind it', 'backup_running', 'Ready to build your library', 'Something went wrong.'],
])('Build it %s', async (_name, refusal, shownTitle, note) => {
  const host = new FakeHost({ ...BASE, apply_status: null }).install();
  if (refusal) host.answers.start_apply = refuse(refusal);
  act(() => render(<App screens={toApply} />, root));
  await act(settle);
  act(() => button('to apply').click());
  await act(settle);
  act(() => button('Build my library').click());
  act(() => button('Build it').click());
  await act(settle);
  expect(title()).toBe(shownTitle);
  expect(root.querySelector('[role="alertdialog"]') !== null).toBe(refusal !== null);
  expect(root.querySelector('.err-note')?.textContent ?? null).toSatisfy((t: string | null) => (note === null ? t === null : t!.startsWith(note)));
});
