// The proof panel's rules: names, bar scales, the album and year charts, and
// the storage plans offered for the savings receipt.
import type { AlbumCount, CloudOnlyItem, CloudProof, PlanGroup, StoragePlan, YearCount } from '../../bridge/types';
import { formatCountEn } from '../../lib/formats';
import { D, T } from '../../lib/texts';
import type { ChosenPlans } from '../LeaveCloud/rules';

/** Cloud-only items asked per page. */
export const PAGE_SIZE = 24;
/** Albums drawn as bars; the rest are counted. */
export const ALBUMS_SHOWN = 8;
/** The prices' date when neither answer names one. */
export const DEFAULT_PRICES_AS_OF = 'Dec 2026';
/** Where the price note sends the person to check Google One's prices. */
export const GOOGLE_ONE_PRICES = 'one.google.com/about/plans';

export function serviceName(proof: Pick<CloudProof, 'service' | 'service_label'> | null | undefined): string {
  if (proof?.service === 'google_photos') return T('Google Photos');
  if (proof?.service_label) return proof.service_label;
  return T('the cloud');
}

/** A bar's width in percent: 0 for nothing, else kept between 2 and 100 so a small value still shows. */
export function barWidth(value: number, scale: number): number {
  if (!(value > 0) || !(scale > 0)) return 0;
  return Math.min(100, Math.max(2, (value / scale) * 100));
}

/** The inner part of a bar in percent of the bar itself. */
export function innerPart(part: number, value: number): number {
  if (!(part > 0) || !(value > 0)) return 0;
  return Math.min(100, (part / value) * 100);
}

export interface AlbumChart {
  rows: AlbumCount[];
  /** Albums beyond the ones drawn. */
  more: number;
  notInAlbum: number;
  scale: number;
}

/** Albums from most items to fewest (ties keep the host's order), the first few drawn on one scale. */
export function albumChart(albums: readonly AlbumCount[], notInAlbum: number): AlbumChart {
  const sorted = albums
    .map((a, i) => ({ a, i }))
    .sort((x, y) => y.a.items - x.a.items || x.i - y.i)
    .map(({ a }) => a);
  const rows = sorted.slice(0, ALBUMS_SHOWN);
  const scale = Math.max(1, notInAlbum, ...rows.map((r) => r.items));
  return { rows, more: Math.max(0, sorted.length - ALBUMS_SHOWN), notInAlbum, scale };
}

export function moreAlbumsText(n: number): string {
  return D(n, 'and {n} more album', 'and {n} more albums', { n: formatCountEn(n) });
}

export interface YearColumn extends YearCount {
  /** Column height in percent of the tallest year. */
  height: number;
  /** The cloud-only part in percent of the column. */
  inner: number;
  label: string;
  title: string;
}

/** Years ascending, the undated column last. */
export function yearColumns(years: readonly YearCount[]): YearColumn[] {
  const sorted = [...years].sort((a, b) => {
    if (a.year === null) return b.year === null ? 0 : 1;
    if (b.year === null) return -1;
    return a.year - b.year;
  });
  const tallest = Math.max(1, ...sorted.map((y) => y.items));
  return sorted.map((y) => {
    const name = y.year === null ? T('No date') : String(y.year);
    return {
      ...y,
      height: y.items > 0 ? Math.min(100, (y.items / tallest) * 100) : 0,
      inner: innerPart(y.cloud_only, y.items),
      label: y.year === null ? T('No date') : `'${String(y.year).slice(-2)}`,
      title: `${name}: ${formatCountEn(y.items)}`,
    };
  });
}

export function yearSpoken(y: YearCount): string {
  return T('{year}: {n} items, {m} only in the export', {
    year: y.year === null ? T('No date') : String(y.year),
    n: formatCountEn(y.items),
    m: formatCountEn(y.cloud_only),
  });
}

