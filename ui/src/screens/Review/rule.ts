// The class card's sentences: what applying the default to the rest of a
// class would set aside and keep.
import type { ClassRule } from '../../bridge/types';
import { formatCount } from '../../lib/formats';
import { D, T } from '../../lib/texts';

const SOURCE_WORDS: Record<string, string> = {
  takeout_zip: 'Takeout',
  takeout_folder: 'Takeout',
  takeout: 'Takeout',
  disk: 'disk',
  amazon: 'Amazon Photos',
  icloud: 'iCloud',
  folder: 'your folders',
};

/** The source words with a count, equal words added, largest first (ties keep their order). */
export function sourceWords(counts: Record<string, number>): string[] {
  const sums = new Map<string, number>();
  for (const [kind, n] of Object.entries(counts)) {
    if (!(n > 0)) continue;
    const word = SOURCE_WORDS[kind] ? T(SOURCE_WORDS[kind]) : kind;
    sums.set(word, (sums.get(word) ?? 0) + n);
  }
  return [...sums.entries()].sort((a, b) => b[1] - a[1]).map(([w]) => w);
}

const NOUNS: Record<string, [string, string]> = {
  resaved: ['re-saved copy', 're-saved copies'],
  smaller_copy: ['smaller copy', 'smaller copies'],
  burst: ['extra burst shot', 'extra burst shots'],
  lookalike: ['look-alike', 'look-alikes'],
  screenshot: ['screenshot', 'screenshots'],
  duplicate: ['copy', 'copies'],
  same_photo: ['copy', 'copies'],
};

function keptWhat(reasons: Record<string, number>): string {
  const texts = Object.entries(reasons)
    .filter(([, n]) => n > 0)
    .map(([r]) => r.toLowerCase());
  if (!texts.length) return T('the best copy');
  if (texts.every((r) => r.includes('original'))) return T('the original');
  if (texts.every((r) => r.includes('larger'))) return T('the larger copy');
  if (texts.every((r) => r.includes('cleanly'))) return T('the undamaged copy');
  return T('the best copy');
}

export function ruleSentence(r: ClassRule): string {
  const n = r.extras;
  const [one, many] = NOUNS[r.class] ?? ['copy', 'copies'];
  const noun = T(n === 1 ? one : many);
  const extras = sourceWords(r.extras_by_source);
  const from =
    extras.length === 1 ? T(' from {src}', { src: extras[0] }) : extras.length > 1 ? T(' from {k} sources', { k: extras.length }) : '';
  if (r.class === 'screenshot') return T('Set aside {n} {noun}{from}. Tap one to save it.', { n: formatCount(n), noun, from });
  const keepers = sourceWords(r.keepers_by_source);
  const keepFrom = keepers.length === 1 ? T(' from {src}', { src: keepers[0] }) : '';
  return T('Set aside {n} {noun}{from}; keep {what}{keepFrom}.', {
    n: formatCount(n),
    noun,
    from,
    what: keptWhat(r.keeper_reasons),
    keepFrom,
  });
}

export const undecidedSentence = (n: number): string =>
  D(
    n,
    "Only the 1 group here you haven't decided. Nothing else changes.",
    "Only the {n} groups here you haven't decided. Nothing else changes.",
    { n: formatCount(n) },
  );
