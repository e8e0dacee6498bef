import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge/transport';
import * as sound from '../lib/sound';
import { deferred, FakeHost, refuse, settle, type Answer } from '../../tests/unit/fakeHost';
import { Footer } from './Footer';

let root: HTMLElement;
let played: string[];
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  played = [];
  vi.spyOn(sound, 'play').mockImplementation((n) => void played.push(n));
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setTransport(null);
  vi.restoreAllMocks();
});

const BASE: Record<string, Answer> = {
  attributions: ['GeoNames: places of 15,000 people and more, CC BY 4.0', 'Natural Earth land outline, public domain'],
  'plugin:app|version': '0.9.1',
  'plugin:resources|close': null,
};

async function mount(answers: Record<string, Answer> = {}) {
  const host = new FakeHost({ ...BASE, ...answers }).install();
  act(() => render(<Footer />, root));
  return host;
}
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text || b.getAttribute('aria-label') === text);
const click = async (text: string) => {
  const b = button(text);
  if (!b) throw new Error(`no button ${text}`);
  act(() => b.click());
  await act(settle);
};
const openAbout = () => click('About, updates and help');
const dialog = () => root.querySelector<HTMLElement>('[role="dialog"]');
const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;

describe('opening and closing', () => {
  it('asks for the credits once, the version at every opening, and gives the focus back to the link', async () => {
    const host = await mount();
    await openAbout();
    expect(played).toEqual(['tick']);
    expect(document.activeElement).toBe(dialog());
    expect(text('.about-version')).toBe('Version 0.9.1');
    expect([...root.querySelectorAll('.credits b')].map((b) => b.textContent)).toEqual(['GeoNames: ']);
    await click('Close');
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(button('About, updates and help'));
    await openAbout();
    act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(dialog()).toBeNull();
    expect(host.names().filter((n) => n === 'attributions')).toHaveLength(1);
    expect(host.names().filter((n) => n === 'plugin:app|version')).toHaveLength(2);
  });

  it.each([
    ['failed credits and version', { attributions: refuse('database is locked'), 'plugin:app|version': refuse('no') }],
    ['an empty list and version', { attributions: [], 'plugin:app|version': '' }],
  ])('%s', async (_name, answers) => {
    await mount(answers);
    await openAbout();
    expect(text('.about-version')).toBe('Version unknown');
    expect(root.textContent).toContain("Credits are in the app's documentation.");
  });

  it('closes on a press on the backdrop itself, not inside the dialog', async () => {
    await mount();
    await openAbout();
    act(() => void dialog()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(dialog()).not.toBeNull();
    act(() => void root.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(dialog()).toBeNull();
  });
});

describe('updates', () => {
  const HANDLE = { rid: 7, currentVersion: '0.9.1', version: '1.0.0', date: null, body: null };

  it('checks, installs with progress and restarts', async () => {
    const install = deferred<null>();
    const host = await mount({
      'plugin:updater|check': HANDLE,
      'plugin:updater|download_and_install': () => install.promise,
      'plugin:process|restart': null,
    });
    await openAbout();
    await click('Check for updates');
    expect(text('.about-status')).toBe('Version 1.0.0 is ready.');
    await click('Install and restart');
    expect(text('.about-status')).toBe('Downloading…');
    expect(button('Check for updates')!.disabled).toBe(true);
    expect(button('Install and restart')).toBeUndefined();
    const emit = (event: string, data: unknown, rid = 7) =>
      act(() => host.emit('update-download', { rid, event, data }));
    emit('Started', { contentLength: 1000 });
    emit('Progress', { chunkLength: 250 });
    emit('Progress', { chunkLength: 500 }, 8); // another handle's download
    expect(text('.about-status')).toBe('Downloading… 25%');
    emit('Progress', { chunkLength: 900 });
    expect(text('.about-status')).toBe('Downloading… 100%');
    install.resolve(null);
    await act(settle);
    expect(host.calls.filter(([n]) => n.startsWith('plugin:updater') || n === 'plugin:process|restart')).toEqual([
      ['plugin:updater|check', {}],
      ['plugin:updater|download_and_install', { rid: 7 }],
      ['plugin:process|restart', {}],
    ]);
  });

  it('says when the running version is the latest, and a check cannot start twice', async () => {
    const answer = deferred<null>();
    const host = await mount({ 'plugin:updater|check': () => answer.promise });
    await openAbout();
    await click('Check for updates');
    expect(text('.about-status')).toBe('Checking for updates…');
    expect(button('Check for updates')!.disabled).toBe(true);
    answer.resolve(null);
    await act(settle);
    expect(text('.about-status')).toBe('You have the latest version.');
    expect(root.querySelector('.about-status svg')).not.toBeNull();
    expect(host.names().filter((n) => n === 'plugin:updater|check')).toHaveLength(1);
  });

  it.each([
    ['a failed check', { 'plugin:updater|check': refuse('error sending request: tls handshake') }, 'error sending request: tls handshake', 0],
    [
      'a refused install',
      { 'plugin:updater|check': HANDLE, 'plugin:updater|download_and_install': refuse('signature does not match the release key') },
      'signature does not match the release key',
      1,
    ],
  ])('%s shows the sentence with the failure under "Details"', async (_name, answers, detail, released) => {
    const host = await mount(answers);
    await openAbout();
    await click('Check for updates');
    if (button('Install and restart')) await click('Install and restart');
    expect(text('.about-status')).toBe("Couldn't check for updates. Check your connection and try again.");
    expect(text('.about-details .err-detail')).toBe(detail);
    expect(button('Install and restart')).toBeUndefined();
    expect(button('Check for updates')!.disabled).toBe(false);
    expect(host.names()).not.toContain('plugin:process|restart');
    // A release found is let go once it cannot be installed any more.
    expect(host.names().filter((n) => n === 'plugin:resources|close')).toHaveLength(released);
  });

  it('lets go of a release found but not installed when the dialog closes', async () => {
    const host = await mount({ 'plugin:updater|check': HANDLE });
    await openAbout();
    await click('Check for updates');
    await click('Close');
    expect(host.calls.at(-1)).toEqual(['plugin:resources|close', { rid: 7 }]);
  });
});

describe('diagnostics export', () => {
  it('proposes a dated text file and says where it was saved', async () => {
    const host = await mount({
      'plugin:dialog|save': '/home/ana/Desktop/report.txt',
      export_diagnostics: (args: Record<string, unknown>) => args.outPath,
    });
    await openAbout();
    await click('Export diagnostics');
    const options = host.calls.find(([n]) => n === 'plugin:dialog|save')![1].options as Record<string, unknown>;
    expect(options.defaultPath).toMatch(/^photo-marmix-diagnostics-\d{4}-\d{2}-\d{2}\.txt$/);
    expect(options.filters).toEqual([{ name: 'Text', extensions: ['txt'] }]);
    expect(host.calls.at(-1)).toEqual(['export_diagnostics', { outPath: '/home/ana/Desktop/report.txt' }]);
    expect(text('.about-saved')).toBe('Saved. Attach it to an email to support@photomarmix.veldane.net.');
    expect(played.at(-1)).toBe('found');
  });

  it('does nothing when no place was picked', async () => {
    const host = await mount({ 'plugin:dialog|save': null, export_diagnostics: '/x' });
    await openAbout();
    await click('Export diagnostics');
    expect(host.names()).not.toContain('export_diagnostics');
    expect(text('.about-export')).toBe('');
  });

  it.each([
    ['inside a source', 'inside_source', 'Save it somewhere outside your sources, so they stay exactly as they are.'],
    ['a technical failure', 'No space left on device (os error 28)', 'The disk is full. Make some room, or pick a folder on a bigger disk, then try again.'],
  ])('a refusal %s shows its sentence and the dialog stays usable', async (_name, failure, sentence) => {
    await mount({ 'plugin:dialog|save': '/home/ana/Pictures/d.txt', export_diagnostics: refuse(failure) });
    await openAbout();
    await click('Export diagnostics');
    expect(text('.about-export .err-line')).toBe(sentence);
    expect(played.at(-1)).toBe('error');
    expect(button('Export diagnostics')!.disabled).toBe(false);
  });
});
