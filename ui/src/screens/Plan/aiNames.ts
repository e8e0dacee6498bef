// The AI folder-name panel's rules: which state it is in and what that
// state says, the progress line, the sentence a finished run leaves, and
// the words for a refused decision. Names and places come from outside
// (the AI client's answers, the photos' GPS) and only ever reach the page
// as text.
import type { AiNamesError, AiNamesProgress, AiNamesResult, AiNamesStatus, NameSuggestion } from '../../bridge/types';
import { errorCode, errorText } from '../../lib/errors';
import { formatCount } from '../../lib/formats';
import { D, T } from '../../lib/texts';

export type AiPanelState = 'off' | 'running' | 'cli_missing' | 'not_signed_in' | 'rate_limited' | 'ready';

export interface AiPanelFacts {
  status: AiNamesStatus | null;
  running: boolean;
  lastError: AiNamesError | null;
}

/** The first rule that matches: off, running, the client's troubles, else ready. */
export function panelState({ status, running, lastError }: AiPanelFacts): AiPanelState {
  if (!status || !status.enabled) return 'off';
  if (running) return 'running';
  const code = lastError?.code;
  if (!status.cli_found || code === 'cli_missing') return 'cli_missing';
  if (code === 'not_signed_in') return 'not_signed_in';
  if (code === 'rate_limited') return 'rate_limited';
  return 'ready';
}

const NOTES: Partial<Record<AiPanelState, string>> = {
  cli_missing:
    "Claude's command line tool isn't on this computer. Install Claude Code, sign in once, then check again. Your folders keep their automatic names meanwhile.",
  not_signed_in: 'Your Claude app is signed out. Sign in there, then try again. Nothing was sent.',
  rate_limited: 'Your Claude account needs a short break. Try again in a little while; names already suggested are kept.',
};

/** The note a state shows, or null. */
export function stateNote(state: AiPanelState): string | null {
  const note = NOTES[state];
  return note ? T(note) : null;
}

/** The button beside a note: check for the client again, or run again. */
export function noteAction(state: AiPanelState): 'check' | 'retry' | null {
  if (state === 'cli_missing') return 'check';
  if (state === 'not_signed_in' || state === 'rate_limited') return 'retry';
  return null;
}

// Codes that have their own note, and a stop the person asked for.
const QUIET_CODES = new Set(['cli_missing', 'not_signed_in', 'rate_limited', 'cancelled']);

/** Whether the held error shows as an error note of its own. */
export function showsErrorNote(lastError: AiNamesError | null): boolean {
  return lastError !== null && !QUIET_CODES.has(lastError.code);
}

/** The sentence of an error for the note: a leading "code: " is the host's word, not the person's. */
export function errorSentence(error: AiNamesError): string {
  const prefix = `${error.code}: `;
  return error.message.startsWith(prefix) ? error.message.slice(prefix.length) : error.message;
}

/** A refused run as an error record: the text's code, or `error` when it has none. */
export function failureError(failure: unknown): AiNamesError {
  return { code: errorCode(failure) ?? 'error', message: errorText(failure) };
}

/** A failed status load or switch: code `error` whatever its text begins with. */
export function plainError(failure: unknown): AiNamesError {
  return { code: 'error', message: errorText(failure) };
}

/** The percent of a run, or null while its size is unknown. */
export function progressPercent(progress: AiNamesProgress | null): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return (progress.done / progress.total) * 100;
}

/** "Looking at {what} ({a} of {b})"; the count never passes the total. */
export function progressLine(progress: AiNamesProgress | null): string {
  if (!progress) return T('Starting');
  const what = progress.current || T('an event');
  const a = Math.min(progress.done + 1, progress.total);
  return T('Looking at {what} ({a} of {b})', { what, a: formatCount(a), b: formatCount(progress.total) });
}

/** What a finished run says and whether it is worth a celebration. */
export function runOutcome(result: AiNamesResult): { summary: string; named: number; stopped: AiNamesError | null } {
  const named = (result.suggested ?? 0) + (result.cached ?? 0);
  const summary = named > 0 ? D(named, '{n} name suggested.', '{n} names suggested.', { n: formatCount(named) }) : T('No new names this time.');
  const stopped = result.stopped && result.stopped.code !== 'cancelled' ? result.stopped : null;
  return { summary, named, stopped };
}

export function pendingSuggestions(list: readonly NameSuggestion[]): NameSuggestion[] {
  return list.filter((s) => s.status === 'pending');
}

/** Suggestions the person took, as they came or edited. */
export function usedCount(list: readonly NameSuggestion[]): number {
  return list.filter((s) => s.status === 'accepted' || s.status === 'edited').length;
}

/** The day of a suggestion: the first ten characters of its folder's own name. */
export function suggestionDay(folder: string | null | undefined): string {
  const segments = (folder ?? '').split('/').filter(Boolean);
  return (segments[segments.length - 1] ?? '').slice(0, 10);
}

/** The small line under a suggested name. */
export function placeLine(place: string | null | undefined): string {
  return place ? T("Place from your photos' GPS: {place}", { place }) : T('Suggested from the photos only');
}

export const NAME_TAKEN = 'Another folder that day already has that name. Add a word or a place to tell them apart.';
export const NAMES_SET = 'Your library is already being built, so folder names are set now.';

/** A refused decision in the row's words. */
export function decideFailure(failure: unknown): string {
  const code = errorCode(failure);
  if (code === 'name_taken') return T(NAME_TAKEN);
  if (code === 'apply_started') return T(NAMES_SET);
  return errorText(failure);
}
