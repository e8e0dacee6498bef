// What the Apply step shows for a build status and a summary: which page,
// the percent, the lines under the title and beside the meter. The view only
// draws what these say.
import type { FallingPrint } from '../../art/Flights';
import type { ApplyState, ApplyStatus, ApplySummary } from '../../bridge/types';
import { formatCount, formatSize, timeLeftText } from '../../lib/formats';
import { D, E, T } from '../../lib/texts';

export type ApplyPage = 'waiting' | 'progress' | 'summary';

/** Waiting until the first status read has answered, then progress for any status, else the summary. */
export function applyPage(ready: boolean, status: ApplyStatus | null): ApplyPage {
  if (!ready) return 'waiting';
  return status ? 'progress' : 'summary';
}

/** The whole build's percent: its work when counted, else the bytes of the current phase. */
export function buildPercent(status: ApplyStatus): number {
  if (status.state === 'done') return 100;
  const workTotal = status.work_total ?? 0;
  if (workTotal > 0) return Math.min(100, ((status.work_done ?? 0) / workTotal) * 100);
  if (status.total_bytes > 0) return Math.min(100, (status.done_bytes / status.total_bytes) * 100);
  return 0;
}

/** What the meter shows: a percent, or null for a running build that has not counted anything yet. */
export function meterPercent(status: ApplyStatus): number | null {
  const p = buildPercent(status);
  return status.state === 'running' && p === 0 ? null : p;
}

const PHASES: Record<string, string> = {
  copy: 'Copying your photos into the new library',
  recovery: 'Filling the Set Aside folder',
  verify: 'Reading everything back to check it',
  manifest: 'Writing the manifest',
  done: 'Done',
};

export function phaseText(phase: string): string {
  return PHASES[phase] ? T(PHASES[phase]) : E(phase);
}

const TITLES: Record<ApplyState, string> = {
  done: 'Your library is built!',
  paused: 'Paused. Pick up any time.',
  failed: 'Something stopped the build',
  running: 'Building your library\u2026',
};

export function progressTitle(state: ApplyState): string {
  return T(TITLES[state] ?? TITLES.running);
}

export function progressLine(status: ApplyStatus): string {
  return status.state === 'failed' ? T('Nothing was lost. Resume to try again from where it stopped.') : phaseText(status.phase);
}

/** The time beside the meter: an estimate while running, "Paused" when paused, else nothing. */
export function timeText(status: ApplyStatus): string | null {
  if (status.state === 'running') return timeLeftText(status.eta_secs);
  if (status.state === 'paused') return T('Paused');
  return null;
}

/** Seconds left as the play offer is given them: only while the build runs. */
export function offerSeconds(status: ApplyStatus): number | null {
  return status.state === 'running' ? status.eta_secs : null;
}

/** "This step: a of n files · x of y", from the figures as they are shown; null when there is no step count. */
export function stepText(status: ApplyStatus, shownFiles: number, shownBytes: number): string | null {
  if (!(status.total_files > 0) || status.state === 'done') return null;
  const files = T('This step: {a} of {n} files', { a: formatCount(Math.round(shownFiles)), n: formatCount(status.total_files) });
  if (!(status.total_bytes > 0)) return files;
  return `${files} \u00b7 ${T('{a} of {b}', { a: formatSize(Math.round(shownBytes)), b: formatSize(status.total_bytes) })}`;
}

/** The error the progress page shows: the shell's own first, else the failed build's. */
export function progressError(shellError: string | null, status: ApplyStatus): string | null {
  if (shellError) return shellError;
  if (status.state === 'failed' && status.error) return E(status.error);
  return null;
}

export type ProgressAction = 'pause' | 'resume' | 'receipt';

export function progressAction(state: ApplyState): ProgressAction {
  if (state === 'running') return 'pause';
  if (state === 'done') return 'receipt';
  return 'resume';
}

/** The list under the library card. */
export function summaryLines(s: ApplySummary): string[] {
  const lines = [T('{n} files from your sources are all accounted for.', { n: formatCount(s.files_in) })];
  if (s.merged_copies > 0)
    lines.push(
      D(
        s.merged_copies,
        '1 proven same photo also keeps its own copy in Set Aside ({size}).',
        '{n} proven same photos also keep their own copies in Set Aside ({size}).',
        { n: formatCount(s.merged_copies), size: formatSize(s.merged_bytes) },
      ),
    );
  if (s.unresolved_groups > 0)
    lines.push(
      D(
        s.unresolved_groups,
        "1 group you didn't decide stays as it is: every photo in it is kept.",
        "{n} groups you didn't decide stay as they are: every photo in them is kept.",
        { n: formatCount(s.unresolved_groups) },
      ),
    );
  lines.push(T('Your source files stay exactly as they are.'));
  return lines;
}

/** The confirmation's two sentences; the library's name is empty when none is chosen. */
export function confirmLines(s: ApplySummary, libraryName: string): { main: string; small: string } {
  return {
    main: T('{n} files go to Set Aside inside your new library; your source files stay unchanged.', { n: formatCount(s.set_aside) }),
    small: T('{kept} files are copied into {lib} and checked byte by byte. You can pause any time.', {
      kept: formatCount(s.kept),
      lib: libraryName,
    }),
  };
}

/** How long a finished build stays on Apply before the Done step opens. */
export const HAND_OVER_MS = 1500;

export const PRINT_EVERY_MS = 1100;
export const PRINTS_KEPT = 6;

/** The next print falling onto the album: drift −120 to −240 pixels, turn −30° to +30°; the 6 newest stay. */
export function addPrint(prints: readonly FallingPrint[], key: number, random: () => number): FallingPrint[] {
  const next = { key, drift: -120 - random() * 120, angle: random() * 60 - 30 };
  return [...prints, next].slice(-PRINTS_KEPT);
}
