// Words for the comparison's classes of copies.
import { T } from './texts';

export type AnalysisClass =
  | 'duplicate'
  | 'same_photo'
  | 'resaved'
  | 'smaller_copy'
  | 'burst'
  | 'lookalike'
  | 'screenshot';

export const AUTO_CLASSES: readonly AnalysisClass[] = ['duplicate', 'same_photo'];
export const REVIEW_CLASSES: readonly AnalysisClass[] = ['resaved', 'smaller_copy', 'burst', 'lookalike', 'screenshot'];

const HEADING: Record<string, string> = {
  duplicate: 'Same file',
  same_photo: 'Same photo',
  resaved: 'Re-saved copies',
  smaller_copy: 'Smaller copies',
  burst: 'Bursts',
  lookalike: 'Look-alikes',
  screenshot: 'Screenshots',
};
const WORD: Record<string, string> = {
  duplicate: 'Exact copies',
  same_photo: 'Same photo',
  resaved: 'Re-saved copy',
  smaller_copy: 'Smaller copy',
  burst: 'Burst shots',
  lookalike: 'Look-alikes',
};
const NOTE: Record<string, string> = {
  resaved: 'Same picture, saved again with a tiny difference',
  smaller_copy: 'Same picture at a lower resolution',
  burst: 'Shots taken seconds apart',
  lookalike: 'Similar, but maybe really different shots',
  screenshot: 'Screen captures',
};

export const classHeading = (c: string): string => T(HEADING[c] ?? c);
export const classWord = (c: string): string => T(WORD[c] ?? 'The same photo');
export const classNote = (c: string): string | null => (NOTE[c] ? T(NOTE[c]) : null);

export interface ClassFiles {
  class: string;
  files: number;
}
export interface ClassChip {
  key: 'copies' | 'bursts' | 'resaved' | 'lookalikes' | 'screenshots';
  files: number;
}

export function classChips(counts: { classes: readonly ClassFiles[] } | null | undefined): ClassChip[] {
  if (!counts) return [];
  const files = (...names: string[]) =>
    counts.classes.filter((c) => names.includes(c.class)).reduce((sum, c) => sum + c.files, 0);
  const chips: ClassChip[] = [
    { key: 'copies', files: files('duplicate', 'same_photo') },
    { key: 'bursts', files: files('burst') },
    { key: 'resaved', files: files('resaved', 'smaller_copy') },
    { key: 'lookalikes', files: files('lookalike') },
    { key: 'screenshots', files: files('screenshot') },
  ];
  return chips.filter((c) => c.files > 0);
}
