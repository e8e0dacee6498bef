// The library card's rules: refusal sentences, the space bar and the room
// still missing on a disk that is short.
import type { SpacePlan } from '../../bridge/types';
import { errorText } from '../../lib/errors';
import { E, T } from '../../lib/texts';

const MIB = 1024 * 1024;
/** The least headroom the back end asks above the bytes a build writes. */
export const MIN_MARGIN = 256 * MIB;

// Tried in order; a code anywhere in the text picks its sentence.
const REFUSALS: ReadonlyArray<readonly [string, string]> = [
  ['inside_source', 'That folder is inside one of your sources. Pick a place outside them, so your originals stay untouched.'],
  ['contains_source', 'That folder holds one of your sources. Pick an empty or new folder somewhere else.'],
  ['inside_app_data', "That folder is inside Photo Marmix's own data folder. Pick a place outside it."],
  ['contains_app_data', "That folder holds Photo Marmix's own data folder. Pick an empty or new folder somewhere else."],
  ['not_writable', "Photo Marmix can't write there. Pick a folder on a disk you can write to."],
  [
    'cloud_sync',
    'That folder is synced by OneDrive. Pick a folder outside it, so your library stays on this disk and nothing gets uploaded.',
  ],
];

/** A refusal of a library folder in words; other texts go on as they came. */
export function refusalSentence(failure: unknown): string {
  const text = errorText(failure);
  for (const [code, sentence] of REFUSALS) if (text.includes(code)) return T(sentence);
  return E(text);
}

export function namesLibrary(plan: SpacePlan | null): plan is SpacePlan & { library: string } {
  return plan !== null && plan.library !== null && plan.library !== '';
}

export function shortOfRoom(plan: SpacePlan | null): boolean {
  return namesLibrary(plan) && plan.library_ok && !plan.enough;
}

export function readyToBuild(plan: SpacePlan | null): boolean {
  return plan !== null && plan.library_ok && plan.enough;
}

export function spaceBarPercent(plan: Pick<SpacePlan, 'peak_bytes' | 'free_bytes'>): number {
  return Math.min(100, (plan.peak_bytes / Math.max(1, plan.free_bytes ?? 0)) * 100);
}

/**
 * The room still to make on a short disk. The reply leaves out the margin and
 * the staging bytes that decided `enough`, so this adds the margin back to
 * the peak: the figure is what the back end would accept with nothing staged,
 * never below one byte, so the warning never asks for 0 more.
 */
export function moreRoom(plan: Pick<SpacePlan, 'peak_bytes' | 'free_bytes'>): number {
  const peak = plan.peak_bytes;
  const need = peak + Math.max(Math.floor(peak / 100), MIN_MARGIN);
  return Math.max(1, need - (plan.free_bytes ?? 0));
}
