import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge/transport';
import type { ApplyStatus, ScanProgress, SourceEntry } from '../bridge/types';
import type { SoundName } from '../lib/sound';
import { FakeHost, deferred, refuse, settle, type Answer } from '../../tests/unit/fakeHost';
import { BuildStore, freshRunningStatus } from './buildState';
import { ComparisonStore } from './comparisonState';
import { GateStore } from './gateState';
import { ScanStore, ZIP_PICKER, type ScanState } from './scanState';

afterEach(() => setTransport(null));

function source(id: number, path: string): SourceEntry {
  return { id, path, kind: 'folder', read_only: false, placeholders: 0, packages: 0, files: 0 };
}
const PROGRESS: ScanProgress = {
  files_seen: 1200, files_read: 900, bytes_seen: 5e9, bytes_read: 4e9,
  files_total: null, bytes_total: null, elapsed_secs: 3, read_rate: 1e8, eta_secs: null, current_source: '/p',
};
const summary = (complete: boolean, files = 3) => ({ summary: { complete, files }, ledger: { files, missing: 0 }, ledger_complete: true });

/** A started store over a fake host, with the sounds it played. */
async function started<S extends { start(): void }>(make: (env: { play(n: SoundName): void }) => S, answers: Record<string, Answer>) {
  const host = new FakeHost(answers).install();
  const sounds: SoundName[] = [];
  const store = make({ play: (n) => sounds.push(n) });
  store.start();
  await settle();
  return { host, sounds, store };
}

const SCAN_LOADS = { list_sources: [source(1, '/a')], scan_summary: null, scan_running: false };

