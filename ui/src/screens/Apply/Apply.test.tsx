import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ApplyStatus, ApplySummary } from '../../bridge/types';
import { freshRunningStatus, type BuildState } from '../../state/buildState';
import { deferred } from '../../../tests/unit/fakeHost';
import { Apply, type ApplyHost } from './index';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => ({ root, sounds } = openScreenRoot(() => true)));
afterEach(() => {
  closeScreenRoot(root);
  vi.useRealTimers();
});

const SUMMARY: ApplySummary = {
  library: '/media/ana/Big/Family Library',
  files_in: 120,
  kept: 100,
  kept_bytes: 1e9,
  set_aside: 12,
  set_aside_bytes: 1e8,
  proven_copies: 8,
  proven_bytes: 5e7,
  merged_copies: 0,
  merged_bytes: 0,
  unresolved_groups: 0,
};

type Build = Pick<BuildState, 'status' | 'ready' | 'error' | 'start' | 'pause'>;

/** A build state the test drives: `draw` shows the step again with its current values. */
function harness(over: Partial<Build> = {}, summary: () => Promise<ApplySummary> = async () => SUMMARY) {
  const moves: string[] = [];
  const build: Build = {
    status: null,
    ready: true,
    error: null,
    start: vi.fn(async () => true),
    pause: vi.fn(async () => {}),
    ...over,
  };
  const host: ApplyHost = { applySummary: vi.fn(summary) };
  const draw = () =>
    act(() =>
      render(
        <Apply
          build={{ ...build }}
          host={host}
          back={() => moves.push('review')}
          plan={() => moves.push('plan')}
          done={() => moves.push('done')}
          random={() => 0.5}
        />,
        root,
      ),
    );
  return { build, host, moves, draw };
}

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent!.trim() === text) ?? null;
const dialog = () => document.querySelector('[role="alertdialog"]');
const status = (over: Partial<ApplyStatus> = {}): ApplyStatus => ({ ...freshRunningStatus(), ...over });

describe('the summary page', () => {
  it('reads the summary once and shows it, with no library the build cannot be asked for', async () => {
    const h = harness({}, async () => ({ ...SUMMARY, library: null }));
    h.draw();
    expect(root.textContent).toContain('Adding it all up');
    await settle();
    h.draw();
    expect(h.host.applySummary).toHaveBeenCalledTimes(1);
    expect(root.textContent).toContain('Choose a library folder on the plan first.');
    expect(button('Build my library')!.disabled).toBe(true);
    act(() => button('Build my library')!.click());
    expect(dialog()).toBeNull();
    act(() => button('Go to the plan')!.click());
    expect(h.moves).toEqual(['plan']);
  });

  it('a failed read shows only the error and Back', async () => {
    const h = harness({}, async () => Promise.reject('database is locked'));
    h.draw();
    await settle();
    expect(root.querySelector('[role="alert"]')!.textContent).toContain("couldn't save its notes");
    expect(button('Build my library')).toBeNull();
    act(() => button('Back')!.click());
    expect(h.moves).toEqual(['review']);
  });

  it('names the library by its folder and keeps the whole path as its tooltip', async () => {
    const h = harness();
    h.draw();
    await settle();
    const path = root.querySelector('.apply-lib-path')!;
    expect(root.querySelector('.apply-lib b')!.textContent).toBe('Family Library');
    expect(path.getAttribute('title')).toBe('/media/ana/Big/Family Library');
  });
});

