import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge/transport';
import * as sound from '../lib/sound';
import { FakeHost, refuse, settle as settleReal, type Answer } from '../../tests/unit/fakeHost';
import { GamesWindow } from './GamesWindow';
import { GuessYear } from './GuessYear';
import { PlayOffer } from './Offer';
import type { PreloadDeps } from './rules';
import { Sort } from './Sort';
import { Twins } from './Twins';

let root: HTMLElement;
let played: string[];
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
  played = [];
  vi.spyOn(sound, 'play').mockImplementation((n) => void played.push(n));
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Lets replies and their follow-ups run, with the clock faked or not. */
async function settle() {
  if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(1);
  else await settleReal();
}

/** Every picture loads at once, except those listed. */
const pictures = (missing: number[] = []): PreloadDeps => ({
  load: async (id) => !missing.includes(id),
  idle: (start) => start(),
});

async function mount(ui: VNode, answers: Record<string, Answer>) {
  const host = new FakeHost(answers).install();
  act(() => render(ui, root));
  await act(settle);
  return host;
}
const texts = (sel: string) => [...root.querySelectorAll(sel)].map((e) => e.textContent!.trim());
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text || b.getAttribute('aria-label') === text);
const click = async (text: string) => {
  const b = button(text);
  if (!b) throw new Error(`no button ${text}`);
  act(() => b.click());
  await act(settle);
};
const later = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};
const dated = (...years: number[]) => years.map((year, i) => ({ file_id: i + 1, year }));
const photos = (d: ReturnType<typeof dated>, undated: number[] = [], oldest: unknown = null) => ({ dated: d, undated, oldest });

