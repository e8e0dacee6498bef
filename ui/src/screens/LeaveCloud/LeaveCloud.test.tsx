import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cloudProof, PLANS, savingsFor } from '../../../tests/fixtures/safety';
import { SOURCES } from '../../../tests/fixtures/scan';
import { FakeHost, refuse, settle } from '../../../tests/unit/fakeHost';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';
import type { SourceEntry } from '../../bridge/types';
import { LeaveCloud, type LeaveExit } from '.';

let root: HTMLElement;
let sounds: string[];
let exits: LeaveExit[];
beforeEach(() => {
  ({ root, sounds } = openScreenRoot(() => false));
  exits = [];
  localStorage.clear();
});
afterEach(() => closeScreenRoot(root));

const TAKEOUT = SOURCES[2];
function host(over: Record<string, unknown> = {}) {
  return new FakeHost({
    open_url: null,
    cloud_proof: cloudProof({ cloud_only: 0 }),
    storage_plans: PLANS,
    savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    ...over,
  }).install();
}

async function show(service: 'google_photos' | 'amazon_photos', sources: SourceEntry[], buildDone: boolean, startScan = async () => {}) {
  await act(async () =>
    render(
      <LeaveCloud
        service={service}
        sources={sources}
        buildDone={buildDone}
        scanRunning={false}
        addZips={async () => {}}
        addFolders={async () => {}}
        startScan={startScan}
        exit={(how) => exits.push(how)}
      />,
      root,
    ),
  );
  await act(settle);
}
const button = (text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const current = () => root.querySelector('.p5-wsteps [aria-current=step]')?.textContent;
const stored = () => JSON.parse(localStorage.getItem('pm.leave') ?? 'null');

describe('the flow', () => {
  it('a finished library with a Takeout source opens on the proof', async () => {
    const fake = host();
    await show('google_photos', [SOURCES[0], TAKEOUT], true);
    expect(current()).toBe('4Proof');
    expect(fake.calls.find(([c]) => c === 'cloud_proof')?.[1]).toEqual({ sourceId: TAKEOUT.id });
    expect(stored()).toEqual({ service: 'google_photos', step: 4, plans: {} });
  });

  it('a stored step 4 whose export went away settles on step 2, "Next" waiting for an export', async () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service: 'google_photos', step: 4, plans: { google_one: 'google_one_2tb' } }));
    host();
    await show('google_photos', [SOURCES[0]], true);
    expect(current()).toBe('2Add it');
    expect(button('Next')?.disabled).toBe(true);
    await show('google_photos', [SOURCES[0], TAKEOUT], false);
    expect(button('Next')?.disabled).toBe(false);
  });

  it('switching the service keeps the plans and settles the step for the other', async () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service: 'google_photos', step: 3, plans: { google_one: 'google_one_2tb' } }));
    host();
    await show('google_photos', [TAKEOUT], false);
    await act(async () => button('Amazon Photos')!.click());
    expect(current()).toBe('1Export');
    expect(stored()).toEqual({ service: 'amazon_photos', step: 1, plans: { google_one: 'google_one_2tb' } });
    expect(sounds.at(-1)).toBe('tick');
  });

  it('step 4 without a source of the service asks for the export', async () => {
    host();
    await show('amazon_photos', [TAKEOUT], true);
    await act(async () => button('I have my export')!.click());
    expect(current()).toBe('2Add it');
    expect(root.textContent).toContain("The sources you added don't look like a Amazon Photos export.");
  });

  it('the export page opens through the host; a failure shows in the note', async () => {
    const fake = host({ open_url: refuse('No application knows how to open that address.') });
    await show('google_photos', [], false);
    await act(async () => button('Open Google Takeout')!.click());
    await act(settle);
    expect(fake.calls.find(([c]) => c === 'open_url')?.[1]).toEqual({ url: 'https://takeout.google.com/' });
    expect(root.querySelector('.err-note')?.textContent).toContain('No application knows how to open that address.');
  });

  it('"Start the scan" waits for the start, then hands over to Import', async () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service: 'google_photos', step: 3, plans: {} }));
    host();
    const started: string[] = [];
    await show('google_photos', [TAKEOUT], false, async () => {
      await Promise.resolve();
      started.push('scan');
    });
    await act(async () => button('Start the scan')!.click());
    await act(settle);
    expect(started).toEqual(['scan']);
    expect(exits).toEqual(['flow']);
  });

  it('the step bar lets the person go back, and forward only one allowed step', async () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service: 'google_photos', step: 2, plans: {} }));
    host();
    await show('google_photos', [], false);
    const steps = [...root.querySelectorAll('.p5-wsteps button')] as HTMLButtonElement[];
    expect(steps.map((b) => b.disabled)).toEqual([false, false, true, true]);
    await act(async () => steps[0].click());
    expect(current()).toBe('1Export');
    expect(sounds.at(-1)).toBe('whoosh');
  });
});