export function barSpoken(value: number, part: number): string {
  const main = D(value, '{value} item', '{value} items', { value: formatCountEn(value) });
  return part > 0 ? `${main}${T(', {part} only in the export', { part: formatCountEn(part) })}` : main;
}

/** A plan's storage: gigabytes, or terabytes from 1000 GB on. */
export function planSize(gb: number): string {
  if (gb >= 1000) {
    const tb = gb / 1000;
    return `${Number.isInteger(tb) ? tb : tb.toFixed(1)} TB`;
  }
  return `${gb} GB`;
}

/** A group's plans by storage, smallest first. */
export function groupPlans(plans: readonly StoragePlan[], group: PlanGroup): StoragePlan[] {
  return plans.filter((p) => p.provider === group).sort((a, b) => a.storage_gb - b.storage_gb);
}

export function groupOrder(first: PlanGroup = 'google_one'): [PlanGroup, PlanGroup] {
  return first === 'amazon_photos' ? ['amazon_photos', 'google_one'] : ['google_one', 'amazon_photos'];
}

/** The chosen plan ids for `savings`: Google One's first, then Amazon Photos'. */
export function chosenPlanIds(plans: ChosenPlans): string[] {
  const ids: string[] = [];
  if (plans.google_one) ids.push(plans.google_one);
  if (plans.amazon_photos) ids.push(plans.amazon_photos);
  return ids;
}

/** Whether "Show more" may ask for another page. */
export function canLoadMore(pageLength: number, cloudOnly: number, held: number): boolean {
  return pageLength === PAGE_SIZE && cloudOnly > held;
}

/** The tooltip of a cloud-only thumbnail: name, album and year, those present. */
export function itemTitle(item: CloudOnlyItem): string {
  return [item.name, item.album, item.year === null || item.year === undefined ? null : String(item.year)]
    .filter((part): part is string => typeof part === 'string' && part !== '')
    .join(' · ');
}

/** The count shown as accounted for. */
export function accounted(proof: CloudProof): number {
  return Math.max(0, proof.total - proof.missing);
}

/** The cloud-only grid's narrowest column and its gap in pixels, as its style lays it out. */
export const TILE_MIN = 64;
export const TILE_GAP = 6;
/** Up to this many tiles are all in the page; past it only the rows near the view are. */
export const WINDOW_FROM = 240;

/** The tiles drawn, [first, end), and the padding in pixels that stands in for the rows above and below. */
export interface GridWindow {
  first: number;
  end: number;
  before: number;
  after: number;
}

/**
 * Which of `count` tiles a grid `width` pixels wide draws while the view spans
 * `top`..`bottom`, measured from the grid's top. Columns follow the style's
 * auto-fill rule and tiles are square, so every row is as tall as a column is
 * wide. A grid not laid out yet (no width) draws its first tiles only.
 */
export function gridWindow(count: number, width: number, top: number, bottom: number): GridWindow {
  const all = Math.max(0, count);
  if (all <= WINDOW_FROM || !(width > 0)) return { first: 0, end: Math.min(all, WINDOW_FROM), before: 0, after: 0 };
  const cols = Math.max(1, Math.floor((width + TILE_GAP) / (TILE_MIN + TILE_GAP)));
  const row = Math.max(TILE_MIN, (width - (cols - 1) * TILE_GAP) / cols) + TILE_GAP;
  const rows = Math.ceil(all / cols);
  const firstRow = Math.min(rows, Math.max(0, Math.floor(top / row)));
  const endRow = Math.min(rows, Math.max(firstRow, Math.ceil(bottom / row)));
  // The whole grid's height: the rows drawn bring their own gaps between them.
  const height = rows * row - TILE_GAP;
  const drawn = endRow > firstRow ? (endRow - firstRow) * row - TILE_GAP : 0;
  const before = Math.min(firstRow * row, height - drawn);
  return { first: firstRow * cols, end: Math.min(all, endRow * cols), before, after: Math.max(0, height - drawn - before) };
}
