// The facts shown under each photo of a group, marked where they differ
// from the kept copy, and the words for a group's risk and keeper.
import type { ReviewGroup, ReviewMember } from '../../bridge/types';
import { formatSize, monthShort } from '../../lib/formats';
import { E, T } from '../../lib/texts';

export type ChipIcon = 'calendar' | 'pin' | 'camera';

export interface Chip {
  key: string;
  label: string;
  icon?: ChipIcon;
  badge?: boolean;
  warn?: boolean;
  diff?: boolean;
  tip?: string;
}

const DATE = /^(\d{4})[-:](\d{2})[-:](\d{2})(?:[T ](\d{2}):(\d{2}))?/;

/** "4 Jul 2021, 09:05" from "2021:07:04 09:05:00"; other text unchanged, nothing "No date". */
export function dateText(date: string | null | undefined): string {
  if (!date) return T('No date');
  const m = DATE.exec(date);
  if (!m) return date;
  const month = Number(m[2]);
  const name = month >= 1 && month <= 12 ? monthShort(month) : m[2];
  const day = `${Number(m[3])} ${name} ${m[1]}`;
  return m[4] !== undefined ? `${day}, ${m[4]}:${m[5]}` : day;
}

/** The date as minutes since 1970 for comparing, or null when it cannot be read. */
export function dateMinutes(date: string | null | undefined): number | null {
  const m = date ? DATE.exec(date) : null;
  if (!m) return null;
  return Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0)) / 60_000;
}

export const resolutionText = (m: ReviewMember): string | null =>
  m.width && m.height ? `${m.width}\u00d7${m.height}` : null;

/** Whether two sizes differ by more than 2,048 bytes or 2 % of the keeper's, whichever is larger. */
export const sizesDiffer = (size: number, keeperSize: number): boolean =>
  Math.abs(size - keeperSize) > Math.max(2048, keeperSize * 0.02);

/** The facts of `m`, compared with the kept member `k` (no comparison when there is none or it is `m`). */
export function memberChips(m: ReviewMember, k: ReviewMember | null | undefined): Chip[] {
  const cmp = k && k.file_id !== m.file_id ? k : null;
  const chips: Chip[] = [];
  if (m.asset_kind === 'live_photo') chips.push({ key: 'live', label: T('Live'), badge: true, tip: T('Live Photo: the video stays with it') });
  if (m.asset_kind === 'raw_jpeg') chips.push({ key: 'raw', label: T('RAW+JPEG'), badge: true, tip: T('The RAW file stays with it') });
  if (m.asset_kind === 'with_sidecars')
    chips.push({ key: 'sidecars', label: T('Sidecars'), badge: true, tip: T('Its sidecar files stay with it') });
  const flags = m.flags ?? [];
  if (flags.includes('truncated'))
    chips.push({ key: 'truncated', label: T('Cut off'), warn: true, tip: T('This file ends early: part of the picture may be missing') });
  if (flags.includes('motion_photo'))
    chips.push({ key: 'motion', label: T('Motion Photo'), warn: true, tip: T('Has a short video inside') });
  if (flags.includes('mpf'))
    chips.push({ key: 'mpf', label: T('HDR / extra frames'), warn: true, tip: T('Has an HDR gain map or extra frames inside') });
  if (flags.includes('trailing'))
    chips.push({ key: 'trailing', label: T('Extra data'), warn: true, tip: T('Has extra data after the picture') });
  if (flags.includes('edited')) chips.push({ key: 'edited', label: T('Edited') });

  let dateDiff = false;
  if (cmp) {
    const a = dateMinutes(m.date);
    const b = dateMinutes(cmp.date);
    dateDiff = (a === null) !== (b === null) || (a !== null && b !== null && Math.abs(a - b) > 1);
  }
  chips.push({
    key: 'date',
    label: dateText(m.date),
    icon: 'calendar',
    diff: dateDiff,
    tip: m.date_source ? T('Date from {src}', { src: m.date_source }) : undefined,
  });
  const res = resolutionText(m);
  if (res) chips.push({ key: 'res', label: res, diff: !!cmp && resolutionText(cmp) !== res });
  chips.push({ key: 'size', label: formatSize(m.size), diff: !!cmp && sizesDiffer(m.size, cmp.size) });
  chips.push({ key: 'gps', label: m.has_gps ? T('GPS') : T('No GPS'), icon: 'pin', diff: !!cmp && m.has_gps !== cmp.has_gps });
  if (m.camera)
    chips.push({ key: 'camera', label: m.camera, icon: 'camera', diff: !!cmp && !!cmp.camera && cmp.camera !== m.camera });
  chips.push({ key: 'source', label: m.source_label || m.source_kind, tip: m.path });
  return chips;
}

const RISKS: Record<string, string> = {
  truncated: 'Cut-off file',
  payload: 'Hidden extras',
  large_diff: 'Bigger difference',
  mixed_cameras: 'Different cameras',
  different_dates: 'Different dates',
  different_sizes: 'Different sizes',
};

export const riskLabel = (word: string): string => (RISKS[word] ? T(RISKS[word]) : word);

/** The bold line of a card saying why the kept copy is kept. */
export function keeperSentence(g: ReviewGroup, keeper: number | null, saved: readonly number[]): string {
  if (g.keeper_file_id === null && keeper === null) {
    return saved.length ? T('Saved: stays in your library') : T('Screenshot: set aside unless you save it');
  }
  if (keeper !== g.keeper_file_id) return T('Your pick');
  const reason = g.keeper_reason ?? g.members.find((m) => m.file_id === keeper)?.keeper_reason ?? null;
  return reason ? E(reason) : T('Kept: the best copy');
}