describe('the offer', () => {
  it.each([
    ['exactly 60 seconds left', 60, true, false, null],
    ['61 seconds left', 61, true, false, 'About 1 minute left. Three quick games with your own photos; the work keeps going.'],
    ['an hour left', 3600, true, false, 'About 1 h 0 min left. Three quick games with your own photos; the work keeps going.'],
    ['no estimate yet', null, true, false, null],
    ['not running', 600, false, false, null],
    ['done', 600, true, true, null],
  ])('%s', async (_name, secondsLeft, running, done, line) => {
    await mount(<PlayOffer secondsLeft={secondsLeft} percent={40} running={running} done={done} pictures={pictures()} />, {});
    const offer = root.querySelector('[role="region"]');
    expect(offer?.querySelector('.pww-offer-text > span')?.textContent ?? null).toBe(line);
  });

  it('opens the window and is hidden while it is open', async () => {
    await mount(<PlayOffer secondsLeft={600} percent={40} running done={false} pictures={pictures()} />, {
      game_twins: [],
      game_photos: photos([]),
    });
    await click('Play');
    expect(played).toContain('whoosh');
    expect(root.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('Play while you wait');
    expect(root.querySelector('.pww-offer')).toBeNull();
    await click('Close');
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(root.querySelector('.pww-offer')).not.toBeNull();
  });

  // Last in this file: the choice lasts as long as the page, as it should.
  it('"Hide" keeps the offer away for later jobs too', async () => {
    await mount(<PlayOffer secondsLeft={600} percent={40} running done={false} />, {});
    await click('Hide');
    expect(root.querySelector('.pww-offer')).toBeNull();
    act(() => render(null, root));
    act(() => render(<PlayOffer secondsLeft={900} percent={2} running done={false} />, root));
    expect(root.querySelector('.pww-offer')).toBeNull();
  });
});

describe('the games window', () => {
  const EMPTY = { game_twins: [], game_photos: photos([]) };

  it.each([
    ['running', { running: true, done: false, percent: 42.7 }, '42%', 'about 10 minutes left'],
    ['stopped', { running: false, done: false, percent: 130 }, '100%', 'Paused'],
    ['done', { running: false, done: true, percent: 80 }, '100%', 'All done!'],
  ])('the top row while %s', async (_name, job, percent, status) => {
    vi.useFakeTimers();
    await mount(<GamesWindow secondsLeft={600} {...job} onClose={() => {}} pictures={pictures()} />, EMPTY);
    expect(texts('.pww-top > b')).toEqual([percent]);
    expect(texts('.pww-status')).toEqual([status]);
  });

  it('chooses the stored tab, stores a new choice, and deals anew on coming back', async () => {
    localStorage.setItem('pm-game-tab', 'sort');
    const host = await mount(<GamesWindow secondsLeft={600} percent={5} running done={false} onClose={() => {}} pictures={pictures()} />, EMPTY);
    expect(root.querySelector('[aria-selected="true"]')?.textContent).toBe('Marmix SortPrints into decades');
    await click('Guess the YearWhen was it taken?');
    expect(localStorage.getItem('pm-game-tab')).toBe('year');
    await click('Marmix SortPrints into decades');
    expect(host.calls.filter(([n]) => n === 'game_photos').map(([, a]) => a)).toEqual([
      { dated: 40, undated: 0 },
      { dated: 24, undated: 6 },
      { dated: 40, undated: 0 },
    ]);
  });

  it('pauses the game behind a veil and resumes it', async () => {
    await mount(<GamesWindow secondsLeft={600} percent={5} running done={false} onClose={() => {}} pictures={pictures()} />, EMPTY);
    await click('Pause game');
    expect(texts('.pww-veil > b')).toEqual(['Paused']);
    await click('Resume game');
    expect(root.querySelector('.pww-veil')).toBeNull();
  });

  it('finishes when the job is done and closes by itself', async () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const job = { secondsLeft: 600, percent: 90, onClose, pictures: pictures() };
    await mount(<GamesWindow {...job} running done={false} />, EMPTY);
    act(() => render(<GamesWindow {...job} running={false} done />, root));
    await act(settle);
    expect(texts('.pww-veil > b')).toEqual(['All done!']);
    expect(played).toContain('levelup');
    await later(2300);
    expect(onClose).not.toHaveBeenCalled();
    await later(200);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on Escape', async () => {
    const onClose = vi.fn();
    await mount(<GamesWindow secondsLeft={600} percent={5} running done={false} onClose={onClose} pictures={pictures()} />, EMPTY);
    act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('Virud Ediri', () => {
  /** Flips the two cards of the file (or files) shown, then lets the judge speak. */
  async function matchFiles(a: number, b: number) {
    const cards = [...root.querySelectorAll<HTMLButtonElement>('.pt-card')];
    const of = (file: number, skip?: HTMLButtonElement) =>
      cards.find((c) => c !== skip && !c.disabled && c.querySelector('.pt-face img')!.getAttribute('src') === `/thumb/${file}`)!;
    const first = of(a);
    const second = of(b, first);
    act(() => first.click());
    act(() => second.click());
    await later(760);
  }

  it('without copy groups deals photos as self pairs over two rounds and never asks about them', async () => {
    vi.useFakeTimers();
    const host = await mount(<Twins paused={false} reduced={false} pictures={pictures()} />, {
      game_twins: [],
      game_photos: photos(dated(2001, 2002, 2003)),
    });
    expect(host.calls.slice(0, 2)).toEqual([
      ['game_twins', { count: 24 }],
      ['game_photos', { dated: 24, undated: 0 }],
    ]);
    expect(root.querySelectorAll('.pt-card')).toHaveLength(6);
    const messages: string[] = [];
    for (const f of [1, 2, 3]) {
      await matchFiles(f, f);
      messages.push(texts('.pg-msg > span')[0]);
      expect(button('These two are not the same!')).toBeUndefined();
    }
    expect(messages.slice(0, 2)).toEqual(['Twins! +10', 'Twins! +20 · 2 in a row']);
    expect(messages[2]).toMatch(/^Round clear! \+\d+ bonus$/);
    await later(1000);
    expect(texts('.pg-hud > span')[0]).toMatch(/ points · round 2 of 2$/);
    for (const f of [1, 2, 3]) await matchFiles(f, f);
    expect(texts('.pg-over > b')[0]).toMatch(/^All twins found · \d+ points$/);
    expect(texts('.pg-best')).toEqual(['New best!']);
    expect(Number(localStorage.getItem('pm-game-twins-best'))).toBeGreaterThan(60 + 60);
  });

  it('a miss turns both cards back and resets the combo', async () => {
    vi.useFakeTimers();
    await mount(<Twins paused={false} reduced pictures={pictures()} />, {
      game_twins: [],
      game_photos: photos(dated(2001, 2002, 2003, 2004)),
    });
    await matchFiles(1, 2);
    expect(texts('.pg-msg > span')[0]).toBe('Not a pair. Try again.');
    expect(root.querySelectorAll('.pt-card.open')).toHaveLength(0);
    expect(played.filter((p) => p === 'miss')).toHaveLength(1);
  });

  it.each([
    ['a burst pair offers the note and sends it', 'burst', null, 'Thanks, noted. Nothing in your plan changed.', 'Noted'],
    ['a failed note takes the mark back', 'lookalike', refuse('no group 5'), "Couldn't save that note right now.", 'These two are not the same!'],
    ['an exact copy offers no note', 'duplicate', null, null, null],
  ])('%s', async (_name, cls, feedback, message, after) => {
    vi.useFakeTimers();
    const host = await mount(<Twins paused={false} reduced={false} pictures={pictures()} />, {
      game_twins: [{ group_id: 5, class: cls, a: 10, b: 11 }],
      game_photos: photos(dated(2001, 2002)),
      game_feedback: feedback ?? null,
    });
    await matchFiles(10, 11);
    if (message === null) {
      expect(button('These two are not the same!')).toBeUndefined();
      return;
    }
    expect(texts('.pt-note .tag')).toEqual([cls === 'burst' ? 'Burst shots' : 'Look-alikes']);
    await click('These two are not the same!');
    expect(host.calls.filter(([n]) => n === 'game_feedback')).toEqual([['game_feedback', { groupId: 5, kind: 'not_same' }]]);
    expect(texts('.pg-msg > span')[0]).toBe(message);
    expect(root.querySelector('.pt-note')!.textContent).toContain(after);
  });

  it.each([
    ['both requests fail', { game_twins: refuse('database is locked'), game_photos: refuse('database is locked') }, []],
    ['pictures do not load', { game_twins: [], game_photos: photos(dated(2001, 2002, 2003)) }, [2]],
  ])('shows the empty state when %s, and tries again', async (_name, answers, missing) => {
    const host = await mount(<Twins paused={false} reduced={false} pictures={pictures(missing)} />, answers);
    expect(texts('.pg-empty > b')).toEqual(['Not enough photos yet']);
    await click('Try again');
    expect(host.names().filter((n) => n === 'game_twins')).toHaveLength(2);
  });
});

describe('Guess the Year', () => {
  const setSlider = (year: number) => {
    const input = root.querySelector<HTMLInputElement>('.gy-slider')!;
    input.value = String(year);
    act(() => void input.dispatchEvent(new Event('input', { bubbles: true })));
  };
  const enter = () =>
    act(() => void root.querySelector('.pg')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));

  it('scores a dated guess and finds a new oldest photo', async () => {
    localStorage.setItem('pm-game-oldest-year', '1990');
    await mount(<GuessYear paused={false} reduced={false} pictures={pictures()} />, {
      game_photos: photos(dated(1985), [], { file_id: 1, year: 1985 }),
    });
    expect(root.querySelector('.gy-slider')!.getAttribute('min')).toBe('1950');
    setSlider(1987);
    enter();
    await act(settle);
    expect(texts('.gy-result > b')).toEqual(['2 years off +50']);
    expect(texts('.gy-oldest-pop')).toEqual(['New oldest photo found: 1985!']);
    expect(played.at(-1)).toBe('found');
    expect(texts('.gy-year')).toEqual(['1985']);
    await click('See the result');
    expect(texts('.pg-over > b')).toEqual(['50 points']);
    expect(root.querySelector('.gy-oldest figcaption')!.textContent).toBe('Oldest photo found so far 1985');
  });

  it.each([
    ['saved', null, 'Saved as a suggested date: 2011', 'keep', '5'],
    ['refused', refuse('This photo already has a date.'), "Couldn't save the suggestion right now.", 'error', '0'],
  ])('a suggested year for an undated photo, %s', async (_name, failure, result, sound, points) => {
    const host = await mount(<GuessYear paused={false} reduced={false} pictures={pictures()} />, {
      game_photos: photos([], [77]),
      game_suggest_year: failure ?? null,
    });
    expect(texts('.gy-note b')).toEqual(['This one has no date.']);
    setSlider(2011);
    await click('Suggest 2011');
    expect(host.calls.filter(([n]) => n === 'game_suggest_year').at(-1)).toEqual(['game_suggest_year', { fileId: 77, year: 2011 }]);
    expect(texts('.gy-result')[0]).toContain(result);
    expect(played.at(-1)).toBe(sound);
    expect(texts('.pg-hud b')[0]).toBe(points);
  });

  it('with no photos says so', async () => {
    await mount(<GuessYear paused={false} reduced={false} pictures={pictures()} />, { game_photos: refuse('x') });
    expect(texts('.pg-empty > b')).toEqual(['No photos to guess yet']);
  });

  it('ignores Enter while paused', async () => {
    await mount(<GuessYear paused reduced={false} pictures={pictures()} />, { game_photos: photos(dated(2001)) });
    enter();
    await act(settle);
    expect(root.querySelector('.gy-result')).toBeNull();
  });
});

describe('Marmix Sort', () => {
  const key = (k: string) => act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));

  it('sorts 1990s prints against the decades around them', async () => {
    await mount(<Sort paused={false} reduced pictures={pictures()} />, {
      game_photos: photos(dated(1991, 1992, 1993, 1994, 1995, 1996)),
    });
    expect(texts('.rs-label')).toEqual(['1980s', '1990s', '2000s']);
    key('2');
    expect(root.querySelector('.rs-flash')).toBeNull(); // not before the start
    await click('Start');
    expect(played).toContain('whoosh');
    key('2');
    expect(texts('.rs-flash')).toEqual(['+10']);
    key('1');
    expect(texts('.rs-flash')[0]).toMatch(/^That one is from 199\d$/);
    expect(root.querySelector('.rs-bucket.wrong .rs-label')!.textContent).toBe('1980s');
    for (let i = 0; i < 4; i++) key('2');
    await act(settle);
    expect(texts('.pg-over > b')).toEqual(['6 prints sorted · 50 points']);
    expect(localStorage.getItem('pm-game-sort-best')).toBe('50');
  });

  it.each([
    ['too few prints', dated(1991, 1992, 1993, 1994)],
    ['no photos', []],
  ])('shows the empty state with %s', async (_name, list) => {
    await mount(<Sort paused={false} reduced pictures={pictures()} />, { game_photos: photos(list) });
    expect(texts('.pg-empty > b')).toEqual(['Not enough dated photos yet']);
  });
});
