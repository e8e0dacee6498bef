import { describe, expect, it, vi } from 'vitest';
import { errorCode, errorText, friendlyError, withBusyRetry } from './errors';

const GENERIC = 'Something went wrong. Try again; if it keeps happening, export diagnostics from About and send them to us.';
const GENERIC_EMPTY = 'Something went wrong. Try again.';
const NO_PICKER = "A file picker can't open here. Type its full path instead.";

const FULL = 'The disk is full. Make some room, or pick a folder on a bigger disk, then try again.';
const READ_ONLY = 'That disk is read-only. Pick a folder on a disk Photo Marmix can write to.';
const DENIED =
  "Photo Marmix isn't allowed to open that. Check that your user may read the folder (its owner and permissions), then try again.";
const IN_USE = 'A file is open in another program. Close it there and try again.';
const GONE = "That file or folder isn't there anymore. If it's on an external disk, plug it back in and try again.";
const DISK = 'The disk had trouble reading. Check its cable or connection, then try again.';
const DB = "Photo Marmix couldn't save its notes just now. Wait a moment and try again; if it keeps happening, restart the app.";
const DAMAGED = "A file looks damaged or incomplete. If it's a Takeout zip, download that part again and add it again.";
const NET = "Couldn't reach the internet. Check your connection and try again. Everything else works offline.";
const STOPPED = 'Stopped. Nothing was changed.';

describe('friendlyError', () => {
  const rows: Array<[string, unknown, string, 'detail' | 'none']> = [
    ['absent failure', undefined, GENERIC_EMPTY, 'none'],
    ['white space only', '  \n\t ', GENERIC_EMPTY, 'none'],
    ['a sentence stays as it is', 'A scan is already running.', 'A scan is already running.', 'none'],
    ['an Error object gives its message', new Error('Add a folder first.'), 'Add a folder first.', 'none'],
    [
      'a refusal naming a folder by its name',
      'That folder holds your new library \u201cPhoto Library\u201d. Add the folders beside it instead.',
      'That folder holds your new library \u201cPhoto Library\u201d. Add the folders beside it instead.',
      'none',
    ],
    ['ENOSPC', 'No space left on device (os error 28)', FULL, 'detail'],
    ['disk full wording', 'write failed: disk full', FULL, 'detail'],
    ['a capitalised hint is still a sentence', 'Write failed: Disk is full', 'Write failed: Disk is full', 'none'],
    ['EROFS', 'Read-only file system (os error 30)', READ_ONLY, 'detail'],
    ['EACCES', 'Permission denied (os error 13)', DENIED, 'detail'],
    ['EPERM by number', 'rename failed (os error 1)', DENIED, 'detail'],
    ['access denied beats os error 5', 'ACCESS IS DENIED. (os error 5)', DENIED, 'detail'],
    ['EBUSY', 'Device or resource busy (os error 16)', IN_USE, 'detail'],
    ['ETXTBSY', 'Text file busy (os error 26)', IN_USE, 'detail'],
    ['ENOENT', 'No such file or directory (os error 2)', GONE, 'detail'],
    ['EIO', 'Input/output error (os error 5)', DISK, 'detail'],
    ['bare os error 5', 'read /media/x/y failed (os error 5)', DISK, 'detail'],
    ['ENXIO', 'No such device or address (os error 6)', DISK, 'detail'],
    ['ENOMEDIUM', 'No medium found (os error 123)', DISK, 'detail'],
    ['ENODEV', 'No such device (os error 19)', DISK, 'detail'],
    ['locked database, lower-case start', 'database is locked', DB, 'detail'],
    ['malformed database', 'Error: database disk image is malformed', DB, 'detail'],
    ['broken zip', 'invalid zip: no end-of-central-directory record', DAMAGED, 'detail'],
    ['network', 'error sending request for url', NET, 'detail'],
    ['cancelled', 'operation cancelled', STOPPED, 'detail'],
    ['code with a sentence matches no row', 'no_library: choose where the library goes first', GENERIC, 'detail'],
    ['bare code', 'busy', GENERIC, 'detail'],
    ['panic', 'thread panicked at src/x.rs', GENERIC, 'detail'],
    ['braces', 'Unexpected {x}', GENERIC, 'detail'],
    ['path with two separators', 'Cannot read C:\\Users\\me\\x', GENERIC, 'detail'],
    ['source position', 'TypeError at /app/index.js:3', GENERIC, 'detail'],
    ['a host without dialogs', 'Command plugin:dialog|open not found', NO_PICKER, 'detail'],
    ['nor save dialogs', 'Command plugin:dialog|save not found', NO_PICKER, 'detail'],
  ];
  it.each(rows)('%s', (_name, failure, text, detail) => {
    const got = friendlyError(failure);
    expect(got.text).toBe(text);
    expect(got.detail).toBe(detail === 'detail' ? errorText(failure).trim() : null);
  });

  it('does not map Windows-only numbers the host never sends', () => {
    // 112 (disk full), 32 and 33 (sharing and lock violations), 3 (path not
    // found) and 21 (not ready) are Windows codes; on Linux they are
    // EHOSTDOWN, EPIPE, EDOM, ESRCH and EISDIR.
    for (const n of [112, 32, 33, 3, 21]) expect(friendlyError(`failed (os error ${n})`).text).toBe(GENERIC);
  });
});

describe('errorCode', () => {
  const rows: Array<[string, string | null]> = [
    ['no_library: choose where the library goes first', 'no_library'],
    ['apply_started: decisions cannot change', 'apply_started'],
    ['no_library', null],
    ['Busy: later', null],
    [' no_library: x', null],
    ['not_https :x', null],
  ];
  it.each(rows)('%s', (text, code) => expect(errorCode(text)).toBe(code));
});

describe('withBusyRetry', () => {
  const rows: Array<[string, string, number, number[]]> = [
    ['locked is tried three times, 1.5 s then 3 s apart', 'database is locked', 3, [1500, 3000]],
    ['busy in any case', 'Database BUSY', 3, [1500, 3000]],
    ['any other failure is not retried', 'disk full', 1, []],
  ];
  it.each(rows)('%s', async (_name, failure, calls, waits) => {
    const op = vi.fn(() => Promise.reject(failure));
    const waited: number[] = [];
    await expect(withBusyRetry(op, 3, async (ms) => void waited.push(ms))).rejects.toBe(failure);
    expect(op).toHaveBeenCalledTimes(calls);
    expect(waited).toEqual(waits);
  });

  it('answers the first success', async () => {
    let n = 0;
    const op = () => (++n < 3 ? Promise.reject('database is locked') : Promise.resolve('ok'));
    await expect(withBusyRetry(op, 3, async () => {})).resolves.toBe('ok');
    expect(n).toBe(3);
  });
});
