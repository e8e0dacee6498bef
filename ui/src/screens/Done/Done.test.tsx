import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Receipt, SourceEntry, VerifyResult } from '../../bridge/types';
import type { BuildState } from '../../state/buildState';
import { cloudProof, PLANS, savingsFor } from '../../../tests/fixtures/safety';
import { deferred, FakeHost } from '../../../tests/unit/fakeHost';
import { Done, type DoneHost } from './index';
import { TidyGame } from './TidyGame';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
let reduce = true;
beforeEach(() => {
  reduce = true;
  ({ root, sounds } = openScreenRoot(() => reduce));
});
afterEach(() => {
  closeScreenRoot(root);
  vi.useRealTimers();
});

const RECEIPT: Receipt = {
  files_in: 120,
  kept: 100,
  set_aside: 12,
  proven_copies: 8,
  bytes_library: 1e9,
  bytes_recovery: 1e8,
  bytes_freed: 4.2e9,
  accounted: 120,
  lost: 0,
  verified: false,
  last_check: null,
};

type Build = Pick<BuildState, 'receipt' | 'loadReceipt'>;

function harness(receipt: Receipt | null, over: Partial<DoneHost> = {}, loaded: Receipt | null = receipt) {
  const moves: string[] = [];
  const build: Build = { receipt, loadReceipt: vi.fn(async () => loaded) };
  const host: DoneHost = {
    runVerify: vi.fn(async (): Promise<VerifyResult> => ({ files: 120, ok: 120, problems: 0 })),
    openLibrary: vi.fn(async () => null),
    openManifest: vi.fn(async () => null),
    analysisCounts: vi.fn(async () => null),
    ...over,
  };
  const draw = () =>
    act(() =>
      render(
        <Done build={{ ...build }} gate={null} host={host} startOver={() => moves.push('import')} openChecklist={() => moves.push('checklist')} />,
        root,
      ),
    );
  return { build, host, moves, draw };
}

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent!.trim() === text) ?? null;
const note = () => root.querySelector('.verify-card .err-note')?.textContent ?? null;

describe('opening the page', () => {
  it.each([
    ['no receipt stored', null, 'No library built yet'],
    ['a receipt loaded late', RECEIPT, 'Storage receipt'],
  ])('%s', async (_name, loaded, shows) => {
    const h = harness(null, {}, loaded);
    h.draw();
    expect(root.textContent).toContain('Printing your receipt');
    await settle();
    h.build.receipt = loaded;
    h.draw();
    expect(h.build.loadReceipt).toHaveBeenCalledTimes(1);
    expect(root.textContent).toContain(shows);
  });

  it('does not reload a receipt it already has, and cheers after 500 ms', () => {
    vi.useFakeTimers();
    const h = harness(RECEIPT);
    h.draw();
    expect(h.build.loadReceipt).not.toHaveBeenCalled();
    vi.advanceTimersByTime(499);
    expect(sounds).not.toContain('levelup');
    vi.advanceTimersByTime(1);
    expect(sounds).toContain('levelup');
  });

  it.each([
    ['nothing lost', 0, 'completeness ok'],
    ['a lost file', 1, 'completeness warn'],
  ])('completeness with %s', (_name, lost, cls) => {
    harness({ ...RECEIPT, lost }).draw();
    expect(root.querySelector('.completeness')!.className).toBe(cls);
  });
});

describe('Run verify', () => {
  it('shows the result, plays its sound and reloads the receipt', async () => {
    const h = harness(RECEIPT, { runVerify: vi.fn(async () => ({ files: 120, ok: 117, problems: 3 })) });
    h.draw();
    act(() => button('Run verify')!.click());
    expect(button('Checking\u2026')!.disabled).toBe(true);
    await settle();
    expect(root.querySelector('[role="status"].verify-line')!.textContent).toBe('3 problems in 120 files. Keep your sources until this is fixed.');
    expect(sounds).toEqual(['scan-start', 'error']);
    expect(h.build.loadReceipt).toHaveBeenCalledTimes(1);
    expect(button('Run verify')!.disabled).toBe(false);
  });

  it('a failure keeps the shown result and says why', async () => {
    const stored = { ...RECEIPT, verified: true, last_check: { files: 120, ok: 120, problems: 0, at: 1 } };
    const h = harness(stored, { runVerify: () => Promise.reject('The manifest isn\u2019t readable.') });
    h.draw();
    expect(root.textContent).toContain('Verified');
    act(() => button('Run verify')!.click());
    await settle();
    expect(root.querySelector('.verify-line')!.textContent).toBe('All 120 files read back and match. Nothing lost.');
    expect(note()).toContain('The manifest isn\u2019t readable.');
    expect(h.build.loadReceipt).not.toHaveBeenCalled();
  });
});

