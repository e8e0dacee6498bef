// The checklist's rules: which source passes, what a backup's progress and
// refusals read as, and what an earlier run says about itself.
import type { BackupKind, BackupRecord, BackupStatus, GateItem, SourceGate, VerifyResult } from '../../bridge/types';
import { checkPasses } from '../../lib/checks';
import { friendlyError } from '../../lib/errors';
import { formatCount } from '../../lib/formats';
import { D, T } from '../../lib/texts';

/** The word for the place a safe source is shown in. */
export const FILE_MANAGER = 'the file manager';

/** The three checks of a source, in the order they are shown. */
export const CHECK_ITEMS = [
  { id: 'ledger_complete', label: 'Every file accounted for' },
  { id: 'library_verified', label: 'New library read back and checked' },
  { id: 'second_copy', label: 'A second copy on another disk' },
] as const;

/** Records listed under "Earlier runs", newest first. */
export const RECORDS_SHOWN = 8;

const REFUSALS: Record<string, string> = {
  not_absolute: "That folder path isn't complete. Pick the folder again.",
  no_library: 'Build your new library first, then make its second copy.',
  library_not_finished: "Your new library isn't finished yet. Let the build finish first.",
  inside_library: 'That folder is inside your new library. A second copy has to live somewhere else.',
  contains_library: 'That folder holds your new library. Pick a folder on another disk.',
  inside_source:
    'That folder is inside one of your sources. Pick a folder on another disk, so your sources stay as they are.',
  contains_source: 'That folder holds one of your sources. Pick an empty folder on another disk.',
  same_volume:
    'That folder is on the same disk as your new library. If that disk fails, both copies go with it. Pick another disk or a NAS.',
  not_a_folder: "That isn't a folder. Pick a folder on another disk.",
  not_writable: "Photo Marmix can't write to that folder. Check the disk isn't locked or read-only.",
  volume_root: 'Pick or make a folder on that disk, not the top of the disk itself.',
  // Only a Windows build sets the variables that make a folder a OneDrive one.
  cloud_sync: 'That folder is synced by OneDrive. Pick a folder on another disk or a NAS, outside OneDrive.',
  backup_running: 'A second copy is already being made. Wait for it to finish.',
  busy: "Photo Marmix is busy with a scan or the build. Try again when it's finished.",
};

/** The sentence for a backup refusal code, or the shared mapper's for any other text. */
export function refusalSentence(code: string | null | undefined): string {
  const key = (code ?? '').trim();
  const known = Object.prototype.hasOwnProperty.call(REFUSALS, key) ? REFUSALS[key] : undefined;
  return known !== undefined ? T(known) : friendlyError(key).text;
}

/** A source passes when it is safe and each of the three checks is there and passed. */
export function sourcePasses(source: SourceGate): boolean {
  if (source.safe !== true) return false;
  return CHECK_ITEMS.every(({ id }) => source.items?.some((item) => item.id === id && item.pass === true));
}

export function passedChecks(source: SourceGate): number {
  return (source.items ?? []).filter((item) => item.pass === true).length;
}

/** The three checks in display order; one the host did not send shows as not passed. */
export function orderedChecks(source: SourceGate): Array<{ id: string; label: string; item: GateItem | null }> {
  return CHECK_ITEMS.map(({ id, label }) => ({
    id,
    label,
    item: (source.items ?? []).find((item) => item.id === id) ?? null,
  }));
}

/** Passing sources not celebrated yet, in the gate's order. */
export function newlyPassing(sources: readonly SourceGate[], celebrated: ReadonlySet<number>): number[] {
  return sources.filter((s) => sourcePasses(s) && !celebrated.has(s.source_id)).map((s) => s.source_id);
}

/** Progress of a backup in percent, 0 to 100. */
export function backupPercent(status: BackupStatus | null | undefined): number {
  if (!status) return 0;
  if (status.state === 'done') return 100;
  let p = 0;
  if (status.total_bytes > 0) p = (status.done_bytes / status.total_bytes) * 100;
  else if (status.total_files > 0) p = (status.done_files / status.total_files) * 100;
  return Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0));
}

export function backupRunning(status: BackupStatus | null | undefined): boolean {
  return status?.state === 'running';
}

/** What a backup shows between a successful start and its first progress. */
export function freshBackupStatus(kind: BackupKind): BackupStatus {
  return {
    kind,
    state: 'running',
    phase: kind === 'verify' ? 'verify' : 'copy',
    done_files: 0,
    total_files: 0,
    done_bytes: 0,
    total_bytes: 0,
    copied: 0,
    already_there: 0,
    problems: 0,
    eta_secs: null,
    elapsed_secs: 0,
  };
}

export function phaseText(status: BackupStatus): string {
  if (status.phase === 'verify' || status.kind === 'verify') return T('Checking the backup');
  if (status.phase === 'proof') return T('Writing the proof files');
  return T('Copying and reading back');
}

export function problemsText(n: number): string {
  return D(n, '{n} problem', '{n} problems', { n: formatCount(n) });
}

/** The small note of an earlier run. */
export function recordNote(record: BackupRecord): string {
  let note: string;
  if (record.result === 'ok') note = T('{n} files good', { n: formatCount(record.ok_files) });
  else if (record.result === 'cancelled') note = T('Stopped');
  else note = problemsText((record.missing ?? 0) + (record.mismatched ?? 0) + (record.unreadable ?? 0));
  return record.same_volume ? `${note} · ${T('same disk as the library')}` : note;
}

export type RecordIcon = 'check' | 'close' | 'warning';

export function recordIcon(record: BackupRecord): RecordIcon {
  if (record.result === 'ok') return 'check';
  if (record.result === 'cancelled') return 'close';
  return 'warning';
}

/** The read-back's outcome as the screen says it. */
export function verifyOutcome(result: VerifyResult): { passed: boolean; text: string } {
  // `ok` counts the files that matched; the problems decide.
  const passed = checkPasses({ problems: result.problems });
  return passed
    ? { passed, text: T('All {n} files read back and match.', { n: formatCount(result.files) }) }
    : { passed, text: T("Some files didn't match. Keep your sources until this is fixed.") };
}

export function safeCountText(passing: number, all: number): string {
  return all === 1
    ? T('{a} of {n} source safe to erase', { a: passing, n: all })
    : T('{a} of {n} sources safe to erase', { a: passing, n: all });
}
