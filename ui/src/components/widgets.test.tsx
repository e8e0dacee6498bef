import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkPasses } from '../lib/checks';
import * as sound from '../lib/sound';
import { trapTab } from '../lib/trapTab';
import { ErrorNote } from './ErrorNote';
import { FindChips } from './FindChips';
import { MuteButton } from './MuteButton';
import { ProgressRide } from './ProgressRide';
import { thumbFailureReason } from '../bridge/urls';
import { Toast } from './Toast';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('ErrorNote', () => {
  it.each([
    ['a sentence', 'A scan is already running.', 'A scan is already running.', null],
    ['technical text', 'No such file or directory (os error 2)', "That file or folder isn't there anymore.", 'No such file or directory (os error 2)'],
    ['markup in outside text stays text', '<img src=x onerror=alert(1)> in /a/b/c', 'Something went wrong.', '<img src=x onerror=alert(1)> in /a/b/c'],
  ])('%s', (_name, error, shown, detail) => {
    render(<ErrorNote error={error} />, root);
    expect(root.querySelector('[role="alert"]')!.textContent).toContain(shown);
    const details = root.querySelector('.err-detail');
    expect(details?.textContent ?? null).toBe(detail);
    expect(root.querySelector('img')).toBeNull();
  });
});

describe('ProgressRide', () => {
  it.each([
    [42.4, '42', '42.4%', true],
    [-5, '0', '0%', true],
    [140, '100', '100%', true],
    [null, null, null, false],
  ])('percent %s', (percent, now, width, paw) => {
    render(<ProgressRide percent={percent} label="Scan progress" />, root);
    const bar = root.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Scan progress');
    expect(bar.getAttribute('aria-valuenow')).toBe(now);
    expect(bar.classList.contains('indet')).toBe(now === null);
    expect((bar.querySelector('.bar') as HTMLElement).style.width || null).toBe(width);
    expect(root.querySelector('.ride-paw') !== null).toBe(paw);
  });
});

describe('Toast', () => {
  it('stays up 2600 ms after a second message', () => {
    vi.useFakeTimers();
    act(() => render(<Toast message={{ key: 1, text: 'Saved' }} />, root));
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    act(() => render(<Toast message={{ key: 2, text: 'Copied' }} />, root));
    act(() => {
      vi.advanceTimersByTime(2599);
    });
    expect(root.textContent).toBe('Copied');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(root.textContent).toBe('');
  });
});

describe('FindChips', () => {
  it('plays "found" for a new message at most once in 900 ms', () => {
    const played = vi.spyOn(sound, 'play').mockImplementation(() => {});
    let now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const show = (key: number) => act(() => render(<FindChips message={{ key, text: `m${key}` }} />, root));
    show(1);
    now += 500;
    show(2);
    now += 500;
    show(3);
    show(3);
    expect(root.textContent).toBe('m3');
    expect(played.mock.calls).toEqual([['found'], ['found']]);
  });
});

describe('MuteButton', () => {
  it('every button follows the one setting', () => {
    vi.spyOn(sound.player, 'play').mockResolvedValue();
    act(() =>
      render(
        <>
          <MuteButton />
          <MuteButton />
        </>,
        root,
      ),
    );
    const [a, b] = [...root.querySelectorAll('button')];
    expect(a.getAttribute('aria-label')).toBe('Mute sounds');
    act(() => a.click());
    expect(localStorage.getItem('pm-sound')).toBe('off');
    expect(b.getAttribute('aria-label')).toBe('Turn sounds on');
    expect(b.getAttribute('aria-pressed')).toBe('true');
  });
});

describe('thumbnail failure reason', () => {
  const answer = (status: number, body: string) => (async () => new Response(body, { status })) as unknown as typeof fetch;
  it.each([
    ['415 HEIC', answer(415, '{"unavailable":"heicCodecMissing"}'), 'heicCodecMissing'],
    ['415 other codec', answer(415, '{"unavailable":"codecMissing"}'), 'codecMissing'],
    ['415 unknown reason', answer(415, '{"unavailable":"tooBig"}'), null],
    ['415 not JSON', answer(415, 'nope'), null],
    ['404', answer(404, '{"unavailable":"codecMissing"}'), null],
    [
      'fetch fails',
      (async () => {
        throw new TypeError('down');
      }) as unknown as typeof fetch,
      null,
    ],
  ])('%s', async (_name, fetchFn, reason) => expect(await thumbFailureReason('/thumb/1', fetchFn)).toBe(reason));
});

describe('trapTab', () => {
  function dialog() {
    const d = document.createElement('div');
    d.innerHTML =
      '<button id="a">a</button><button disabled>x</button><a id="b" href="#">b</a><span tabindex="-1">no</span><input id="c">';
    document.body.append(d);
    return d;
  }
  const press = (shift: boolean, key = 'Tab') => new KeyboardEvent('keydown', { key, shiftKey: shift, cancelable: true });

  it.each([
    ['Tab on the last goes to the first', 'c', false, 'Tab', 'a', true],
    ['Shift+Tab on the first goes to the last', 'a', true, 'Tab', 'c', true],
    ['Tab in the middle passes', 'b', false, 'Tab', 'b', false],
    ['Tab from outside goes to the first', null, false, 'Tab', 'a', true],
    ['Shift+Tab from outside goes to the last', null, true, 'Tab', 'c', true],
    ['other keys pass', 'c', false, 'Enter', 'c', false],
  ])('%s', (_name, from, shift, key, to, prevented) => {
    const d = dialog();
    const outside = document.createElement('button');
    document.body.append(outside);
    const start = from ? (d.querySelector(`#${from}`) as HTMLElement) : outside;
    start.focus();
    const e = press(shift, key);
    trapTab(e, d, document.activeElement);
    expect(document.activeElement).toBe(to ? d.querySelector(`#${to}`) : outside);
    expect(e.defaultPrevented).toBe(prevented);
    d.remove();
    outside.remove();
  });
});

describe('checkPasses', () => {
  it.each([
    [{ problems: 0 }, true],
    [{ problems: 0, ok: true }, true],
    [{ problems: 0, ok: null }, true],
    [{ problems: 0, ok: false }, false],
    [{ problems: 2 }, false],
    [{ problems: [] }, true],
    [{ problems: ['x'] }, false],
  ])('%j', (check, passes) => expect(checkPasses(check)).toBe(passes));
});
