// Turning any failure into text a person can act on. The back end answers
// either a sentence for the user, a bare snake_case code, or a code, a colon
// and a sentence; screens map the codes they expect, and whatever technical
// text is left goes through the rows below.
import { E } from './texts';

export interface FriendlyError {
  text: string;
  detail: string | null;
}

export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure === null || failure === undefined) return '';
  return String(failure);
}

/** The leading snake_case code when a colon follows it directly, else null. */
export function errorCode(failure: unknown): string | null {
  const m = /^([a-z_]+):/.exec(errorText(failure));
  return m ? m[1] : null;
}

const GENERIC_EMPTY = 'Something went wrong. Try again.';
const GENERIC =
  'Something went wrong. Try again; if it keeps happening, export diagnostics from About and send them to us.';

const TECHNICAL =
  /os error|\(os |errno|panicked|unwrap|Error\b|\bat \/|[/\\][^\s]+[/\\]|^[a-z]+(_[a-z]+)+(:|$)|^[a-z_]+$|::|\{|\}/;
const TECHNICAL_PHRASES =
  /permission denied|no such file|no space left|read-only file system|input\/output error|access is denied|operation not permitted|sharing violation/i;

// The host reports system failures as strerror text with "(os error N)",
// N the Linux errno: ENOSPC 28, EROFS 30, EACCES 13, EPERM 1, EBUSY 16,
// ETXTBSY 26, ENOENT 2, EIO 5, ENXIO 6, ENODEV 19, ENOMEDIUM 123.
const ROWS: ReadonlyArray<readonly [RegExp, string]> = [
  [
    /no space left|os error 28\b|disk (is )?full|not enough space/i,
    'The disk is full. Make some room, or pick a folder on a bigger disk, then try again.',
  ],
  [
    /read-only file system|os error 30\b|write.?protected/i,
    'That disk is read-only. Pick a folder on a disk Photo Marmix can write to.',
  ],
  [
    /permission denied|operation not permitted|access is denied|os error 13\b|os error 1\b|EACCES|EPERM/i,
    "Photo Marmix isn't allowed to open that. Check that your user may read the folder (its owner and permissions), then try again.",
  ],
  [
    /in use by another program|sharing violation|being used by another process|resource busy|text file busy|os error 16\b|os error 26\b/i,
    'A file is open in another program. Close it there and try again.',
  ],
  [
    /no such file|not found|cannot find the (path|file)|os error 2\b|ENOENT/i,
    "That file or folder isn't there anymore. If it's on an external disk, plug it back in and try again.",
  ],
  [
    /input\/output error|os error 5\b|EIO|device not configured|no such device|os error 6\b|os error 19\b|no medium found|os error 123\b|not ready/i,
    'The disk had trouble reading. Check its cable or connection, then try again.',
  ],
  [
    /database is (locked|busy)|database is unavailable|sqlite|disk image is malformed/i,
    "Photo Marmix couldn't save its notes just now. Wait a moment and try again; if it keeps happening, restart the app.",
  ],
  [
    /invalid zip|zip archive|central directory|unexpected eof|corrupt/i,
    "A file looks damaged or incomplete. If it's a Takeout zip, download that part again and add it again.",
  ],
  [
    /timed? ?out|network|offline|dns|connection (refused|reset)|error sending request|failed to fetch|could not resolve|tls|certificate/i,
    "Couldn't reach the internet. Check your connection and try again. Everything else works offline.",
  ],
  [/interrupted|cancell?ed/i, 'Stopped. Nothing was changed.'],
];

/** Whether a failure says that nothing is at the path it names. */
export function isMissingPath(failure: unknown): boolean {
  return /no such file or directory|os error 2\b|\bENOENT\b/i.test(errorText(failure));
}

export function isTechnical(text: string): boolean {
  return TECHNICAL.test(text) || /^[a-z]/.test(text) || TECHNICAL_PHRASES.test(text);
}

/** A host with no system dialogs (the page in a plain browser) answers their commands as missing. */
const NO_DIALOGS = /^Command plugin:dialog\|\w+ not found$/;
const NO_PICKER = "A file picker can't open here. Type its full path instead.";

export function friendlyError(failure: unknown): FriendlyError {
  const text = errorText(failure).trim();
  if (!text) return { text: GENERIC_EMPTY, detail: null };
  if (NO_DIALOGS.test(text)) return { text: NO_PICKER, detail: text };
  if (!isTechnical(text)) return { text: E(text), detail: null };
  for (const [pattern, sentence] of ROWS) {
    if (pattern.test(text)) return { text: sentence, detail: text };
  }
  return { text: GENERIC, detail: text };
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Runs `op`, retrying while the database is busy or locked: 1.5 s after the
 * first failure, 3 s after the second. Any other failure, or the last, goes
 * to the caller unchanged.
 */
export async function withBusyRetry<T>(
  op: () => Promise<T>,
  tries = 3,
  wait: (ms: number) => Promise<void> = sleep,
): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await op();
    } catch (failure) {
      if (attempt >= tries || !/busy|locked/i.test(errorText(failure))) throw failure;
      await wait(1500 * attempt);
    }
  }
}
