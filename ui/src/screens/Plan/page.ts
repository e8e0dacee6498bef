// What the Plan page shows and the figures it derives: one table of states,
// computed from the scan summary, the comparison and the space plan, so the
// view only draws what this says.
import type { AnalysisCounts, AnalysisProgress, ClassTotals, ScanSummary, SpacePlan } from '../../bridge/types';
import { AUTO_CLASSES, REVIEW_CLASSES, type ClassChip } from '../../lib/classes';
import { formatCount } from '../../lib/formats';
import { D, E, T } from '../../lib/texts';
import { namesLibrary, readyToBuild } from './space';

export interface PlanFigures {
  provenFiles: number;
  provenBytes: number;
  /** Review classes with groups, in review order. */
  stacked: ClassTotals[];
  groups: number;
  reviewFiles: number;
  reviewBytes: number;
  hasAuto: boolean;
  ready: boolean;
}

export function planFigures(counts: AnalysisCounts | null, plan: SpacePlan | null): PlanFigures {
  const classes = counts?.classes ?? [];
  const auto = classes.filter((c) => (AUTO_CLASSES as readonly string[]).includes(c.class));
  const stacked = REVIEW_CLASSES.flatMap((name) => classes.filter((c) => c.class === name && c.groups > 0));
  const total = (list: readonly ClassTotals[], key: 'files' | 'bytes' | 'groups') => list.reduce((n, c) => n + c[key], 0);
  return {
    provenFiles: plan ? plan.files_proven : total(auto, 'files'),
    provenBytes: plan ? plan.proven_bytes : total(auto, 'bytes'),
    stacked,
    groups: total(stacked, 'groups'),
    reviewFiles: total(stacked, 'files'),
    reviewBytes: total(stacked, 'bytes'),
    hasAuto: auto.length > 0,
    ready: readyToBuild(plan),
  };
}

export type PageKind = 'nothing-scanned' | 'nothing-found' | 'plan';

export interface PageInput {
  summary: ScanSummary | null;
  running: boolean;
  counts: AnalysisCounts | null;
  error: string | null;
}

export interface PageParts {
  kind: PageKind;
  /** The comparison meter, the album scene and "Looking through your photos…". */
  meter: boolean;
  errorNote: boolean;
  /** "Photos not compared yet." with "Compare photos". */
  notCompared: boolean;
  finds: boolean;
  /** The hero count and the two figure tiles. */
  results: boolean;
  /** The stack, the folders and dates panels, "Compare again" and the build actions. */
  settled: boolean;
}

export function pageParts({ summary, running, counts, error }: PageInput): PageParts {
  const kind: PageKind = !summary ? 'nothing-scanned' : summary.summary.files === 0 && !running ? 'nothing-found' : 'plan';
  const on = kind === 'plan';
  return {
    kind,
    meter: on && running,
    errorNote: on && error !== null,
    notCompared: on && !running && counts === null && error === null,
    finds: on && !running,
    results: on && !running && counts !== null,
    settled: on && !running && counts !== null,
  };
}

export interface ActionRow {
  hint: string | null;
  /** "Skip review and keep everything": null when not offered. */
  skip: { disabled: boolean } | null;
  primary: { label: string; review: boolean; disabled: boolean; glow: boolean } | null;
}

/** The right side of the action row; nothing but "Back" until the comparison has settled. */
export function actionRow(settled: boolean, figures: PlanFigures, plan: SpacePlan | null): ActionRow {
  if (!settled) return { hint: null, skip: null, primary: null };
  const { ready, groups } = figures;
  const review = groups > 0;
  return {
    hint: ready ? null : namesLibrary(plan) ? T('Pick a disk with enough room to build') : T('Choose a library folder to build'),
    skip: review ? { disabled: !ready } : null,
    primary: {
      label: review ? T('Review the rest') : T('Build my library'),
      review,
      disabled: !review && !ready,
      glow: ready || review,
    },
  };
}

const PHASES: Record<string, string> = {
  load: 'Loading the scan',
  assets: 'Pairing Live Photos, RAW files and sidecars',
  exact: 'Finding exact copies',
  candidates: 'Finding look-alikes',
  verdicts: 'Comparing pixels',
  screenshots: 'Spotting screenshots',
  merge: 'Merging dates and places',
  save: 'Saving',
  done: 'Done',
};

export function phaseText(progress: AnalysisProgress | null): string {
  if (!progress) return T('Starting');
  return PHASES[progress.phase] ? T(PHASES[progress.phase]) : E(progress.phase);
}

export function comparisonPercent(progress: AnalysisProgress | null): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return Math.min(100, (progress.done / progress.total) * 100);
}

const FINDS: Record<ClassChip['key'], [string, string]> = {
  copies: ['Found {n} copy!', 'Found {n} copies!'],
  bursts: ['{n} burst shot', '{n} burst shots'],
  resaved: ['{n} re-saved or smaller copy', '{n} re-saved or smaller copies'],
  lookalikes: ['{n} look-alike', '{n} look-alikes'],
  screenshots: ['{n} screenshot', '{n} screenshots'],
};

export function findText(chip: ClassChip): string {
  const [one, many] = FINDS[chip.key];
  return D(chip.files, one, many, { n: formatCount(chip.files) });
}

/** How big a find deserves a cheer rather than a perk. */
export function celebrationMood(counts: AnalysisCounts): 'cheer' | 'perk' | null {
  const files = counts.classes.reduce((n, c) => n + c.files, 0);
  const bytes = counts.classes.reduce((n, c) => n + c.bytes, 0);
  if (files <= 0) return null;
  return files >= 1000 || bytes >= 1_000_000_000 ? 'cheer' : 'perk';
}
