import { describe, expect, it } from 'vitest';
import type { ApplyStatus, ApplySummary } from '../../bridge/types';
import { freshRunningStatus } from '../../state/buildState';
import {
  addPrint,
  applyPage,
  buildPercent,
  confirmLines,
  meterPercent,
  phaseText,
  progressAction,
  progressError,
  progressLine,
  progressTitle,
  stepText,
  summaryLines,
  timeText,
} from './rules';

const status = (over: Partial<ApplyStatus> = {}): ApplyStatus => ({ ...freshRunningStatus(), ...over });

describe('which page the step shows', () => {
  it.each([
    ['first status read outstanding', false, null, 'waiting'],
    ['outstanding even with a status', false, status(), 'waiting'],
    ['no build', true, null, 'summary'],
    ['a running build', true, status(), 'progress'],
    ['a failed build', true, status({ state: 'failed' }), 'progress'],
    ['a finished build', true, status({ state: 'done' }), 'progress'],
  ] as const)('%s', (_name, ready, s, want) => {
    expect(applyPage(ready, s)).toBe(want);
  });
});

describe('build percent', () => {
  it.each([
    ['done is always whole, whatever the figures', status({ state: 'done', work_done: 1, work_total: 10 }), 100],
    ['the whole build when counted', status({ work_done: 25, work_total: 200, done_bytes: 90, total_bytes: 100 }), 12.5],
    ['work counted but none done yet', status({ work_total: 200, done_bytes: 90, total_bytes: 100 }), 0],
    ['work past its total stops at 100', status({ work_done: 230, work_total: 200 }), 100],
    ['no work total: the phase bytes', status({ done_bytes: 30, total_bytes: 120 }), 25],
    ['a zero work total falls back to bytes', status({ work_done: 0, work_total: 0, done_bytes: 60, total_bytes: 120 }), 50],
    ['bytes past their total stop at 100', status({ done_bytes: 130, total_bytes: 120 }), 100],
    ['nothing counted', status({ total_bytes: 0 }), 0],
  ])('%s', (_name, s, want) => {
    expect(buildPercent(s)).toBe(want);
  });

  it.each([
    ['running at exactly 0 is indeterminate', status(), null],
    ['paused at 0 shows 0', status({ state: 'paused' }), 0],
    ['failed at 0 shows 0', status({ state: 'failed' }), 0],
    ['running with progress shows it', status({ done_bytes: 1, total_bytes: 4 }), 25],
    ['done with no figures shows 100', status({ state: 'done' }), 100],
  ])('meter: %s', (_name, s, want) => {
    expect(meterPercent(s)).toBe(want);
  });
});

describe('the lines under the title', () => {
  it.each([
    ['copy', 'Copying your photos into the new library'],
    ['recovery', 'Filling the Set Aside folder'],
    ['verify', 'Reading everything back to check it'],
    ['manifest', 'Writing the manifest'],
    ['done', 'Done'],
    ['tidy_up', 'tidy_up'],
  ])('phase %s', (phase, want) => {
    expect(phaseText(phase)).toBe(want);
  });

  it.each([
    ['running', status({ phase: 'verify' }), 'Building your library\u2026', 'Reading everything back to check it'],
    ['paused', status({ state: 'paused', phase: 'copy' }), 'Paused. Pick up any time.', 'Copying your photos into the new library'],
    ['failed says nothing was lost, not the phase', status({ state: 'failed', phase: 'copy' }), 'Something stopped the build', 'Nothing was lost. Resume to try again from where it stopped.'],
    ['done', status({ state: 'done', phase: 'done' }), 'Your library is built!', 'Done'],
  ])('%s', (_name, s, title, line) => {
    expect(progressTitle(s.state)).toBe(title);
    expect(progressLine(s)).toBe(line);
  });
});

