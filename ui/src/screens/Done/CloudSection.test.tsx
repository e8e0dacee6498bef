import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cloudItems, cloudProof, PLANS, savingsFor } from '../../../tests/fixtures/safety';
import { deferred, FakeHost, refuse, settle } from '../../../tests/unit/fakeHost';
import type { SourceEntry, SourceKind } from '../../bridge/types';
import * as sound from '../../lib/sound';
import type { ChosenPlans } from '../LeaveCloud/rules';
import { CloudSection } from './CloudSection';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  localStorage.clear();
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce'), media: q }));
  vi.spyOn(sound, 'play').mockImplementation(() => {});
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const source = (id: number, kind: SourceKind): SourceEntry => ({
  id,
  kind,
  path: `/tmp/s${id}`,
  read_only: true,
  placeholders: 0,
  packages: 0,
  files: 10,
});

function host(over: Record<string, unknown> = {}) {
  return new FakeHost({
    cloud_proof: cloudProof(),
    cloud_only_items: (args: Record<string, unknown>) => cloudItems(Number(args.offset), 0),
    storage_plans: PLANS,
    savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    ...over,
  }).install();
}

async function show(sources: SourceEntry[], opts: { stored?: string | null; plans?: ChosenPlans; setPlans?: (p: ChosenPlans) => void } = {}) {
  await act(async () =>
    render(
      <CloudSection
        sources={sources}
        storedService={opts.stored ?? null}
        plans={opts.plans ?? {}}
        setPlans={opts.setPlans ?? (() => {})}
        openChecklist={() => {}}
      />,
      root,
    ),
  );
  await act(settle);
}
const heading = () => root.querySelector('.cloud-slot h2')?.textContent ?? null;
const proofAsks = (fake: FakeHost) => fake.calls.filter(([c]) => c === 'cloud_proof').map(([, a]) => a.sourceId);

describe('whether the section shows', () => {
  it.each([
    ['no cloud export: nothing asked, nothing shown', [source(1, 'folder')], null, [], null],
    ['a Takeout zip', [source(1, 'folder'), source(2, 'takeout_zip')], null, [2, 2], 'Leaving Google Photos'],
    ['the stored Amazon export over Google Photos', [source(2, 'takeout_zip'), source(5, 'amazon')], 'amazon_photos', [5, 5], 'Leaving Amazon Photos'],
    ['an iCloud export alone', [source(4, 'icloud')], null, [4, 4], 'Your iCloud export'],
  ])('%s', async (_name, sources, stored, asks, shows) => {
    const fake = host();
    await show(sources, { stored });
    // The section asks once to learn whether to show; the panel asks again for its own.
    expect(proofAsks(fake)).toEqual(asks);
    expect(heading()).toBe(shows);
  });

  it('a refused proof shows no section', async () => {
    const fake = host({ cloud_proof: refuse('source 2 is not a cloud export') });
    await show([source(2, 'takeout_zip')]);
    expect(proofAsks(fake)).toEqual([2]);
    expect(root.innerHTML).toBe('');
  });

  it('a late reply for an earlier choice is ignored', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const replies = [first, second];
    const fake = host({ cloud_proof: () => replies.shift()!.promise });
    await show([source(5, 'amazon')]);
    await show([source(5, 'amazon'), source(2, 'takeout_zip')]);
    expect(proofAsks(fake)).toEqual([5, 2]);
    fake.answers.cloud_proof = cloudProof();
    await act(async () => second.resolve(cloudProof()));
    await act(settle);
    await act(async () => first.resolve(cloudProof({ service: 'amazon_photos' })));
    await act(settle);
    expect(heading()).toBe('Leaving Google Photos');
    expect(proofAsks(fake)).toEqual([5, 2, 2]);
  });

  it('a change that keeps the choice asks again but leaves the panel in place', async () => {
    const fake = host();
    await show([source(2, 'takeout_zip')]);
    const panel = root.querySelector('.p5-proof');
    await show([source(2, 'takeout_zip'), source(8, 'amazon')]);
    expect(proofAsks(fake)).toEqual([2, 2, 2]);
    expect(root.querySelector('.p5-proof')).toBe(panel);
  });
});

describe('a plan chosen in the section', () => {
  const pickGoogleTwoTb = async () => {
    const row = [...root.querySelectorAll('.p5-planrow')].find((r) => r.querySelector('.p5-planrow-label')?.textContent?.startsWith('Google One'))!;
    await act(async () => (row.querySelectorAll('button')[3] as HTMLButtonElement).click());
  };
  const stored = () => JSON.parse(localStorage.getItem('pm.leave') ?? 'null');

  it.each([
    ['none stored: a fresh flow at the proof', null, [source(5, 'amazon')], { service: 'amazon_photos', step: 4, plans: { google_one: 'google_one_2tb' } }],
    [
      'a stored flow keeps its place',
      JSON.stringify({ service: 'google_photos', step: 2, plans: { amazon_photos: 'amazon_photos_1tb' } }),
      [source(2, 'takeout_zip')],
      { service: 'google_photos', step: 2, plans: { google_one: 'google_one_2tb' } },
    ],
    [
      'an unreadable stored flow is replaced',
      '{not json',
      [source(2, 'takeout_zip')],
      { service: 'google_photos', step: 4, plans: { google_one: 'google_one_2tb' } },
    ],
  ])('%s', async (_name, before, sources, want) => {
    if (before !== null) localStorage.setItem('pm.leave', before);
    host();
    const kept: ChosenPlans[] = [];
    await show(sources, { setPlans: (p) => kept.push(p) });
    await pickGoogleTwoTb();
    expect(kept).toEqual([{ google_one: 'google_one_2tb' }]);
    expect(stored()).toEqual(want);
  });
});