describe('opening the library and the manifest', () => {
  it('says the file manager, and ticks when it opened', async () => {
    const h = harness(RECEIPT);
    h.draw();
    act(() => button('Open library in the file manager')!.click());
    await settle();
    expect(h.host.openLibrary).toHaveBeenCalledTimes(1);
    expect(sounds).toContain('tick');
  });

  it('View manifest clears an earlier error before it calls; Open library leaves it', async () => {
    const manifest = deferred<null>();
    const h = harness(RECEIPT, {
      openLibrary: () => Promise.reject('The library folder does not exist yet.'),
      openManifest: () => manifest.promise,
    });
    h.draw();
    act(() => button('Open library in the file manager')!.click());
    await settle();
    expect(note()).toContain('The library folder does not exist yet.');
    act(() => button('Open library in the file manager')!.click());
    expect(note()).toContain('The library folder does not exist yet.');
    act(() => button('View manifest')!.click());
    expect(note()).toBeNull();
    manifest.reject("The manifest isn't written yet.");
    await settle();
    expect(note()).toContain("The manifest isn't written yet.");
  });
});

describe('the tidy-up game', () => {
  const marm = () => root.querySelector<HTMLButtonElement>('.cb-marm')!;
  const gone = () => root.querySelectorAll('.cb-print.gone').length;

  it('with reduced motion starts tidied', () => {
    act(() => render(<TidyGame bytesFreed={4.2e9} />, root));
    expect(gone()).toBe(9);
    expect(marm().disabled).toBe(true);
    expect(marm().getAttribute('aria-label')).toBe('The marmix');
    expect(marm().style.left).toBe('50%');
    expect(marm().style.top).toBe('74%');
    expect(root.querySelector('.cb-bag')!.textContent).toBe('4.20 GB');
  });

  it('gathers every print once, and a second press does nothing', () => {
    reduce = false;
    vi.useFakeTimers();
    act(() => render(<TidyGame bytesFreed={0} />, root));
    expect(marm().getAttribute('aria-label')).toBe('Let the marmix tidy up');
    expect(root.querySelector('.cb-hint')!.textContent).toBe('Tap the marmix to tidy up');
    act(() => marm().click());
    act(() => marm().click());
    expect(sounds).toEqual(['gather']);
    act(() => void vi.advanceTimersByTime(2830));
    expect(gone()).toBe(5);
    expect(root.querySelector('.cb-say')!.textContent).toBe('Oops!');
    act(() => void vi.advanceTimersByTime(6210 - 2830));
    expect(gone()).toBe(9);
    expect(root.querySelector('.cb-stage')!.classList.contains('ph-done')).toBe(true);
    expect(root.querySelector('.cb-say')!.textContent).toBe('0 B you can get back!');
    expect(sounds.filter((s) => s === 'catch')).toHaveLength(9);
    expect(sounds.filter((s) => s === 'miss')).toHaveLength(1);
    expect(sounds[sounds.length - 1]).toBe('levelup');
    act(() => marm().click());
    expect(sounds.filter((s) => s === 'gather')).toHaveLength(1);
  });

  it('drops its timers when it disappears', () => {
    reduce = false;
    vi.useFakeTimers();
    act(() => render(<TidyGame bytesFreed={1e9} />, root));
    act(() => marm().click());
    act(() => render(null, root));
    vi.advanceTimersByTime(10_000);
    expect(sounds).toEqual(['gather']);
  });
});

describe('the cloud section', () => {
  afterEach(() => localStorage.clear());
  const takeout: SourceEntry = { id: 2, kind: 'takeout_zip', path: '/tmp/t.zip', read_only: true, placeholders: 0, packages: 0, files: 40 };
  const folder: SourceEntry = { ...takeout, id: 1, kind: 'folder', path: '/tmp/p' };

  it('proves the export among the sources with the plans the flow stored, in the section headed by its service', async () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service: 'google_photos', step: 4, plans: { google_one: 'google_one_2tb' } }));
    const fake = new FakeHost({
      cloud_proof: cloudProof(),
      cloud_only_items: [],
      storage_plans: PLANS,
      savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    }).install();
    const host: DoneHost = {
      runVerify: vi.fn(),
      openLibrary: vi.fn(),
      openManifest: vi.fn(),
      analysisCounts: vi.fn(async () => null),
    };
    await act(async () =>
      render(<Done build={{ receipt: RECEIPT, loadReceipt: vi.fn() }} gate={null} sources={[folder, takeout]} host={host} startOver={() => {}} openChecklist={() => {}} />, root),
    );
    await settle();
    await settle();
    const section = root.querySelector('.done-cards .cloud-slot');
    expect(section?.querySelector('h2')?.textContent).toBe('Leaving Google Photos');
    expect(fake.calls.filter(([c]) => c === 'cloud_proof').map(([, a]) => a.sourceId)).toEqual([2, 2]);
    expect(fake.calls.filter(([c]) => c === 'savings').map(([, a]) => a.planIds)).toEqual([['google_one_2tb']]);
    expect(section?.querySelector('.p5-usd')?.textContent).toBe('$99.99');
    // The certificate counts the same plans.
    expect(fake.calls.filter(([c]) => c === 'certificate').map(([, a]) => a.planIds)).toEqual([['google_one_2tb']]);
  });
});
