// The dates card's rules: camera names, the clock sentences, which rows show
// and in what order, the undated folders' names and the year field.
import type { ClockOffset, DateSuggestion, FolderCount } from '../../bridge/types';
import { errorCode, errorText } from '../../lib/errors';
import { formatCountEn, formatMonthYear, formatOffset } from '../../lib/formats';
import { D, T } from '../../lib/texts';

/** The folder rows shown at most; the rest are counted. */
export const UNDATED_ROWS = 12;
/** The first year a photograph can carry. */
export const FIRST_YEAR = 1826;

export const DATES_STARTED = 'Your library is already being built, so dates are set now.';

/** Make and model as a person says them: "Canon EOS R6", not "Canon Canon EOS R6". */
export function cameraName(make: string | null | undefined, model: string | null | undefined): string {
  const mk = (make ?? '').trim();
  const md = (model ?? '').trim();
  if (md) {
    const first = mk.split(/\s+/)[0]?.toLowerCase() ?? '';
    if (!mk || md.toLowerCase().startsWith(first)) return md;
    return `${mk} ${md}`;
  }
  return mk || T('A camera');
}

/** The bold line of a clock row. */
export function clockTitle(c: Pick<ClockOffset, 'make' | 'model' | 'offset_seconds' | 'files'>): string {
  const values = { cam: cameraName(c.make, c.model), d: formatOffset(c.offset_seconds), n: formatCountEn(c.files) };
  return c.offset_seconds >= 0
    ? D(c.files, '{cam} runs {d} behind, {n} photo.', '{cam} runs {d} behind, {n} photos.', values)
    : D(c.files, '{cam} runs {d} ahead, {n} photo.', '{cam} runs {d} ahead, {n} photos.', values);
}

/** The small line of a clock row, by its status. */
export function clockNote(c: Pick<ClockOffset, 'status' | 'support'>): string {
  if (c.status === 'accepted') return T('Fixed: its dates move to match your other photos.');
  if (c.status === 'rejected') return T('Skipped: its dates stay as the camera wrote them.');
  return D(
    c.support,
    'Matched against {n} photo taken at the same moments. Fix it?',
    'Matched against {n} photos taken at the same moments. Fix it?',
  );
}

/** Proposed clocks first, then the decided ones; each group by files, most first. */
export function orderClocks(clocks: readonly ClockOffset[]): ClockOffset[] {
  const rank = (c: ClockOffset) => (c.status === 'proposed' ? 0 : 1);
  return [...clocks].sort((a, b) => rank(a) - rank(b) || b.files - a.files);
}

export function pendingSuggestions(suggestions: readonly DateSuggestion[]): DateSuggestion[] {
  return suggestions.filter((s) => s.status === 'pending');
}

const trimSlash = (folder: string) => folder.replace(/\/+$/, '');

/**
 * The undated folders still to offer: those without a folder suggestion that
 * is pending or accepted (a rejected one leaves the folder on offer).
 */
export function undatedToOffer(undated: readonly FolderCount[], suggestions: readonly DateSuggestion[]): FolderCount[] {
  const taken = new Set(
    suggestions.filter((s) => s.folder !== null && s.status !== 'rejected').map((s) => trimSlash(s.folder!)),
  );
  return undated.filter((f) => !taken.has(trimSlash(f.folder)));
}

/** The rows shown and the sentence for those left out. */
export function undatedRows(folders: readonly FolderCount[]): { rows: FolderCount[]; more: string | null } {
  const left = folders.length - UNDATED_ROWS;
  return {
    rows: folders.slice(0, UNDATED_ROWS),
    more: left > 0 ? D(left, '{n} more folder', '{n} more folders') : null,
  };
}

/** An undated folder's own name and where it sits, "_NoDate/" left out. */
export function undatedName(folder: string): { name: string; place: string } {
  const inside = trimSlash(folder).replace(/^_NoDate(\/|$)/, '');
  const parts = inside.split('/');
  const name = parts.pop() ?? '';
  return { name: name || trimSlash(folder) || folder, place: parts.filter(Boolean).join(' / ') };
}

/** The year field keeps digits only, four at most. */
export function cleanYear(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 4);
}

/** Four digits (blanks around allowed) from the first photograph's year to this one. */
export function validYear(text: string, thisYear: number = new Date().getFullYear()): number | null {
  const m = /^\s*(\d{4})\s*$/.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  return year >= FIRST_YEAR && year <= thisYear ? year : null;
}

/** The bold line of a suggestion row. */
export function suggestionTitle(s: Pick<DateSuggestion, 'kind' | 'folder' | 'year' | 'month'>): string {
  const when = formatMonthYear(s.year, s.month);
  if (s.kind === 'game_guess') return T('You guessed {when} in Guess the Year', { when });
  const folder = trimSlash(s.folder ?? '');
  return T('{folder}: {when}', { folder: folder.split('/').pop() || folder, when });
}

export function suggestionNote(s: Pick<DateSuggestion, 'kind' | 'files'>): string {
  if (s.kind === 'game_guess') return T("Use it as this photo's date? Only the year is set.");
  return D(s.files, 'Date {n} photo with it?', 'Date {n} photos with it?');
}

/** A refused date decision in words: the build's own sentence, else the text as it came. */
export function dateFailure(failure: unknown): string {
  return errorCode(failure) === 'apply_started' ? T(DATES_STARTED) : errorText(failure);
}
