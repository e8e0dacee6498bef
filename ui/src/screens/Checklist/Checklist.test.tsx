import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backupRecord, backupStatus, GATE_MIXED, GATE_SAFE, sourceGate } from '../../../tests/fixtures/safety';
import { FakeHost, refuse, settle } from '../../../tests/unit/fakeHost';
import type { GateStatus } from '../../bridge/types';
import { Checklist } from '.';
import * as rules from './rules';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => {
  ({ root, sounds } = openScreenRoot(() => false));
  localStorage.clear();
});
afterEach(() => closeScreenRoot(root));

function host(over: Record<string, unknown> = {}) {
  return new FakeHost({
    backup_records: [],
    backup_status: null,
    backup_check_target: (args: Record<string, unknown>) => ({ folder: `${args.path}/Photo Marmix backup`, ok: true, refused: null }),
    start_backup: null,
    start_backup_verify: null,
    cancel_backup: true,
    run_verify: { files: 3, ok: true, problems: 0 },
    reveal_in_finder: null,
    'plugin:dialog|open': '/media/b/Copies',
    ...over,
  }).install();
}

async function show(gate: GateStatus | null, refresh = async () => {}) {
  await act(async () => {
    render(<Checklist gate={gate} refresh={refresh} close={() => {}} />, root);
  });
  await act(settle);
}
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const click = async (text: string) => {
  await act(async () => button(text)!.click());
  await act(settle);
};
const text = () => root.textContent ?? '';

