import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge/transport';
import type { ApplyStatus } from '../bridge/types';
import * as sound from '../lib/sound';
import { freshRunningStatus } from '../state/buildState';
import { deferred, FakeHost, settle, type Answer } from '../../tests/unit/fakeHost';
import { App } from './App';
import { needsOnboarding } from './onboarding';
import type { OverlayScreens, StepScreens } from './screens';

let root: HTMLElement;
let played: string[];
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
  played = [];
  vi.spyOn(sound, 'play').mockImplementation((n) => void played.push(n));
  vi.spyOn(sound, 'preloadSounds').mockImplementation(() => {});
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setTransport(null);
  vi.restoreAllMocks();
});

const status = (state: ApplyStatus['state']): ApplyStatus => ({ ...freshRunningStatus(), state });
const BASE: Record<string, Answer> = {
  list_sources: [],
  scan_summary: null,
  scan_running: false,
  app_prefs: { onboarded: true },
  set_onboarded: null,
  log_ui: null,
};

/** Screens that only say where they are, and hand out the shell's moves. */
let shellMoves: Parameters<StepScreens['import']>[0];
const stub = (name: string) => (shell: typeof shellMoves) => {
  shellMoves = shell;
  return <p class="screen">{name}</p>;
};
const ALL: StepScreens = { import: stub('import'), plan: stub('plan'), review: stub('review'), apply: stub('apply'), done: stub('done') };
const OVERLAYS: OverlayScreens = { safe: stub('checklist'), leave: stub('leave') };

async function mount(answers: Record<string, Answer>) {
  const host = new FakeHost({ ...BASE, ...answers }).install();
  act(() => render(<App screens={ALL} overlays={OVERLAYS} />, root));
  await act(settle);
  return host;
}

const shown = () => root.querySelector('.stage')!.textContent;
const banner = () => root.querySelector('.erase-banner')?.textContent ?? null;
const dialog = () => root.querySelector('[role="dialog"]');
const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text)!;
const key = (k: string, shift = false) =>
  act(() => {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
  });

describe('start', () => {
  it.each([
    ['no build', {}, 'import', null],
    ['build commands not in this build', { apply_status: undefined }, 'import', null],
    ['a paused build', { apply_status: status('paused') }, 'apply', "Not safe to erase your sources yet.The new library isn't finished yet.See the checklist"],
    ['a failed build', { apply_status: status('failed') }, 'apply', "Not safe to erase your sources yet.The new library isn't finished yet.See the checklist"],
    ['a finished, unverified build', { apply_status: status('done'), apply_receipt: { verified: false } }, 'done', 'Not safe to erase your sources yet.Run verify on the last step to check the new library first.See the checklist'],
    ['a finished build the gate calls safe', { apply_status: status('done'), apply_receipt: { verified: false }, gate_status: { safe: true, sources: [], explanation: null } }, 'done', null],
  ])('%s', async (_name, answers, step, bannerText) => {
    const a = { ...answers } as Record<string, Answer>;
    if ('apply_status' in a && a.apply_status === undefined) delete a.apply_status;
    else if (!('apply_status' in a)) a.apply_status = null;
    await mount({ ...a, app_prefs: { onboarded: false } });
    expect(shown()).toBe(step);
    expect(banner()).toBe(bannerText);
    // The welcome never covers a build under way.
    expect(dialog() !== null).toBe(bannerText === null && step === 'import');
    expect(played).toEqual([]);
  });

  it('the opening step moves once; later build changes never move the person', async () => {
    const host = await mount({ apply_status: null });
    expect(shown()).toBe('import');
    act(() => host.emit('apply-progress', status('running')));
    await act(settle);
    expect(shown()).toBe('import');
    expect(banner()).toContain("The new library isn't finished yet.");
  });

  it('asks the gate again when the build becomes done', async () => {
    const host = await mount({ apply_status: status('running'), apply_receipt: { verified: true }, gate_status: { safe: false, sources: [], explanation: null } });
    expect(host.names().filter((n) => n === 'gate_status')).toHaveLength(1);
    act(() => host.emit('apply-progress', status('done')));
    await act(settle);
    expect(host.names().filter((n) => n === 'gate_status')).toHaveLength(2);
    act(() => host.emit('gate-changed'));
    await act(settle);
    expect(host.names().filter((n) => n === 'gate_status')).toHaveLength(3);
  });
});

