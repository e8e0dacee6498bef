// The figures of the scan meter and its milestones, as pure functions so the
// screen only wires them to its state.
import type { ScanProgress } from '../../bridge/types';
import { formatCount } from '../../lib/formats';
import { T } from '../../lib/texts';

export const FILE_STEP = 1000;
export const BYTE_STEP = 1_000_000_000;

/** Percent of the bytes looked through, or null while the total is unknown. */
export function scanPercent(progress: ScanProgress | null): number | null {
  if (!progress || progress.bytes_total === null || !(progress.bytes_total > 0)) return null;
  return Math.min(100, (progress.bytes_seen / Math.max(1, progress.bytes_total)) * 100);
}

/** The highest multiple of `step` crossed going from `prev` to `cur`, or null. */
export function crossedStep(prev: number, cur: number, step: number): number | null {
  if (!(cur > prev)) return null;
  const a = Math.floor(prev / step);
  const b = Math.floor(cur / step);
  return b > a && b > 0 ? b * step : null;
}

export interface Counts {
  files: number;
  bytes: number;
}

export const NO_COUNTS: Counts = { files: 0, bytes: 0 };

/**
 * One check of the held progress: the counts to remember and the milestone
 * text, if one was crossed. Milestones count only while a scan runs; when
 * bytes and files both cross in one event, the bytes one wins.
 */
export function nextMilestone(
  last: Counts,
  progress: ScanProgress | null,
  running: boolean,
): { last: Counts; text: string | null } {
  if (!progress) return { last: NO_COUNTS, text: null };
  const cur = { files: progress.files_seen, bytes: progress.bytes_seen };
  let text: string | null = null;
  if (running) {
    const files = crossedStep(last.files, cur.files, FILE_STEP);
    const bytes = crossedStep(last.bytes, cur.bytes, BYTE_STEP);
    if (files !== null) text = T('{n} files found!', { n: formatCount(files) });
    if (bytes !== null) text = T('{n} GB looked through', { n: formatCount(bytes / BYTE_STEP) });
  }
  return { last: cur, text };
}