describe('scan state', () => {
  it.each([
    ['all answer', SCAN_LOADS, { sources: [source(1, '/a')], running: false, summary: null, error: null }],
    ['a scan already runs', { ...SCAN_LOADS, scan_running: true, scan_summary: summary(false) }, { running: true, summary: summary(false), error: null }],
    ['a load fails', { ...SCAN_LOADS, list_sources: refuse('database is locked') }, { sources: [], error: 'database is locked' }],
    ['a command is not in this build', { list_sources: [], scan_summary: null }, { running: false, error: null }],
  ])('start: %s', async (_name, answers, want) => {
    const { store } = await started((env) => new ScanStore(env), answers);
    expect(store.get()).toMatchObject(want);
  });

  it.each([
    ['progress is kept whole', 'scan-progress', PROGRESS, { progress: PROGRESS, running: true }, []],
    ['a complete scan', 'scan-done', summary(true), { running: false, summary: summary(true), sources: [source(1, '/a'), source(2, '/b')] }, ['scan-done']],
    ['a scan stopped early', 'scan-done', summary(false), { running: false, summary: summary(false) }, ['putback']],
    ['a failed scan', 'scan-error', 'Cannot open /x: Permission denied', { running: false, error: 'Cannot open /x: Permission denied' }, ['error']],
  ])('event: %s', async (_name, event, payload, want, sounds) => {
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, scan_running: true });
    run.host.answers.list_sources = [source(1, '/a'), source(2, '/b')];
    run.host.emit(event, payload);
    await settle();
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });

  it('a failed source reload after a scan keeps the list and shows nothing', async () => {
    const run = await started((env) => new ScanStore(env), SCAN_LOADS);
    run.host.answers.list_sources = refuse('database is locked');
    run.host.emit('scan-done', summary(true));
    await settle();
    expect(run.store.get()).toMatchObject({ sources: [source(1, '/a')], error: null });
  });

  const added = [source(1, '/a'), source(2, '/p1'), source(3, '/p2'), source(4, '/p3')];
  it.each([
    ['all three added', [], { sources: added, error: null }, ['/p1', '/p2', '/p3'], ['found']],
    ['the second refused', ['/p2'], { sources: [source(1, '/a')], error: 'Pick a folder or a full path.' }, ['/p1', '/p2'], ['error']],
    ['the first refused', ['/p1'], { sources: [source(1, '/a')], error: 'Pick a folder or a full path.' }, ['/p1'], ['error']],
  ])('adding folders: %s', async (_name, refused, want, tried, sounds) => {
    const run = await started((env) => new ScanStore(env), {
      ...SCAN_LOADS,
      'plugin:dialog|open': ['/p1', '/p2', '/p3'],
      add_source: ({ path }: Record<string, unknown>) => {
        if ((refused as string[]).includes(path as string)) throw 'Pick a folder or a full path.';
        return added.slice(0, added.findIndex((s) => s.path === path) + 1);
      },
    });
    await run.store.get().addFolders();
    expect(run.host.calls.filter(([c]) => c === 'add_source').map(([, a]) => a.path)).toEqual(tried);
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });

  it.each([
    ['all added', [], true, ['found']],
    ['one refused', ['/t2'], false, ['error']],
  ])('typed paths: %s', async (_name, refused, answer, sounds) => {
    const run = await started((env) => new ScanStore(env), {
      ...SCAN_LOADS,
      add_source: ({ path }: Record<string, unknown>) => {
        if ((refused as string[]).includes(path as string)) throw 'Pick a folder or a full path.';
        // As the host answers: every source so far, each with its own id.
        return [source(1, '/a'), ...['/t1', '/t2'].slice(0, path === '/t1' ? 1 : 2).map((p, i) => source(2 + i, p))];
      },
    });
    expect(await run.store.get().addPaths(['/t1', '/t2'])).toBe(answer);
    expect(run.sounds).toEqual(sounds);
  });

  const GONE = 'Cannot open /media/usb/Fotos: No such file or directory (os error 2)';
  it.each([
    ['a typed path', (s: ScanState) => s.addPaths(['/media/usb/Fotos']), "There's no file or folder at that path. Check how it's typed, then try again."],
    ['a picked folder that went away', (s: ScanState) => s.addFolders(), GONE],
  ])('nothing at %s', async (_name, add, error) => {
    const run = await started((env) => new ScanStore(env), {
      ...SCAN_LOADS,
      'plugin:dialog|open': ['/media/usb/Fotos'],
      add_source: () => {
        throw GONE;
      },
    });
    await add(run.store.get());
    expect(run.store.get()).toMatchObject({ sources: [source(1, '/a')], error });
    expect(run.sounds).toEqual(['error']);
  });

  // The host answers a place that is already a source with the list as it was.
  it.each([
    ['one path, already a source', ['/a'], false, [source(1, '/a')], 'That is already one of your sources.', []],
    ['two paths, both already sources', ['/a', '/a/'], false, [source(1, '/a')], 'Those are already among your sources.', []],
    ['one new, one already a source', ['/a', '/n'], false, [source(1, '/a'), source(2, '/n')], '1 of those was already one of your sources.', ['found']],
    ['one new', ['/n'], true, [source(1, '/a'), source(2, '/n')], null, ['found']],
  ])('adding again: %s', async (_name, paths, answer, sources, error, sounds) => {
    const run = await started((env) => new ScanStore(env), {
      ...SCAN_LOADS,
      add_source: ({ path }: Record<string, unknown>) =>
        String(path).startsWith('/a') ? [source(1, '/a')] : [source(1, '/a'), source(2, '/n')],
    });
    expect(await run.store.get().addPaths(paths)).toBe(answer);
    expect(run.store.get()).toMatchObject({ sources, error });
    expect(run.sounds).toEqual(sounds);
  });

  it('a second press while a start is answering starts one scan', async () => {
    const answer = deferred<unknown>();
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, start_scan: () => answer.promise });
    const first = run.store.get().start();
    const second = run.store.get().start();
    answer.resolve(null);
    await Promise.all([first, second]);
    expect(run.host.names().filter((n) => n === 'start_scan')).toHaveLength(1);
    expect(run.store.get()).toMatchObject({ running: true, error: null });
    expect(run.sounds).toEqual(['scan-start']);
  });

  it.each([
    ['cancelled', null],
    ['cancelled with an empty list', []],
  ])('a picker %s adds nothing and keeps the error', async (_name, answer) => {
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, list_sources: refuse('database is locked'), 'plugin:dialog|open': answer });
    await run.store.get().addZips();
    expect(run.host.names()).not.toContain('add_source');
    expect(run.store.get().error).toBe('database is locked');
    expect(run.sounds).toEqual([]);
  });

  it('pickers ask for several folders, or several zip files', async () => {
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, 'plugin:dialog|open': null });
    await run.store.get().addFolders();
    await run.store.get().addZips();
    const asked = run.host.calls.filter(([c]) => c === 'plugin:dialog|open').map(([, a]) => a.options);
    expect(asked).toEqual([{ directory: true, multiple: true }, ZIP_PICKER]);
    expect(ZIP_PICKER).toEqual({ multiple: true, filters: [{ name: 'Zip', extensions: ['zip'] }] });
  });

  it.each([
    ['starts', null, { running: true, progress: null, error: null }, ['scan-start']],
    ['is refused', refuse('A scan is already running.'), { running: false, progress: null, error: 'A scan is already running.' }, ['error']],
  ])('a scan that %s', async (_name, answer, want, sounds) => {
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, start_scan: answer });
    run.host.emit('scan-progress', PROGRESS);
    await run.store.get().start();
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });

  it.each([
    ['answers', true],
    ['fails', refuse('database is locked')],
  ])('cancel %s: the scan runs on until scan-done', async (_name, answer) => {
    const run = await started((env) => new ScanStore(env), { ...SCAN_LOADS, scan_running: true, cancel_scan: answer });
    await run.store.get().cancel();
    expect(run.store.get()).toMatchObject({ running: true, error: null });
    run.host.emit('scan-done', summary(false));
    expect(run.store.get().running).toBe(false);
  });

  it('after it stopped, late answers and events change nothing', async () => {
    const late = deferred<unknown>();
    const host = new FakeHost({ ...SCAN_LOADS, list_sources: () => late.promise }).install();
    const sounds: SoundName[] = [];
    const store = new ScanStore({ play: (n) => sounds.push(n) });
    store.start();
    store.stop();
    expect(host.listening('scan-done')).toBe(0);
    late.resolve([source(9, '/late')]);
    await settle();
    expect(store.get().sources).toEqual([]);
    expect(sounds).toEqual([]);
  });
});