describe('beside the meter', () => {
  it.each([
    ['running, no estimate yet', status({ eta_secs: null }), 'working out the time left'],
    ['running, under a minute', status({ eta_secs: 40 }), 'less than a minute left'],
    ['running, minutes', status({ eta_secs: 600 }), 'about 10 minutes left'],
    ['paused reads Paused even with an old estimate', status({ state: 'paused', eta_secs: 600 }), 'Paused'],
    ['failed shows no time', status({ state: 'failed', eta_secs: 600 }), null],
    ['done shows no time', status({ state: 'done', eta_secs: 0 }), null],
  ])('time: %s', (_name, s, want) => {
    expect(timeText(s)).toBe(want);
  });

  it.each([
    ['files and bytes', status({ total_files: 1200, total_bytes: 5e9 }), 300.4, 1.24e9, 'This step: 300 of 1,200 files \u00b7 1.2 GB of 5.0 GB'],
    ['files only when no byte total', status({ total_files: 80, total_bytes: 0 }), 12, 0, 'This step: 12 of 80 files'],
    ['nothing without a file total', status({ total_files: 0, total_bytes: 5e9 }), 0, 1e9, null],
    ['nothing once done', status({ state: 'done', total_files: 80, total_bytes: 100 }), 80, 100, null],
    ['shown while paused', status({ state: 'paused', total_files: 80 }), 40, 0, 'This step: 40 of 80 files'],
  ])('step figures: %s', (_name, s, files, bytes, want) => {
    expect(stepText(s, files, bytes)).toBe(want);
  });
});

describe('error and button of the progress page', () => {
  it.each([
    ['the shell error wins', 'backup_running', status({ state: 'failed', error: 'No space left on device (os error 28)' }), 'backup_running'],
    ['a failed build shows its own', null, status({ state: 'failed', error: 'No space left on device (os error 28)' }), 'No space left on device (os error 28)'],
    ['a failed build without text shows none', null, status({ state: 'failed', error: null }), null],
    ['a running build ignores a stale status error', null, status({ error: 'old' }), null],
  ])('%s', (_name, shell, s, want) => {
    expect(progressError(shell, s)).toBe(want);
  });

  it.each([
    ['running', 'pause'],
    ['paused', 'resume'],
    ['failed', 'resume'],
    ['done', 'receipt'],
  ] as const)('%s offers %s', (state, want) => {
    expect(progressAction(state)).toBe(want);
  });
});

const SUMMARY: ApplySummary = {
  library: '/media/ana/Big/Library',
  files_in: 12_841,
  kept: 11_020,
  kept_bytes: 80e9,
  set_aside: 300,
  set_aside_bytes: 2e9,
  proven_copies: 1_521,
  proven_bytes: 4e9,
  merged_copies: 0,
  merged_bytes: 0,
  unresolved_groups: 0,
};

describe('the summary list', () => {
  const ALL = '12,841 files from your sources are all accounted for.';
  const SAME = 'Your source files stay exactly as they are.';
  it.each([
    ['neither merged copies nor open groups', {}, [ALL, SAME]],
    ['one merged copy', { merged_copies: 1, merged_bytes: 4_200_000 }, [ALL, '1 proven same photo also keeps its own copy in Set Aside (4 MB).', SAME]],
    ['merged copies', { merged_copies: 1_204, merged_bytes: 3.2e9 }, [ALL, '1,204 proven same photos also keep their own copies in Set Aside (3.2 GB).', SAME]],
    ['one open group', { unresolved_groups: 1 }, [ALL, "1 group you didn't decide stays as it is: every photo in it is kept.", SAME]],
    ['open groups after merged copies', { merged_copies: 2, merged_bytes: 2000, unresolved_groups: 61 }, [
      ALL,
      '2 proven same photos also keep their own copies in Set Aside (2 KB).',
      "61 groups you didn't decide stay as they are: every photo in them is kept.",
      SAME,
    ]],
  ])('%s', (_name, over, want) => {
    expect(summaryLines({ ...SUMMARY, ...over })).toEqual(want);
  });

  it('the confirmation names the folder and the counts', () => {
    expect(confirmLines(SUMMARY, 'Library')).toEqual({
      main: '300 files go to Set Aside inside your new library; your source files stay unchanged.',
      small: '11,020 files are copied into Library and checked byte by byte. You can pause any time.',
    });
  });
});

describe('falling prints', () => {
  it('draw drift and turn from their ranges and keep the six newest', () => {
    const draws = [0, 1, 0.5, 0.25];
    let i = 0;
    const random = () => draws[i++ % draws.length];
    let prints = addPrint([], 1, random);
    expect(prints).toEqual([{ key: 1, drift: -120, angle: 30 }]);
    prints = addPrint(prints, 2, random);
    expect(prints[1]).toEqual({ key: 2, drift: -180, angle: -15 });
    for (let k = 3; k <= 9; k++) prints = addPrint(prints, k, random);
    expect(prints.map((p) => p.key)).toEqual([4, 5, 6, 7, 8, 9]);
    for (const p of prints) {
      expect(p.drift).toBeGreaterThanOrEqual(-240);
      expect(p.drift).toBeLessThanOrEqual(-120);
      expect(Math.abs(p.angle)).toBeLessThanOrEqual(30);
    }
  });
});
