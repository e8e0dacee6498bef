// The share cards' rules: what the panel sends, which render it keeps, the
// names it suggests, the sentences for a refusal, and where and how large the
// life map draws a place.
import type { CardOptions } from '../bridge/types';
import { friendlyError } from './errors';
import { formatCount } from './formats';
import { D, T } from './texts';

export type CardKind = CardOptions['kind'];
export type CardSize = CardOptions['size'];

export const CARD_KINDS: readonly CardKind[] = ['receipt', 'certificate', 'life_map'];
export const CARD_SIZES: Readonly<Record<CardSize, { width: number; height: number }>> = {
  portrait: { width: 1080, height: 1350 },
  wide: { width: 1200, height: 630 },
};

/** The most photos a card's collage shows. */
export const MAX_PICKS = 4;
/** How many dated photos the collage picker offers. */
export const COLLAGE_CHOICES = 12;

/** The panel's own choices; plan ids and the map's year come from the page. */
export interface PanelChoices {
  kind: CardKind;
  size: CardSize;
  collage: boolean;
  picked: readonly number[];
}

export const startChoices = (kind: CardKind = 'receipt'): PanelChoices => ({ kind, size: 'portrait', collage: false, picked: [] });

/**
 * The arguments of the card commands. Keys are set in one order, so two
 * equal option sets give the same `optionsKey`.
 */
export function cardOptions(choices: PanelChoices, planIds: readonly string[], year: number | null | undefined): CardOptions {
  const options: CardOptions = { kind: choices.kind, size: choices.size };
  if (planIds.length) options.planIds = [...planIds];
  if (choices.kind === 'life_map' && year !== null && year !== undefined) options.year = year;
  if (choices.collage && choices.picked.length) options.collageFileIds = choices.picked.slice(0, MAX_PICKS);
  return options;
}

/** The options' full content as text: a new render starts when it changes. */
export const optionsKey = (options: CardOptions): string => JSON.stringify(options);

/** Pressing a photo: a picked one leaves (the later ones move up), another joins at the end while there is room. */
export function togglePick(picked: readonly number[], fileId: number): number[] {
  if (picked.includes(fileId)) return picked.filter((id) => id !== fileId);
  return picked.length >= MAX_PICKS ? [...picked] : [...picked, fileId];
}

/** The file ids of the dated photos in a `game_photos` reply, in its order. */
export function collageIds(answer: unknown): number[] {
  if (!answer || typeof answer !== 'object') return [];
  const dated = (answer as Record<string, unknown>).dated;
  if (!Array.isArray(dated)) return [];
  const ids: number[] = [];
  for (const p of dated) {
    const id = p && typeof p === 'object' ? (p as Record<string, unknown>).file_id : undefined;
    if (typeof id === 'number' && Number.isSafeInteger(id)) ids.push(id);
  }
  return ids;
}

/**
 * Numbers the renders so only the newest one's reply is used: an older reply
 * that arrives late must not replace the picture of the newer options.
 */
export class NewestWins {
  private last = 0;
  /** A new request's number. */
  start(): number {
    return ++this.last;
  }
  isNewest(request: number): boolean {
    return request === this.last;
  }
}

const KIND_WORDS: Record<CardKind, string> = {
  receipt: 'storage receipt',
  certificate: 'certificate',
  life_map: 'life map',
};

/** The name the save dialog suggests, as "Photo Marmix certificate wide.png". */
export const suggestedName = (kind: CardKind, size: CardSize): string =>
  `Photo Marmix ${KIND_WORDS[kind]}${size === 'wide' ? ' wide' : ''}.png`;

const REFUSALS: Record<string, string> = {
  exists: "There's already a file with that name there. Pick another name.",
  inside_source: 'Save it somewhere outside your sources, so they stay exactly as they are.',
  inside_library: 'Save it somewhere outside your new library.',
  no_folder: "That folder can't be found. Pick another place.",
  not_absolute: 'Pick a place to save it.',
};

/** The sentence for a refused render, save, copy or show. */
export function refusalSentence(failure: unknown): string {
  const text = typeof failure === 'string' ? failure.trim() : failure instanceof Error ? failure.message.trim() : '';
  if (Object.prototype.hasOwnProperty.call(REFUSALS, text)) return T(REFUSALS[text]);
  return friendlyError(failure).text;
}

/** Where a life-map point sits in the outline's frame (view box 0 0 360 141). */
export const mapX = (lon: number): number => lon + 180;
export const mapY = (lat: number): number => 84 - lat;
export const START_VIEW_BOX = '0 0 360 141';

/** The largest count of the map's points, at least 1 so an empty or zero map divides safely. */
export function largestCount(points: ReadonlyArray<{ count: number }>): number {
  let most = 1;
  for (const p of points) if (p.count > most) most = p.count;
  return most;
}

/** A dot grows with the root of its share of the largest count: 0.9 for none, 4.0 for the largest. */
export function dotRadius(count: number, largest: number): number {
  return 0.9 + 3.1 * Math.sqrt(Math.max(0, count) / Math.max(1, largest));
}

/** When a dot pops in, in seconds after the map is drawn; places past 40 wait as the 40th. */
export const dotDelay = (index: number): number => 0.2 + 0.025 * Math.min(Math.max(0, index), 40);

export const photosText = (n: number): string => D(n, '{n} photo', '{n} photos', { n: formatCount(n) });

/** The certificate is complete when nothing is lost and every file is accounted for. */
export const certificateComplete = (f: { lost: number; files_accounted_for: number; files_total: number }): boolean =>
  f.lost === 0 && f.files_accounted_for === f.files_total;
