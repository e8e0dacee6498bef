import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cloudItems, cloudProof, PLANS, savingsFor } from '../../../tests/fixtures/safety';
import { deferred, FakeHost, refuse, settle } from '../../../tests/unit/fakeHost';
import type { CloudProof as Proof } from '../../bridge/types';
import type { ChosenPlans } from '../LeaveCloud/rules';
import { CloudProof } from '.';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => ({ root, sounds } = openScreenRoot(() => false)));
afterEach(() => closeScreenRoot(root));

function host(proof: Proof | (() => unknown), over: Record<string, unknown> = {}) {
  return new FakeHost({
    cloud_proof: proof,
    cloud_only_items: (args: Record<string, unknown>) => {
      const offset = Number(args.offset);
      return cloudItems(offset, Math.max(0, Math.min(Number(args.limit), proofTotal - offset)));
    },
    storage_plans: PLANS,
    savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    ...over,
  }).install();
}
let proofTotal = 30;

async function show(sourceId: number | null = 3, plans: ChosenPlans = {}, setPlans = (_p: ChosenPlans) => {}) {
  await act(async () => render(<CloudProof sourceId={sourceId} plans={plans} setPlans={setPlans} />, root));
  await act(settle);
}
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const text = () => root.textContent ?? '';

describe('the proof', () => {
  it('30 cloud-only photos: 24, then all 30 after "Show more"', async () => {
    proofTotal = 30;
    const fake = host(cloudProof({ cloud_only: 30 }));
    await show();
    expect(root.querySelectorAll('.p5-only-grid li')).toHaveLength(24);
    await act(async () => button('Show more')!.click());
    await act(settle);
    expect(root.querySelectorAll('.p5-only-grid li')).toHaveLength(30);
    expect(button('Show more')).toBeUndefined();
    expect(fake.calls.filter(([c]) => c === 'cloud_only_items').map(([, a]) => [a.offset, a.limit])).toEqual([
      [0, 24],
      [24, 24],
    ]);
    expect(sounds.at(-1)).toBe('tick');
  });

  it('past 240 tiles only the rows near the view are drawn, each saying its place in the whole', async () => {
    proofTotal = 300;
    host(cloudProof({ cloud_only: 300 }));
    // A grid ten 64 px tiles wide (rows of 70 px) in a view 700 px tall: half a view is drawn around it.
    let top = 0;
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const width = this.classList.contains('p5-only-grid') ? 694 : 0;
      return { width, height: 0, top, bottom: top, left: 0, right: width, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    // The browser reports the grid's size as it lays the grid out.
    const resized: Array<() => void> = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(report: () => void) {
          resized.push(report);
        }
        observe() {}
        disconnect() {}
      },
    );
    const height = Object.getOwnPropertyDescriptor(window, 'innerHeight');
    Object.defineProperty(window, 'innerHeight', { value: 700, configurable: true });
    try {
      await show();
      for (let i = 0; i < 20 && button('Show more'); i++) {
        await act(async () => button('Show more')!.click());
        await act(settle);
      }
      expect(button('Show more')).toBeUndefined();
      await act(async () => resized.forEach((report) => report()));
      const grid = root.querySelector('.p5-only-grid') as HTMLElement;
      const tiles = () => [...grid.querySelectorAll('li')];
      expect(tiles()).toHaveLength(150);
      expect([tiles()[0].getAttribute('aria-posinset'), tiles()[0].getAttribute('aria-setsize')]).toEqual(['1', '300']);
      expect([grid.style.paddingTop, grid.style.paddingBottom]).toEqual(['0px', '1050px']);

      top = -1000;
      await act(async () => {
        window.dispatchEvent(new Event('scroll'));
        await new Promise((r) => setTimeout(r, 50));
      });
      expect(tiles()).toHaveLength(210);
      expect(tiles()[0].getAttribute('aria-posinset')).toBe('91');
      expect(tiles().at(-1)?.getAttribute('aria-posinset')).toBe('300');
      expect([grid.style.paddingTop, grid.style.paddingBottom]).toEqual(['630px', '0px']);
    } finally {
      if (height) Object.defineProperty(window, 'innerHeight', height);
      else delete (window as { innerHeight?: number }).innerHeight;
    }
  });

  it('no cloud-only items: none asked, and says so', async () => {
    const fake = host(cloudProof({ cloud_only: 0, also_elsewhere: 0 }));
    await show();
    expect(fake.names()).not.toContain('cloud_only_items');
    expect(text()).toContain('Everything in the export was already on your disks too.');
  });

  it.each([
    ['complete', cloudProof(), 'levelup', 'Missing: 0', true],
    ['incomplete', cloudProof({ complete: false, missing: 14 }), 'found', '14 not found yet', true],
    ['before the build', cloudProof({ complete: false, library_done: false }), 'found', 'Missing: 0', false],
  ])('%s', async (_name, proof, played, pill, readBack) => {
    host(proof);
    await show();
    expect(sounds).toContain(played);
    expect(root.querySelector('.p5-proof-pills')?.textContent).toContain(pill);
    expect(text().includes('read back and checked')).toBe(readBack);
    expect(text().includes('This is the plan. Once your library is built, every copy is checked again.')).toBe(!proof.library_done);
  });

  it('an export without albums shows only "Not in an album", undated items last', async () => {
    host(cloudProof({ by_album: [], not_in_album: 50, by_year: [{ year: null, items: 3, cloud_only: 0 }, { year: 2001, items: 47, cloud_only: 0 }] }));
    await show();
    expect([...root.querySelectorAll('.p5-bar-label')].map((e) => e.textContent)).toEqual(['Not in an album']);
    expect([...root.querySelectorAll('.p5-year small')].map((e) => e.textContent)).toEqual(["'01", 'No date']);
  });

  it('a failed proof replaces the panel by the error note', async () => {
    host(refuse('database is locked'));
    await show();
    expect(root.querySelector('.p5-proof')).toBeNull();
    expect(root.querySelector('.err-note')).toBeTruthy();
  });

  it('an answer for an earlier source is dropped', async () => {
    const first = deferred<Proof>();
    const fake = host(() => first.promise);
    await show(3);
    fake.answers.cloud_proof = cloudProof({ total: 77, missing: 0 });
    await show(4);
    await act(async () => first.resolve(cloudProof({ total: 5, missing: 0 })));
    await act(settle);
    expect(root.querySelector('.p5-proof-num b')?.textContent).toContain('of 77');
  });
});

