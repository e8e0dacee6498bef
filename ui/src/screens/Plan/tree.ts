// The new library's folder tree as the folders card shows it, built from the
// organisation plan alone. Folder texts may come with or without a final "/";
// both give the same tree.
import type { FolderCount, OrganizePlan, PlanEvent } from '../../bridge/types';

export type NodeKind = 'year' | 'event' | 'month' | 'collections' | 'nodate' | 'folder';

export interface TreeNode {
  /** Unique in the tree: "y:", "e:", "m:" or "f:" and what names the node. */
  id: string;
  kind: NodeKind;
  label: string;
  path: string;
  files: number;
  children: TreeNode[];
  event?: PlanEvent;
}

export type Compare = (a: string, b: string) => number;
const byLocale: Compare = (a, b) => a.localeCompare(b);

const trimSlash = (folder: string) => folder.replace(/\/+$/, '');
const segments = (folder: string) => trimSlash(folder).split('/');
const lastSegment = (folder: string) => segments(folder).pop() ?? folder;

export function isEventLayout(plan: Pick<OrganizePlan, 'layout'>): boolean {
  return plan.layout !== 'month';
}

function eventNode(e: PlanEvent, label: string): TreeNode {
  return { id: `e:${e.key}`, kind: 'event', label, path: e.folder ?? '', files: e.files, children: [], event: e };
}

/** A top-level group of folders under `prefix` ("_Collections", "_NoDate"); null when there are none. */
function groupNode(id: string, kind: NodeKind, prefix: string, folders: readonly FolderCount[]): TreeNode | null {
  if (!folders.length) return null;
  const children = folders.map((f): TreeNode => {
    const whole = trimSlash(f.folder);
    const inside = whole.startsWith(`${prefix}/`) ? whole.slice(prefix.length + 1) : whole === prefix ? '' : whole;
    return { id: `f:${f.folder}`, kind: 'folder', label: inside || whole, path: f.folder, files: f.files, children: [] };
  });
  return { id, kind, label: prefix, path: prefix, files: sum(children), children };
}

const sum = (nodes: readonly TreeNode[]) => nodes.reduce((n, c) => n + c.files, 0);

/**
 * Years (sorted, their folders sorted by label), then "_Collections" and
 * "_NoDate". In the event layout each event with a folder sits in its year
 * and an unnamed event sits inside the month folder its start falls in; the
 * month layout shows month folders only.
 */
export function buildFolderTree(plan: OrganizePlan, compare: Compare = byLocale): TreeNode[] {
  const events = isEventLayout(plan);
  const years = new Map<string, TreeNode[]>();
  const add = (folder: string, node: TreeNode) => {
    const year = segments(folder)[0];
    const list = years.get(year);
    if (list) list.push(node);
    else years.set(year, [node]);
  };

  if (events) for (const e of plan.events) if (e.folder) add(e.folder, eventNode(e, lastSegment(e.folder)));

  // Unnamed events by the month their start falls in, so each month finds its own at once.
  const loose = new Map<string, PlanEvent[]>();
  if (events)
    for (const e of plan.events) {
      if (e.folder || e.start.length < 7) continue;
      const month = e.start.slice(0, 7);
      const list = loose.get(month);
      if (list) list.push(e);
      else loose.set(month, [e]);
    }
  for (const m of plan.months) {
    const whole = trimSlash(m.folder);
    const label = lastSegment(whole);
    const children = (loose.get(label) ?? []).map((e) => eventNode(e, e.name));
    add(whole, { id: `m:${m.folder}`, kind: 'month', label, path: m.folder, files: m.files, children });
  }

  const tree: TreeNode[] = [...years.entries()]
    .sort(([a], [b]) => compare(a, b))
    .map(([year, nodes]) => {
      const children = [...nodes].sort((a, b) => compare(a.label, b.label));
      return { id: `y:${year}`, kind: 'year', label: year, path: year, files: sum(children), children };
    });
  const collections = groupNode('g:collections', 'collections', '_Collections', plan.collections);
  if (collections) tree.push(collections);
  const nodate = groupNode('g:nodate', 'nodate', '_NoDate', plan.undated);
  if (nodate) tree.push(nodate);
  return tree;
}

/** Every node that can open, at any depth. */
export function foldableIds(tree: readonly TreeNode[]): string[] {
  const ids: string[] = [];
  const walk = (nodes: readonly TreeNode[]) => {
    for (const n of nodes) {
      if (!n.children.length) continue;
      ids.push(n.id);
      walk(n.children);
    }
  };
  walk(tree);
  return ids;
}

/** What is open at first: the latest year only. */
export function initiallyOpen(tree: readonly TreeNode[]): Set<string> {
  const years = tree.filter((n) => n.kind === 'year');
  return new Set(years.length ? [years[years.length - 1].id] : []);
}

export type SourceTag = 'yours' | 'folder' | 'album' | 'place' | 'cluster';

/** Where an event's name comes from; the user's own name wins. */
export function sourceTag(e: Pick<PlanEvent, 'renamed' | 'source'>): SourceTag {
  if (e.renamed) return 'yours';
  if (e.source === 'folder' || e.source === 'album' || e.source === 'place') return e.source;
  return 'cluster';
}

/** One line of the tree as drawn: the node, how deep it sits and its place among its siblings. */
export interface TreeRow {
  node: TreeNode;
  depth: number;
  /** The id of the folder it sits in; null at the top. */
  parent: string | null;
  /** 1-based place among its siblings, and how many they are. */
  pos: number;
  size: number;
}

/** The rows shown with the folders in `open` open, in reading order. */
export function visibleRows(tree: readonly TreeNode[], open: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (nodes: readonly TreeNode[], depth: number, parent: string | null) => {
    nodes.forEach((node, i) => {
      rows.push({ node, depth, parent, pos: i + 1, size: nodes.length });
      if (node.children.length && open.has(node.id)) walk(node.children, depth + 1, node.id);
    });
  };
  walk(tree, 0, null);
  return rows;
}

/** Where each row starts, and after the last entry the whole height: `heights.length + 1` entries. */
export function rowTops(heights: readonly number[]): number[] {
  const tops = new Array<number>(heights.length + 1);
  tops[0] = 0;
  for (let i = 0; i < heights.length; i++) tops[i + 1] = tops[i] + heights[i];
  return tops;
}

/**
 * The first and last row that meet the band [top, bottom) of the list, with
 * `spare` rows more on either side; [0, -1] when there are no rows. A band
 * wholly above or below the list gives the rows at that end.
 */
export function rowWindow(tops: readonly number[], top: number, bottom: number, spare: number): [number, number] {
  const count = tops.length - 1;
  if (count <= 0) return [0, -1];
  // The last row starting at or before `y`.
  const rowAt = (y: number) => {
    let lo = 0;
    let hi = count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  const first = rowAt(top);
  const last = Math.max(first, rowAt(Math.max(top, bottom - 1e-3)));
  return [Math.max(0, first - spare), Math.min(count - 1, last + spare)];
}
