// What the Done step says about a finished build: the check result it shows,
// the verify card's lines, the completeness line, the chips of the
// comparison, and the entry to the safe-to-erase checklist.
import type { AnalysisCounts, GateStatus, Receipt, SourceGate, VerifyResult } from '../../bridge/types';
import { checkPasses } from '../../lib/checks';
import { classChips, type ClassChip } from '../../lib/classes';
import { formatCount, formatSize } from '../../lib/formats';
import { D, T } from '../../lib/texts';

/** On Linux the folder opens in whatever file manager the desktop has. */
export const FILE_MANAGER = 'the file manager';

export interface ShownCheck {
  files: number;
  problems: number;
  passes: boolean;
}

/** The check made on this page when there is one, else the receipt's last check, else none. */
export function shownCheck(made: VerifyResult | null, receipt: Pick<Receipt, 'last_check'>): ShownCheck | null {
  const check = made ?? receipt.last_check ?? null;
  if (!check) return null;
  // `ok` here counts matched entries; it is no verdict of its own.
  return { files: check.files, problems: check.problems, passes: checkPasses({ problems: check.problems }) };
}

export interface VerifyLine {
  kind: 'ok' | 'bad' | 'none';
  text: string;
}

export function verifyLine(check: ShownCheck | null): VerifyLine {
  if (!check) return { kind: 'none', text: T('Reads every file in the new library back and checks it against your sources.') };
  if (check.passes)
    return { kind: 'ok', text: T('All {n} files read back and match. Nothing lost.', { n: formatCount(check.files) }) };
  return {
    kind: 'bad',
    text: T('{p} problems in {n} files. Keep your sources until this is fixed.', {
      p: formatCount(check.problems),
      n: formatCount(check.files),
    }),
  };
}

export function completenessLine(receipt: Pick<Receipt, 'accounted' | 'lost'>): { ok: boolean; text: string } {
  return {
    ok: receipt.lost === 0,
    text: T('All {n} files accounted for \u00b7 {lost} lost', { n: formatCount(receipt.accounted), lost: formatCount(receipt.lost) }),
  };
}

export function footLine(receipt: Pick<Receipt, 'bytes_library' | 'bytes_recovery'>): string {
  return T('Library {a} \u00b7 Set Aside {b}', { a: formatSize(receipt.bytes_library), b: formatSize(receipt.bytes_recovery) });
}

const CHIPS: Record<Exclude<ClassChip['key'], 'copies'>, [string, string]> = {
  bursts: ['{n} burst shot', '{n} burst shots'],
  resaved: ['{n} re-saved or smaller copy', '{n} re-saved or smaller copies'],
  lookalikes: ['{n} look-alike', '{n} look-alikes'],
  screenshots: ['{n} screenshot', '{n} screenshots'],
};

/** The chips under the savings figure: every class with files but the exact copies. */
export function receiptChips(counts: AnalysisCounts | null): string[] {
  return classChips(counts).flatMap((chip) => {
    if (chip.key === 'copies') return [];
    const [one, many] = CHIPS[chip.key];
    return [D(chip.files, one, many, { n: formatCount(chip.files) })];
  });
}

const GATE_ITEMS = ['ledger_complete', 'library_verified', 'second_copy'] as const;

function isSourceGate(value: unknown): value is SourceGate {
  return typeof value === 'object' && value !== null && Array.isArray((value as SourceGate).items);
}

/** A source passes when it is safe and all three of its checks are there and passed. */
export function sourcePasses(source: unknown): boolean {
  if (!isSourceGate(source) || source.safe !== true) return false;
  return GATE_ITEMS.every((id) => source.items.some((item) => item.id === id && item.pass === true));
}

export interface SafeEntry {
  safe: boolean;
  heading: string;
  line: string;
}

export function safeEntry(gate: GateStatus | null): SafeEntry {
  const safe = gate?.safe === true;
  const sources = gate?.sources ?? [];
  const heading = safe ? T('Your sources are safe to erase') : T('Safe to erase your sources?');
  if (!sources.length) return { safe, heading, line: T('Three checks per source: accounted for, read back, second copy.') };
  const passing = sources.filter(sourcePasses).length;
  const line = D(sources.length, '{a} of {n} source passes all three checks.', '{a} of {n} sources pass all three checks.', {
    a: formatCount(passing),
    n: formatCount(sources.length),
  });
  return { safe, heading, line };
}