describe('opening', () => {
  it('a stored folder whose disk is gone shows its refusal beside the button, silently', async () => {
    localStorage.setItem('pm.backupFolder', '/media/gone');
    host({ backup_check_target: { folder: '/media/gone', ok: false, refused: 'not_writable' } });
    await show(GATE_MIXED);
    expect(root.querySelector('.p5-target-msg.bad')?.textContent).toContain(
      "Photo Marmix can't write to that folder. Check the disk isn't locked or read-only.",
    );
    expect(root.querySelector('.err-note')).toBeNull();
    expect(sounds).not.toContain('error');
  });

  it('picks up a running backup and asks the gate again', async () => {
    const fake = host({ backup_status: backupStatus({ done_files: 7, total_files: 10, done_bytes: 0, total_bytes: 0 }) });
    const refresh = vi.fn(async () => {});
    await show(GATE_MIXED, refresh);
    expect(refresh).toHaveBeenCalled();
    expect(fake.names()).toEqual(expect.arrayContaining(['backup_records', 'backup_status']));
    expect(root.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')).toBe('70');
    expect(button('Cancel')).toBeTruthy();
  });

  it('lists only the newest 8 earlier runs', async () => {
    host({ backup_records: Array.from({ length: 11 }, (_, i) => backupRecord({ id: 11 - i })) });
    await show(GATE_MIXED);
    expect(root.querySelectorAll('.p5-records li')).toHaveLength(8);
  });
});

describe('celebrating passing sources', () => {
  it.each([
    ['a safe source without a second_copy item does not pass', { ...GATE_SAFE, sources: [sourceGate({ items: sourceGate().items.slice(0, 2) })] }, 0],
    ['each passing source once', { ...GATE_SAFE, sources: [sourceGate(), sourceGate({ source_id: 9 })] }, 2],
    ['the mixed gate has one', GATE_MIXED, 1],
  ])('%s', async (_name, gate, want) => {
    host();
    await show(gate);
    expect(root.querySelectorAll('.p5-safe')).toHaveLength(want);
    expect(sounds.filter((s) => s === 'levelup')).toHaveLength(want);
    // The same gate again does not celebrate again.
    await show({ ...gate });
    expect(sounds.filter((s) => s === 'levelup')).toHaveLength(want);
  });

  it('reopening celebrates again', async () => {
    host();
    await show(GATE_SAFE);
    act(() => render(null, root));
    await show(GATE_SAFE);
    expect(sounds.filter((s) => s === 'levelup')).toHaveLength(2);
  });
});

describe('a gate change', () => {
  // The host answers every "gate-changed" with the whole gate as new objects.
  const gate = (passing: number): GateStatus => ({
    safe: false,
    explanation: null,
    sources: Array.from({ length: 6 }, (_, i) =>
      i < passing
        ? sourceGate({ source_id: i + 1, source_path: `/media/d${i + 1}` })
        : structuredClone({ ...GATE_MIXED.sources[2], source_id: i + 1, source_path: `/media/d${i + 1}` }),
    ),
  });

  it.each([
    ['one source passing draws only its card', 1, [1]],
    ['nothing changed draws no card', 0, []],
  ])('%s', async (_name, passing, want) => {
    host();
    await show(gate(0));
    const drawn = vi.spyOn(rules, 'orderedChecks');
    await show(gate(passing));
    // The passing card is drawn for its checks and again for its celebration.
    expect([...new Set(drawn.mock.calls.map(([s]) => s.source_id))]).toEqual(want);
    expect(root.querySelectorAll('.p5-gate.safe')).toHaveLength(passing);
    expect(root.querySelectorAll('.p5-gate')).toHaveLength(6);
  });
});

describe('the second copy', () => {
  it('a chosen folder is checked, remembered and offered', async () => {
    const fake = host();
    await show(GATE_MIXED);
    await click('Choose backup folder');
    expect(fake.calls.find(([c]) => c === 'plugin:dialog|open')?.[1]).toMatchObject({ options: { directory: true, multiple: false } });
    expect(text()).toContain('Good spot for your second copy.');
    expect(localStorage.getItem('pm.backupFolder')).toBe('/media/b/Copies');
    expect(sounds).toContain('found');
    expect(button('Choose another folder')).toBeTruthy();
  });

  it('a refused folder is not remembered', async () => {
    host({ backup_check_target: { folder: '/home/ana/Pictures/x', ok: false, refused: 'inside_source' } });
    await show(GATE_MIXED);
    await click('Choose backup folder');
    expect(localStorage.getItem('pm.backupFolder')).toBeNull();
    expect(button('Make my second copy')).toBeUndefined();
    expect(sounds).toContain('error');
  });

  it('a second start while one runs shows the refusal in the error note', async () => {
    localStorage.setItem('pm.backupFolder', '/media/b');
    host({ start_backup: refuse('backup_running') });
    await show(GATE_MIXED);
    await click('Make my second copy');
    expect(root.querySelector('.err-note')?.textContent).toContain('A second copy is already being made. Wait for it to finish.');
    expect(root.querySelector('[role=progressbar]')).toBeNull();
  });

  it.each([
    [
      'cancelled: the bar goes at once and a toast says so',
      { kind: 'create', record: backupRecord({ result: 'cancelled' }), cancelled: true, error: null },
      { bar: false, toast: 'Stopped. Nothing in the backup was replaced.', note: null, sound: 'putback' },
    ],
    [
      'made and checked',
      { kind: 'create', record: backupRecord(), cancelled: false, error: null },
      { bar: true, toast: 'Second copy made and checked', note: null, sound: 'scan-done' },
    ],
    [
      'a check that matched',
      { kind: 'verify', record: backupRecord({ kind: 'verify' }), cancelled: false, error: null },
      { bar: true, toast: 'Backup checked: every file matches', note: null, sound: 'scan-done' },
    ],
    [
      'mismatches without an error text',
      { kind: 'create', record: backupRecord({ result: 'failed', mismatched: 2 }), cancelled: false, error: null },
      { bar: true, toast: null, note: "Some files in the backup don't match. See the latest run below.", sound: 'error' },
    ],
    [
      'a refusal code as the error',
      { kind: 'create', record: null, cancelled: false, error: 'same_volume' },
      { bar: true, toast: null, note: 'That folder is on the same disk as your new library.', sound: 'error' },
    ],
  ])('a finished run, %s', async (_name, done, want) => {
    localStorage.setItem('pm.backupFolder', '/media/b');
    const fake = host();
    await show(GATE_MIXED);
    await click('Make my second copy');
    expect(sounds).toContain('scan-start');
    fake.answers.backup_records = done.record ? [done.record] : [];
    await act(async () => fake.emit('backup-done', done));
    await act(settle);
    expect(!!root.querySelector('[role=progressbar]')).toBe(want.bar);
    expect(root.querySelector('.p5-toast')?.textContent ?? null).toBe(want.toast);
    if (want.note) expect(root.querySelector('.err-note')?.textContent).toContain(want.note);
    else expect(root.querySelector('.err-note')).toBeNull();
    expect(sounds.at(-1)).toBe(want.sound);
    if (done.record) expect(root.querySelector('.p5-records li')).toBeTruthy();
  });
});

describe('reading the library back', () => {
  it.each([
    ['passes', { files: 12840, ok: true, problems: 0 }, 'All 12,840 files read back and match.', 'scan-done'],
    ['has problems', { files: 12840, ok: true, problems: 1 }, "Some files didn't match. Keep your sources until this is fixed.", 'error'],
  ])('%s', async (_name, result, want, played) => {
    host({ run_verify: result });
    const refresh = vi.fn(async () => {});
    await show(GATE_MIXED, refresh);
    refresh.mockClear();
    await click('Run verify');
    expect(root.querySelector('.p5-verified')?.textContent).toBe(want);
    expect(sounds.at(-1)).toBe(played);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('a failure is the error note, in plain words', async () => {
    host({ run_verify: refuse('read /lib/a.jpg: Input/output error (os error 5)') });
    await show(GATE_MIXED);
    await click('Run verify');
    expect(root.querySelector('.err-note')?.textContent).toContain('The disk had trouble reading.');
    expect(button('Run verify')?.disabled).toBe(false);
  });

  it('a failed reveal is a bad toast', async () => {
    host({ reveal_in_finder: refuse('The folder is not there anymore.') });
    await show(GATE_SAFE);
    await click('Show in the file manager');
    expect(root.querySelector('.p5-toast.bad')?.textContent).toBe('The folder is not there anymore.');
  });
});
