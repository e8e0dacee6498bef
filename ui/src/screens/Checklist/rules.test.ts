import { describe, expect, it } from 'vitest';
import { backupRecord, backupStatus, item, sourceGate } from '../../../tests/fixtures/safety';
import {
  backupPercent,
  newlyPassing,
  orderedChecks,
  recordNote,
  refusalSentence,
  sourcePasses,
  verifyOutcome,
} from './rules';

const GENERIC =
  'Something went wrong. Try again; if it keeps happening, export diagnostics from About and send them to us.';

describe('backup percent', () => {
  it.each([
    ['no progress', null, 0],
    ['done is full whatever the counts say', backupStatus({ state: 'done', done_bytes: 1, total_bytes: 10 }), 100],
    ['by bytes when their total is known', backupStatus({ done_bytes: 250, total_bytes: 1000, done_files: 9, total_files: 10 }), 25],
    ['by files when no byte total', backupStatus({ done_bytes: 0, total_bytes: 0, done_files: 3, total_files: 4 }), 75],
    ['nothing known yet', backupStatus({ done_bytes: 0, total_bytes: 0, done_files: 0, total_files: 0 }), 0],
    ['never above 100', backupStatus({ done_bytes: 1500, total_bytes: 1000 }), 100],
    ['a failed run keeps its share', backupStatus({ state: 'failed', done_bytes: 400, total_bytes: 1000 }), 40],
  ])('%s', (_name, status, want) => expect(backupPercent(status)).toBe(want));
});

describe('refusal sentences', () => {
  it.each([
    ['not_absolute', "That folder path isn't complete. Pick the folder again."],
    ['no_library', 'Build your new library first, then make its second copy.'],
    ['library_not_finished', "Your new library isn't finished yet. Let the build finish first."],
    ['inside_library', 'That folder is inside your new library. A second copy has to live somewhere else.'],
    ['contains_library', 'That folder holds your new library. Pick a folder on another disk.'],
    ['inside_source', 'That folder is inside one of your sources. Pick a folder on another disk, so your sources stay as they are.'],
    ['contains_source', 'That folder holds one of your sources. Pick an empty folder on another disk.'],
    ['same_volume', 'That folder is on the same disk as your new library. If that disk fails, both copies go with it. Pick another disk or a NAS.'],
    ['not_a_folder', "That isn't a folder. Pick a folder on another disk."],
    ['not_writable', "Photo Marmix can't write to that folder. Check the disk isn't locked or read-only."],
    ['volume_root', 'Pick or make a folder on that disk, not the top of the disk itself.'],
    ['cloud_sync', 'That folder is synced by OneDrive. Pick a folder on another disk or a NAS, outside OneDrive.'],
    ['backup_running', 'A second copy is already being made. Wait for it to finish.'],
    ['busy', "Photo Marmix is busy with a scan or the build. Try again when it's finished."],
  ])('%s', (code, sentence) => expect(refusalSentence(code)).toBe(sentence));

  it.each([
    ['an unknown code', 'some_new_code', GENERIC],
    ['a system failure', 'open /media/x: No space left on device (os error 28)', 'The disk is full. Make some room, or pick a folder on a bigger disk, then try again.'],
    ['a plain sentence', 'The backup folder was removed.', 'The backup folder was removed.'],
    ['a code of the prototype chain is not a refusal', 'constructor', GENERIC],
  ])('%s goes to the shared mapper', (_name, text, want) => expect(refusalSentence(text)).toBe(want));
});

describe('passing sources', () => {
  const [ledger, library, copy] = sourceGate().items;
  it.each([
    ['safe with all three passed', sourceGate(), true],
    ['safe but no second_copy item', sourceGate({ items: [ledger, library] }), false],
    ['safe but the copy failed', sourceGate({ items: [ledger, library, { ...copy, pass: false }] }), false],
    ['all three passed but not safe', sourceGate({ safe: false }), false],
    ['three items, one repeated instead of the copy', sourceGate({ items: [ledger, library, library] }), false],
    ['an extra item does not hurt', sourceGate({ items: [...sourceGate().items, item('other', false)] }), true],
  ])('%s', (_name, gate, want) => expect(sourcePasses(gate)).toBe(want));

  it('celebrates each passing source once', () => {
    const sources = [sourceGate({ source_id: 1 }), sourceGate({ source_id: 2, safe: false }), sourceGate({ source_id: 3 })];
    expect(newlyPassing(sources, new Set())).toEqual([1, 3]);
    expect(newlyPassing(sources, new Set([1]))).toEqual([3]);
    expect(newlyPassing(sources, new Set([1, 3]))).toEqual([]);
  });

  it('shows the checks in the fixed order, a missing one as not passed', () => {
    const [ledger, , copy] = sourceGate().items;
    const shown = orderedChecks(sourceGate({ items: [copy, ledger] }));
    expect(shown.map((c) => [c.id, c.item?.pass ?? null])).toEqual([
      ['ledger_complete', true],
      ['library_verified', null],
      ['second_copy', true],
    ]);
  });
});

describe('earlier runs', () => {
  it.each([
    ['ok', backupRecord({ ok_files: 12840 }), '12,840 files good'],
    ['cancelled', backupRecord({ result: 'cancelled' }), 'Stopped'],
    ['failed with problems of three kinds', backupRecord({ result: 'failed', missing: 1, mismatched: 2, unreadable: 3 }), '6 problems'],
    ['failed with one problem', backupRecord({ result: 'failed', mismatched: 1 }), '1 problem'],
    ['same disk as the library', backupRecord({ ok_files: 2, same_volume: true }), '2 files good · same disk as the library'],
  ])('%s', (_name, record, want) => expect(recordNote(record)).toBe(want));
});

describe('read-back outcome', () => {
  it.each([
    ['all good', { files: 12840, ok: 12840, problems: 0 }, true, 'All 12,840 files read back and match.'],
    ['problems', { files: 12840, ok: 12838, problems: 2 }, false, "Some files didn't match. Keep your sources until this is fixed."],
    ['one problem among many good', { files: 5, ok: 4, problems: 1 }, false, "Some files didn't match. Keep your sources until this is fixed."],
  ])('%s', (_name, result, passed, text) => expect(verifyOutcome(result)).toEqual({ passed, text }));
});