describe('comparison state', () => {
  const COUNTS = { classes: [{ class: 'burst', auto: false, groups: 2, files: 3, bytes: 10 }], summary: null };
  const LOADS = { analysis_counts: null, analysis_running: true };

  it.each([
    ['both answer', LOADS, { running: true, counts: null, error: null }],
    ['not in this build', {}, { running: false, counts: null, error: null }],
    ['a load fails', { ...LOADS, analysis_counts: refuse('database is locked') }, { running: true, error: 'database is locked' }],
  ])('start: %s', async (_name, answers, want) => {
    const { store } = await started((env) => new ComparisonStore(env), answers);
    expect(store.get()).toMatchObject(want);
  });

  const progress = (phase: string) => ({ phase, done: 1, total: 4 });
  it.each([
    ['progress', 'analysis-progress', progress('hashing'), { running: true, progress: progress('hashing'), error: null }, []],
    ['progress of the last phase', 'analysis-progress', progress('done'), { running: false, progress: progress('done'), error: null }, []],
    ['done', 'analysis-done', null, { running: false, progress: null, counts: COUNTS }, ['ai-done']],
    ['cancelled', 'analysis-cancelled', null, { running: false, progress: null, counts: null }, []],
    ['error', 'analysis-error', 'Wait for the scan to finish.', { running: false, progress: null, error: 'Wait for the scan to finish.' }, ['error']],
  ])('event: %s', async (_name, event, payload, want, sounds) => {
    const run = await started((env) => new ComparisonStore(env), { ...LOADS, analysis_counts: refuse('database is locked') });
    run.host.answers.analysis_counts = COUNTS;
    if (event !== 'analysis-error') expect(run.store.get().error).toBe('database is locked');
    run.host.emit('analysis-progress', progress('hashing'));
    run.host.emit(event, payload);
    await settle();
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });

  it.each([
    ['starts', null, { running: true, error: null }, []],
    ['is refused', refuse('Scan your folders first.'), { running: false, error: 'Scan your folders first.' }, ['error']],
  ])('a comparison that %s', async (_name, answer, want, sounds) => {
    const run = await started((env) => new ComparisonStore(env), { ...LOADS, analysis_running: false, start_analysis: answer });
    await run.store.get().start();
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });
});