describe('the savings receipt', () => {
  it('no plan asks savings with an empty list', async () => {
    const fake = host(cloudProof());
    await show();
    expect(fake.calls.filter(([c]) => c === 'savings').map(([, a]) => a.planIds)).toEqual([[]]);
    expect(text()).toContain('Pick a plan to see your yearly savings.');
  });

  it('plan rows in storage order, the other group optional, a choice stored', async () => {
    host(cloudProof());
    const chosen: ChosenPlans[] = [];
    await show(3, {}, (p) => chosen.push(p));
    const rows = [...root.querySelectorAll('.p5-planrow')];
    expect(rows.map((r) => r.querySelector('.p5-planrow-label')?.textContent)).toEqual(['Google One', 'Amazon Photos (optional)']);
    expect([...rows[0].querySelectorAll('button b')].map((b) => b.textContent)).toEqual(['100 GB', '200 GB', '2 TB']);
    await act(async () => (rows[0].querySelectorAll('button')[3] as HTMLButtonElement).click());
    expect(chosen).toEqual([{ google_one: 'google_one_2tb' }]);
    expect(sounds.at(-1)).toBe('tick');
  });

  it('a chosen plan shows the yearly total', async () => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce'), media: q }));
    host(cloudProof());
    await show(3, { google_one: 'google_one_2tb', amazon_photos: 'amazon_photos_1tb' });
    expect(root.querySelector('.p5-usd')?.textContent).toBe('$159.98');
    expect(text()).toContain('by leaving Google One + Amazon Photos');
  });

  it('a failed savings shows a small note that a later answer clears', async () => {
    const fake = host(cloudProof(), { savings: refuse('choose one Google One plan') });
    await show(3, {});
    expect(root.querySelector('.p5-receipt .err-note')).toBeTruthy();
    fake.answers.savings = (args: Record<string, unknown>) => savingsFor(args.planIds as string[]);
    await show(3, { google_one: 'google_one_100gb' });
    expect(root.querySelector('.p5-receipt .err-note')).toBeNull();
  });
});
