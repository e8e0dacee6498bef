import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AI_MISSING, AI_OFF, AI_READY, AI_SUGGESTIONS, MemoryAiNames, result, suggestion } from '../../../tests/fixtures/aiNames';
import { AiNamesPanel } from './AiNamesPanel';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
let reloads: number;
beforeEach(() => {
  // Motion allowed, so a celebration draws its sparks.
  ({ root, sounds } = openScreenRoot(() => false));
  reloads = 0;
});
afterEach(() => closeScreenRoot(root));

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 10)));

async function show(host: MemoryAiNames) {
  act(() => render(<AiNamesPanel host={host} reloadPlan={() => void reloads++} />, root));
  await settle();
}

const $ = (sel: string) => root.querySelector<HTMLElement>(sel);
const button = (name: string, scope: ParentNode = root) =>
  [...scope.querySelectorAll<HTMLButtonElement>('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent?.trim()) === name) ?? null;
const rows = () => [...root.querySelectorAll<HTMLElement>('.ai-sug')];
const text = () => root.textContent ?? '';
const click = async (el: HTMLElement | null) => {
  expect(el).not.toBeNull();
  act(() => el!.click());
  await settle();
};
const key = async (el: HTMLElement, k: string) => {
  act(() => void el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));
  await settle();
};
const type = async (el: HTMLInputElement, value: string) => {
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
};

describe('states', () => {
  it('off: the switch shows off, no run button, and earlier suggestions can still be decided', async () => {
    const host = new MemoryAiNames(AI_OFF, AI_SUGGESTIONS);
    await show(host);
    const toggle = $('[role="switch"]')!;
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect($('.ai-card')!.className).toBe('ai-card');
    expect(text()).toContain('Off. Your folders get names from old folders, albums, places and time.');
    expect(button('Suggest names')).toBeNull();
    expect(button('Suggest names again')).toBeNull();
    expect($('.dates-sec h4')!.textContent).toBe('Suggested names2 · 1 used');
    await click(button('Use it', rows()[0]));
    expect(host.calls).toContain('decide "c:41" "accept" null');
    expect(rows()).toHaveLength(1);
  });

  it('switching on moves the switch at once and runs nothing', async () => {
    const host = new MemoryAiNames(AI_OFF);
    host.hang.add('setEnabled');
    await show(host);
    await click($('[role="switch"]'));
    expect($('[role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect(sounds).toEqual(['keep']);
    expect(host.calls).toEqual(['status', 'suggestions', 'setEnabled true']);
    expect(button('Suggest names')).not.toBeNull();
  });

  it('client missing: the note with "Check again", no run button; checking again asks for the status', async () => {
    const host = new MemoryAiNames(AI_MISSING);
    await show(host);
    expect($('.ai-note[role="status"]')!.textContent).toMatch(/^Claude's command line tool isn't on this computer\./);
    expect(button('Suggest names')).toBeNull();
    host.current = AI_READY;
    await click(button('Check again'));
    expect(host.calls.filter((c) => c === 'status')).toHaveLength(2);
    expect($('.ai-note')).toBeNull();
    expect(button('Suggest names')).not.toBeNull();
  });

  it('a signed-out error shows its note with "Try again", which clears it and runs', async () => {
    const host = new MemoryAiNames(AI_READY);
    host.hang.add('run');
    await show(host);
    act(() => host.error({ code: 'not_signed_in', message: 'not_signed_in: Please run /login' }));
    await settle();
    expect(sounds).toEqual(['error']);
    expect($('.ai-note')!.textContent).toContain('Your Claude app is signed out.');
    expect($('.err-note')).toBeNull();
    expect(button('Suggest names')).toBeNull();
    await click(button('Try again'));
    expect($('.ai-note')).toBeNull();
    expect(host.calls).toContain('run');
    expect($('.ai-run')!.textContent).toContain('Starting');
    expect($('[role="switch"]')!.hasAttribute('disabled')).toBe(true);
  });

  it('a refused run shows the host\'s sentence and leaves the running state', async () => {
    const host = new MemoryAiNames(AI_READY);
    host.fail.run = 'ai_running: AI folder names are already running';
    await show(host);
    await click(button('Suggest names'));
    expect($('.ai-run')).toBeNull();
    expect($('.err-note')!.textContent).toContain('AI folder names are already running');
    expect(button('Suggest names')).not.toBeNull();
  });

  it('a failed status load keeps the panel off and says why', async () => {
    const host = new MemoryAiNames(AI_READY);
    host.fail.status = 'database is locked';
    await show(host);
    expect($('[role="switch"]')!.hasAttribute('disabled')).toBe(true);
    expect(text()).toContain('Off.');
    expect($('.err-note')).not.toBeNull();
  });

  it('a failed switch keeps its new place and shows the failure', async () => {
    const host = new MemoryAiNames(AI_OFF);
    host.fail.setEnabled = 'database is locked';
    await show(host);
    await click($('[role="switch"]'));
    expect($('[role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect($('.err-note')).not.toBeNull();
  });
});

describe('a run', () => {
  it('follows the progress, never counting past the total, and stops only on its end', async () => {
    const host = new MemoryAiNames(AI_READY);
    await show(host);
    await click(button('Suggest names'));
    expect(sounds).toEqual(['whoosh']);
    act(() => host.progress({ done: 5, total: 5, current: '' }));
    await settle();
    expect($('.ai-run')!.textContent).toContain('Looking at an event (5 of 5)');
    expect($('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('100');
    await click(button('Stop'));
    expect(host.calls).toContain('cancel');
    expect($('.ai-run')).not.toBeNull();
    act(() => host.done(result({ total: 5, stopped: { code: 'cancelled', message: 'cancelled' } })));
    await settle();
    expect($('.ai-run')).toBeNull();
    expect($('.err-note')).toBeNull();
    expect($('.ai-note')).toBeNull();
  });

  const ends = [
    { name: 'new and cached names', r: result({ total: 6, suggested: 3, cached: 2 }), says: '5 names suggested.', sound: ['ai-done'], sparks: 12 },
    { name: 'nothing new', r: result({ total: 2, skipped: 2 }), says: 'No new names this time.', sound: [], sparks: 0 },
  ];
  it.each(ends)('ends with $name', async ({ r, says, sound, sparks }) => {
    const host = new MemoryAiNames(AI_READY);
    await show(host);
    host.list = AI_SUGGESTIONS;
    act(() => host.progress({ done: 0, total: 6, current: '2019-05-03' }));
    act(() => host.done(r));
    await settle();
    expect($('.actions .muted')!.textContent).toBe(says);
    expect(sounds).toEqual(sound);
    expect(root.querySelectorAll('.spark')).toHaveLength(sparks);
    // The list is read again after the run.
    expect(host.calls.filter((c) => c === 'suggestions')).toHaveLength(2);
    expect(button('Suggest names again')).not.toBeNull();
  });

  it('a run stopped by a rate limit shows its note with "Try again"', async () => {
    const host = new MemoryAiNames(AI_READY);
    await show(host);
    act(() => host.done(result({ suggested: 2, stopped: { code: 'rate_limited', message: 'usage limit reached' } })));
    await settle();
    expect($('.ai-note')!.textContent).toContain('Your Claude account needs a short break.');
    expect(button('Try again')).not.toBeNull();
  });

  it('events after the panel went reach nothing', async () => {
    const host = new MemoryAiNames(AI_READY);
    await show(host);
    expect(host.listening).toBe(true);
    act(() => render(null, root));
    expect(host.listening).toBe(false);
  });
});

describe('suggestion rows', () => {
  const one = () => new MemoryAiNames(AI_READY, [suggestion('c:41', 'Birthday picnic', '2019/2019-05-03 Birthday picnic', { place: 'Lyon' })]);

  it('show the day, the name and where the place came from, all as text', async () => {
    const host = new MemoryAiNames(AI_READY, [
      suggestion('c:1', '<img src=x onerror="alert(1)">', '2019/2019-05-03 x', { place: '<b>Lyon</b>' }),
      suggestion('c:2', 'Zoo', '2019/2019-06-01 Zoo'),
    ]);
    await show(host);
    const [first, second] = rows();
    expect(first.querySelector('img, b b')).toBeNull();
    expect(first.querySelector('.ai-sug-name')!.textContent).toBe('2019-05-03 <img src=x onerror="alert(1)">');
    expect(first.textContent).toContain("Place from your photos' GPS: <b>Lyon</b>");
    expect(second.textContent).toContain('Suggested from the photos only');
  });

  it('using a name reloads the plan and celebrates; turning one down does neither', async () => {
    const host = new MemoryAiNames(AI_READY, [suggestion('a', 'Zoo', '2019/2019-05-03 Zoo'), suggestion('b', 'Hike', '2019/2019-06-01 Hike')]);
    await show(host);
    await click(button('No thanks', rows()[1]));
    expect(host.calls).toContain('decide "b" "reject" null');
    expect(sounds).toEqual(['putback']);
    expect(reloads).toBe(0);
    expect(root.querySelectorAll('.spark')).toHaveLength(0);
    expect(rows()).toHaveLength(1);
    await click(button('Use it', rows()[0]));
    expect(reloads).toBe(1);
    expect(root.querySelectorAll('.spark')).toHaveLength(12);
    expect($('.dates-sec')).toBeNull();
  });

  it('a name taken that day stays on its row, still pending', async () => {
    const host = one();
    host.fail.decide = 'name_taken: another event already uses 2019/2019-05-03 Birthday picnic';
    await show(host);
    await click(button('Use it'));
    expect(sounds).toEqual(['keep', 'error']);
    expect(rows()).toHaveLength(1);
    expect(rows()[0].className).toBe('ai-sug has-err');
    expect(rows()[0].querySelector('[role="alert"]')!.textContent).toBe(
      'Another folder that day already has that name. Add a word or a place to tell them apart.',
    );
    expect(reloads).toBe(0);
  });

  it('the editor: blanks save nothing, Enter saves the trimmed name, Escape stays inside', async () => {
    const host = one();
    await show(host);
    await click(button('Edit'));
    const input = $('.ev-input') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe('Birthday picnic');
    expect(input.maxLength).toBe(80);
    await type(input, '   ');
    expect(button('Save')!.disabled).toBe(true);
    await key(input, 'Enter');
    expect(host.calls.filter((c) => c.startsWith('decide'))).toEqual([]);

    const seen: string[] = [];
    const onPage = (e: KeyboardEvent) => seen.push(e.key);
    document.addEventListener('keydown', onPage);
    await key(input, 'Escape');
    document.removeEventListener('keydown', onPage);
    expect(seen).toEqual([]);
    expect($('.ev-input')).toBeNull();

    await click(button('Edit'));
    const again = $('.ev-input') as HTMLInputElement;
    expect(again.value).toBe('Birthday picnic');
    await type(again, '  Our picnic  ');
    await key(again, 'Enter');
    expect(host.calls).toContain('decide "c:41" "edit" "Our picnic"');
    expect(reloads).toBe(1);
    expect(rows()).toHaveLength(0);
  });

  it('a refused edit keeps the editor open with the error, and typing clears it', async () => {
    const host = one();
    host.fail.decide = 'apply_started: names are fixed';
    await show(host);
    await click(button('Edit'));
    const input = $('.ev-input') as HTMLInputElement;
    await type(input, 'Picnic');
    await click(button('Save'));
    expect(input.className).toBe('ev-input bad');
    expect(rows()[0].textContent).toContain('Your library is already being built, so folder names are set now.');
    await type(input, 'Picnic!');
    expect(rows()[0].querySelector('[role="alert"]')).toBeNull();
    await click(button('Cancel'));
    await click(button('Edit'));
    expect(($('.ev-input') as HTMLInputElement).value).toBe('Birthday picnic');
  });
});