describe('build state', () => {
  const status = (state: ApplyStatus['state'], extra: Partial<ApplyStatus> = {}): ApplyStatus => ({ ...freshRunningStatus(), state, eta_secs: 30, ...extra });
  const RECEIPT = { verified: false };

  it.each([
    ['no build yet', { apply_status: null }, { ready: true, status: null, lastState: null, receipt: null }, []],
    ['not in this build', {}, { ready: true, status: null, receipt: null, error: null }, []],
    ['the status read fails', { apply_status: refuse('database is locked') }, { ready: true, status: null, error: null }, []],
    ['a paused build', { apply_status: status('paused') }, { ready: true, status: status('paused'), lastState: 'paused', receipt: null }, []],
    ['a finished build loads its receipt', { apply_status: status('done'), apply_receipt: RECEIPT }, { ready: true, lastState: 'done', receipt: RECEIPT }, ['apply_receipt']],
  ])('start: %s', async (_name, answers, want, extraCalls) => {
    const { store, host, sounds } = await started((env) => new BuildStore(env), answers);
    expect(store.get()).toMatchObject(want);
    expect(host.names()).toEqual(['apply_status', ...extraCalls]);
    expect(sounds).toEqual([]);
  });

  it('is not ready until the status read answers', async () => {
    const late = deferred<unknown>();
    const { store } = await started((env) => new BuildStore(env), { apply_status: () => late.promise });
    expect(store.get().ready).toBe(false);
    late.resolve(null);
    await settle();
    expect(store.get().ready).toBe(true);
  });

  it.each([
    ['running twice, then done', ['running', 'running', 'done'], ['scan-done'], RECEIPT],
    ['failed twice', ['running', 'failed', 'failed'], ['error'], null],
    ['paused, running, done', ['paused', 'running', 'done'], ['scan-done'], RECEIPT],
  ] as const)('progress events: %s', async (_name, states, sounds, receipt) => {
    const run = await started((env) => new BuildStore(env), { apply_status: null, apply_receipt: RECEIPT, pause_apply: refuse('database is locked') });
    await run.store.get().pause();
    expect(run.store.get().error).toBe('database is locked');
    for (const s of states) run.host.emit('apply-progress', status(s));
    await settle();
    expect(run.store.get()).toMatchObject({ status: status(states[2]), lastState: states[2], error: null, receipt });
    expect(run.sounds).toEqual(sounds);
  });

  it.each([
    ['with no status shows a fresh running one', null, null, freshRunningStatus()],
    ['keeps the figures of a paused build', status('paused', { done_files: 7 }), null, status('running', { done_files: 7 })],
  ])('a start %s', async (_name, known, _x, want) => {
    const run = await started((env) => new BuildStore(env), { apply_status: known, start_apply: null });
    expect(await run.store.get().start()).toBe(true);
    expect(run.store.get()).toMatchObject({ status: want, lastState: 'running', error: null });
    expect(run.sounds).toEqual(['scan-start']);
  });

  it('a refused start keeps the status and reports failure', async () => {
    const run = await started((env) => new BuildStore(env), { apply_status: null, start_apply: refuse('no_library') });
    expect(await run.store.get().start()).toBe(false);
    expect(run.store.get()).toMatchObject({ status: null, error: 'no_library' });
    expect(run.sounds).toEqual(['error']);
  });

  it.each([
    ['the build pauses', true, { status: status('paused', { eta_secs: null }), lastState: 'paused', error: null }, ['putback']],
    ['no build was running', false, { status: status('running'), lastState: 'running', error: null }, []],
    ['the pause fails', refuse('database is locked'), { status: status('running'), error: 'database is locked' }, []],
  ])('pause: %s', async (_name, answer, want, sounds) => {
    const run = await started((env) => new BuildStore(env), { apply_status: status('running'), pause_apply: answer });
    await run.store.get().pause();
    expect(run.store.get()).toMatchObject(want);
    expect(run.sounds).toEqual(sounds);
  });

  it('a receipt that cannot be read leaves the one held and gives none', async () => {
    const run = await started((env) => new BuildStore(env), { apply_status: status('done'), apply_receipt: RECEIPT });
    run.host.answers.apply_receipt = refuse('database is locked');
    expect(await run.store.get().loadReceipt()).toBeNull();
    expect(run.store.get().receipt).toEqual(RECEIPT);
  });
});

describe('gate state', () => {
  const GATE = { safe: false, sources: [], explanation: 'Make a second copy first.' };
  it.each([
    ['answers', { gate_status: GATE }, GATE],
    ['not in this build', {}, null],
  ])('start: the gate %s', async (_name, answers, want) => {
    const { store } = await started((env) => new GateStore(env), answers);
    expect(store.get().gate).toEqual(want);
  });

  it('asks again on every gate-changed; a failure keeps the gate it had', async () => {
    const run = await started((env) => new GateStore(env), { gate_status: GATE });
    run.host.answers.gate_status = { ...GATE, safe: true, explanation: null };
    run.host.emit('gate-changed');
    await settle();
    expect(run.store.get().gate?.safe).toBe(true);
    run.host.answers.gate_status = refuse('database is locked');
    run.host.emit('gate-changed');
    await settle();
    expect(run.store.get().gate?.safe).toBe(true);
    expect(run.host.names()).toEqual(['gate_status', 'gate_status', 'gate_status']);
  });
});
