// The About dialog's rules: the update states and their texts, the credit
// lines, the diagnostics file's name and the words for a refused save.
import { errorCode, errorText } from '../lib/errors';
import { T } from '../lib/texts';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string }
  | { kind: 'current' }
  | { kind: 'installing'; downloaded: number; total: number | null }
  | { kind: 'failed'; error: string };

/** A failure as kept by the dialog: its text, cut to 200 characters. */
export const failedUpdate = (failure: unknown): UpdateState => ({
  kind: 'failed',
  error: [...errorText(failure)].slice(0, 200).join(''),
});

/** The download's share done, rounded, never past 100; null while the size is unknown. */
export function installPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}

export function updateText(state: UpdateState): string {
  switch (state.kind) {
    case 'idle':
      return '';
    case 'checking':
      return T('Checking for updates…');
    case 'current':
      return T('You have the latest version.');
    case 'available':
      return T('Version {v} is ready.', { v: state.version });
    case 'installing': {
      const pct = installPercent(state.downloaded, state.total);
      return pct === null ? T('Downloading…') : T('Downloading… {pct}%', { pct });
    }
    case 'failed':
      return T("Couldn't check for updates. Check your connection and try again.");
  }
}

export interface Credit {
  title: string | null;
  text: string;
}

/** A credit line split at its first ": " when a short title (1 to 39 characters) stands before it. */
export function splitCredit(line: string): Credit {
  const at = line.indexOf(': ');
  if (at >= 1 && at < 40) return { title: line.slice(0, at), text: line.slice(at + 2) };
  return { title: null, text: line };
}

/** The proposed name of a diagnostics report, by the local date. */
export function diagnosticsName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `photo-marmix-diagnostics-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}.txt`;
}

const SAVE_WORDS: Record<string, string> = {
  exists: "There's already a file with that name there. Pick another name.",
  inside_source: 'Save it somewhere outside your sources, so they stay exactly as they are.',
  inside_library: 'Save it somewhere outside your new library.',
  no_folder: "That folder can't be found. Pick another place.",
  not_absolute: 'Pick a place to save it.',
};

/** The sentence for a refused save, or null when the failure has no word of its own. */
export function saveErrorText(failure: unknown): string | null {
  const text = errorText(failure).trim();
  const code = Object.prototype.hasOwnProperty.call(SAVE_WORDS, text) ? text : errorCode(text);
  return code !== null && Object.prototype.hasOwnProperty.call(SAVE_WORDS, code) ? T(SAVE_WORDS[code]) : null;
}

/** The site's address as shown: without its scheme. */
export const siteLabel = (url: string): string => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
