// Whole screens in fixed states for the browser test: `?screen=NAME` draws
// one of them alone in the window's layout, at the real widths.
import type { JSX } from 'preact';
import { Import } from '../../src/screens/Import';
import { fakeScan, progress, SOURCES, summary } from '../fixtures/scan';

const noop = () => {};
const importIn = (over: Parameters<typeof fakeScan>[0]) => () => <Import scan={fakeScan(over)} next={noop} leave={noop} />;

export const SCREENS: Record<string, () => JSX.Element> = {
  'import-empty': importIn({}),
  'import-sources': importIn({ sources: SOURCES }),
  'import-starting': importIn({ sources: SOURCES, running: true }),
  'import-running': importIn({ sources: SOURCES, running: true, progress: progress() }),
  'import-done': importIn({ sources: SOURCES, progress: progress({ files_seen: 5200, bytes_seen: 4_900_000_000 }), summary: summary(true, 5200) }),
  'import-early': importIn({
    sources: SOURCES,
    progress: progress({ bytes_total: null }),
    summary: summary(false, 2500),
  }),
  'import-nothing': importIn({ sources: SOURCES.slice(0, 1), progress: progress({ files_seen: 0, files_read: 0, bytes_seen: 0, bytes_read: 0 }), summary: summary(true, 0) }),
  'import-error': importIn({
    sources: SOURCES.slice(0, 2),
    summary: summary(true, 12841),
    error: 'Cannot open /media/ana/Gone: No such file or directory',
  }),
};

/** Marks the rows whose children must neither overlap nor stick out. */
export function markScreenRows(): void {
  const mark = (selector: string, name: string) =>
    document.querySelectorAll(selector).forEach((el, i) => el.setAttribute('data-no-overlap', `${name}-${i}`));
  mark('.page-head', 'head');
  mark('.import-actions', 'actions');
  mark('.path-field', 'path');
  mark('.src', 'source');
  mark('.src-title', 'source-title');
  mark('.p5-leave-card', 'teaser');
}