describe('moving between steps', () => {
  it('the step bar marks the steps before, the current one and the later ones', async () => {
    await mount({ apply_status: null });
    act(() => shellMoves.go('review'));
    const items = [...root.querySelectorAll('.stepper > li')];
    expect(items.map((li) => [li.className, li.getAttribute('aria-current'), li.textContent])).toEqual([
      ['done', null, '✓Import (done)'],
      ['done', null, '✓Plan (done)'],
      ['now', 'step', '3Review'],
      ['', null, '4Apply'],
      ['', null, '5Done'],
    ]);
    expect(root.querySelector('.app')!.className).toBe('app is-review');
    expect(played).toEqual(['whoosh']);
  });

  it('the brand button goes back to Import and the stage slides back', async () => {
    await mount({ apply_status: null });
    act(() => shellMoves.go('plan'));
    expect(root.querySelector('.stage')!.className).toBe('stage');
    act(() => root.querySelector<HTMLButtonElement>('.brand')!.click());
    expect(shown()).toBe('import');
    expect(root.querySelector('.stage')!.className).toBe('stage back');
    expect(root.querySelector('.brand')!.getAttribute('aria-label')).toBe('Photo Marmix, go to Import');
    expect(played).toEqual(['whoosh', 'whoosh']);
  });

  it('the checklist opens from the banner, hides its link while open, and going to the current step closes it', async () => {
    await mount({ apply_status: status('paused') });
    act(() => button('See the checklist').click());
    expect(shown()).toBe('checklist');
    expect(banner()).toBe("Not safe to erase your sources yet.The new library isn't finished yet.");
    act(() => shellMoves.go('apply'));
    expect(shown()).toBe('apply');
    expect(played).toEqual(['whoosh']);
  });

  it('the leave-a-cloud flow opens over Import and hands over to the checklist or to Import', async () => {
    await mount({ apply_status: null });
    act(() => shellMoves.leave('google_photos'));
    expect(shown()).toBe('leave');
    expect(root.querySelector('.stepper .now')!.textContent).toBe('1Import');
    act(() => shellMoves.leaveToChecklist());
    expect(shown()).toBe('checklist');
    act(() => shellMoves.closeOverlay());
    expect(shown()).toBe('import');
    act(() => shellMoves.leave('amazon_photos'));
    act(() => shellMoves.leaveToImport());
    expect(shown()).toBe('import');
    expect(root.querySelector('.stage')!.className).toBe('stage');
    expect(played).toEqual(['whoosh', 'whoosh']);
  });
});