describe('the confirmation', () => {
  async function opened() {
    const h = harness();
    h.draw();
    await settle();
    act(() => button('Build my library')!.click());
    return h;
  }

  it('opens with a tick and the focus on Build it', async () => {
    await opened();
    expect(dialog()!.getAttribute('aria-labelledby')).toBe('apply-confirm-title');
    expect(dialog()!.textContent).toContain('12 files go to Set Aside');
    expect(dialog()!.textContent).toContain('100 files are copied into Family Library');
    expect(document.activeElement).toBe(button('Build it'));
    expect(sounds).toEqual(['tick']);
  });

  it.each([
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    ['a press on the backdrop', () => document.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['Not yet', () => button('Not yet')!.click()],
  ])('closes on %s without starting', async (_name, close) => {
    const h = await opened();
    act(close);
    expect(dialog()).toBeNull();
    expect(h.build.start).not.toHaveBeenCalled();
  });

  it('keeps Tab inside the dialog', async () => {
    await opened();
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    act(() => void document.dispatchEvent(tab));
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(button('Not yet'));
  });

  it('stays open on a press inside the dialog', async () => {
    await opened();
    act(() => void dialog()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(dialog()).not.toBeNull();
  });

  it('a refused start keeps the dialog open, enables Build it again and shows the refusal behind it', async () => {
    const h = await opened();
    const answer = deferred<boolean>();
    h.build.start = vi.fn(() => answer.promise);
    h.draw();
    act(() => button('Build it')!.click());
    expect(button('Build it')!.disabled).toBe(true);
    h.build.error = 'Wait for the scan and the comparison to finish.';
    answer.resolve(false);
    await settle();
    h.draw();
    expect(dialog()).not.toBeNull();
    expect(button('Build it')!.disabled).toBe(false);
    expect(root.querySelector('.page > .err-note')!.textContent).toContain('Wait for the scan and the comparison to finish.');
  });

  it('a successful start closes the dialog', async () => {
    const h = await opened();
    act(() => button('Build it')!.click());
    await settle();
    expect(h.build.start).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
  });
});

describe('the progress page', () => {
  it.each([
    ['running', status({ done_bytes: 1, total_bytes: 4 }), 'Pause', 'Building your library'],
    ['paused', status({ state: 'paused' }), 'Resume', 'Paused. Pick up any time.'],
    ['failed', status({ state: 'failed', error: 'No space left on device (os error 28)' }), 'Resume', 'Something stopped the build'],
    ['done', status({ state: 'done' }), 'See your receipt', 'Your library is built!'],
  ])('%s', (_name, s, action, title) => {
    const h = harness({ status: s });
    h.draw();
    expect(root.querySelector('h1')!.textContent).toContain(title);
    expect(button(action)).not.toBeNull();
    if (action === 'Pause') {
      act(() => button('Pause')!.click());
      expect(h.build.pause).toHaveBeenCalledTimes(1);
    }
    if (action === 'Resume') {
      act(() => button('Resume')!.click());
      expect(h.build.start).toHaveBeenCalledTimes(1);
    }
  });

  it('a failed build shows the disk-full sentence with the text under its details', () => {
    harness({ status: status({ state: 'failed', error: 'No space left on device (os error 28)' }) }).draw();
    const note = root.querySelector('.err-note')!;
    expect(note.textContent).toContain('The disk is full.');
    expect(note.querySelector('.err-detail')!.textContent).toBe('No space left on device (os error 28)');
  });

  it('a running build that counted nothing shows an indeterminate bar', () => {
    harness({ status: status() }).draw();
    expect(root.querySelector('.progress')!.classList.contains('indet')).toBe(true);
    expect(root.textContent).toContain('0% done');
    expect(root.textContent).toContain('working out the time left');
  });

  it('hands over to Done 1.5 s after the build is done', () => {
    vi.useFakeTimers();
    const h = harness({ status: status({ state: 'done' }) });
    h.draw();
    vi.advanceTimersByTime(1499);
    expect(h.moves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.moves).toEqual(['done']);
  });

  it.each([
    ['the page closes', () => void act(() => render(null, root))],
    [
      'the state changes',
      (h: ReturnType<typeof harness>) => {
        h.build.status = status({ state: 'running' });
        h.draw();
      },
    ],
  ])('drops the hand-over when %s first', (_name, change) => {
    vi.useFakeTimers();
    const h = harness({ status: status({ state: 'done' }) });
    h.draw();
    vi.advanceTimersByTime(1000);
    change(h);
    vi.advanceTimersByTime(2000);
    expect(h.moves).toEqual([]);
  });
});

describe('the games offer under the build', () => {
  const offer = () => document.querySelector('[aria-label="Play while you wait"]');
  it.each([
    ['a long build', status({ eta_secs: 600, done_bytes: 1, total_bytes: 40 }), true],
    ['a build about to end', status({ eta_secs: 60, done_bytes: 39, total_bytes: 40 }), false],
    ['no estimate yet', status({ eta_secs: null }), false],
    ['a paused build', status({ state: 'paused', eta_secs: 600 }), false],
  ])('%s', (_name, s, shown) => {
    harness({ status: s }).draw();
    expect(offer() !== null).toBe(shown);
  });
});