describe('onboarding', () => {
  it.each([
    ['the setting says not yet', { onboarded: false }, null, true],
    ['the setting says done', { onboarded: true }, null, false],
    ['the setting cannot be read, no local key', undefined, null, true],
    ['the setting cannot be read, local key "1"', undefined, '1', false],
    ['the setting cannot be read, local key something else', undefined, '0', true],
    ['the setting cannot be read, nor the storage', undefined, undefined, false],
  ])('%s', async (_name, prefs, local, show) => {
    const prefsCall = prefs ? async () => prefs : async () => Promise.reject('Command app_prefs not found');
    expect(await needsOnboarding(prefsCall, () => local)).toBe(show);
  });

  it('is decided before the page takes a click', async () => {
    const prefs = deferred<unknown>();
    const host = new FakeHost({ ...BASE, apply_status: null, app_prefs: () => prefs.promise }).install();
    act(() => render(<App screens={ALL} overlays={OVERLAYS} />, root));
    // Not decided yet: nothing under the coming welcome can be used.
    expect(root.querySelector('.app')!.hasAttribute('inert')).toBe(true);
    expect(dialog()).toBeNull();
    prefs.resolve({ onboarded: false });
    await act(settle);
    expect(dialog()).not.toBeNull();
    expect(root.querySelector('.app')!.hasAttribute('inert')).toBe(false);
    expect(host.names()).toContain('app_prefs');
  });

  it('a welcome closed before is known from the first paint', () => {
    localStorage.setItem('pm.onboarded', '1');
    new FakeHost({ ...BASE, apply_status: null, app_prefs: { onboarded: false } }).install();
    act(() => render(<App screens={ALL} overlays={OVERLAYS} />, root));
    expect(root.querySelector('.app')!.hasAttribute('inert')).toBe(false);
    expect(dialog()).toBeNull();
  });

  it('a storage that throws counts as unreadable', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    await mount({ apply_status: null, app_prefs: undefined });
    expect(dialog()).toBeNull();
  });

  it('walks with the keys, keeps Tab inside, and closing stores the choice twice and gives focus back', async () => {
    const outside = document.createElement('button');
    document.body.append(outside);
    outside.focus();
    const host = await mount({ apply_status: null, app_prefs: { onboarded: false } });
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(root.querySelector('#onb-title')!.textContent).toBe("Hi, I'm Photo Marmix");
    expect(document.activeElement!.textContent!.trim()).toBe('Next');
    expect(root.querySelector('.onb-dots')!.getAttribute('aria-label')).toBe('Screen 1 of 2');

    key('ArrowLeft'); // nothing before the first screen
    key('ArrowRight');
    expect(root.querySelector('#onb-title')!.textContent).toBe('Add your photos');
    expect(document.activeElement!.textContent).toBe('Add a folder');
    expect(root.querySelector('.onb-dots')!.getAttribute('aria-label')).toBe('Screen 2 of 2');
    key('ArrowRight'); // nothing after the last
    key('Tab'); // from the last button round to the first
    expect(document.activeElement!.textContent).toBe('Back');
    key('Tab', true);
    expect(document.activeElement!.textContent).toBe('Add a folder');
    key('ArrowLeft');
    expect(root.querySelector('#onb-title')!.textContent).toBe("Hi, I'm Photo Marmix");
    expect(host.names()).not.toContain('set_onboarded');

    key('Escape');
    await act(settle);
    expect(dialog()).toBeNull();
    expect(localStorage.getItem('pm.onboarded')).toBe('1');
    expect(host.calls.filter(([c]) => c === 'set_onboarded')).toEqual([['set_onboarded', { done: true }]]);
    expect(document.activeElement).toBe(outside);
    expect(played).toEqual(['whoosh', 'whoosh', 'tick']);
    outside.remove();
  });

  it.each([
    ['Skip', [], ['tick'], null],
    ['Later', ['Next'], ['whoosh', 'tick'], null],
    ['Add a folder', ['Next'], ['whoosh'], { directory: true, multiple: true }],
    ['Add Takeout zips', ['Next'], ['whoosh'], { multiple: true, filters: [{ name: 'Zip', extensions: ['zip'] }] }],
  ])('"%s" closes it', async (last, before, sounds, picker) => {
    const host = await mount({ apply_status: null, app_prefs: { onboarded: false }, set_onboarded: () => Promise.reject('database is locked'), 'plugin:dialog|open': null });
    for (const b of before) act(() => button(b).click());
    act(() => button(last).click());
    await act(settle);
    expect(dialog()).toBeNull();
    expect(localStorage.getItem('pm.onboarded')).toBe('1');
    expect(played).toEqual(sounds);
    const asked = host.calls.filter(([c]) => c === 'plugin:dialog|open').map(([, a]) => a.options);
    expect(asked).toEqual(picker ? [picker] : []);
    // A failed set_onboarded shows nothing.
    expect(root.querySelector('[role="alert"]')).toBeNull();
  });
});
