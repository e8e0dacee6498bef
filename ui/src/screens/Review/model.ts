// The Review screen's working copy of the decisions: pure changes of one
// state value, the counts the screen reads from it, and the per-group
// request chains that keep the host's order and say what to roll back to.
import type { Decision, ReviewGroup } from '../../bridge/types';

export interface MemberSummary {
  id: number;
  size: number;
}

export interface GroupSummary {
  id: number;
  cls: string;
  /** The default keeper; null for a group without one (screenshots). */
  keeper: number | null;
  members: MemberSummary[];
}

export interface UndoEntry {
  groupId: number;
  prev: Decision | null;
  next: Decision | null;
}

export interface Applied {
  groups: number;
  extras: number;
  bytes: number;
}

export interface ReviewState {
  groups: ReadonlyMap<number, GroupSummary>;
  /** Absent: never seen; null: undecided. */
  decisions: ReadonlyMap<number, Decision | null>;
  confirmed: Readonly<Record<string, boolean>>;
  applied: Readonly<Record<string, Applied>>;
  undo: readonly UndoEntry[];
  filled: ReadonlySet<number>;
}

export const UNDO_MAX = 50;

export const EMPTY_STATE: ReviewState = {
  groups: new Map(),
  decisions: new Map(),
  confirmed: {},
  applied: {},
  undo: [],
  filled: new Set(),
};

export type Change =
  | { type: 'loaded'; groups: readonly ReviewGroup[] }
  | { type: 'decide'; groupId: number; decision: Decision | null }
  | { type: 'undo' }
  | { type: 'confirm'; cls: string; on: boolean }
  | { type: 'appliedAll'; cls: string; groups: number; extras: number; bytes: number }
  /** A failed request: back to what the host holds; `failed` drops the newest undo entry that made it. */
  | { type: 'restore'; groupId: number; decision: Decision | null; failed?: Decision | null };

export function summarize(g: ReviewGroup): GroupSummary {
  const keeper = g.keeper_file_id ?? g.members.find((m) => m.is_keeper)?.file_id ?? null;
  return { id: g.id, cls: g.class, keeper, members: g.members.map((m) => ({ id: m.file_id, size: m.size })) };
}

export function defaultDecision(g: GroupSummary): Decision {
  return { group_id: g.id, keeper_file_id: g.keeper, saved_file_ids: [] };
}

const sortedIds = (ids: readonly number[]) => [...ids].sort((a, b) => a - b);

export function sameDecision(a: Decision | null | undefined, b: Decision | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  if (a.group_id !== b.group_id || a.keeper_file_id !== b.keeper_file_id) return false;
  const x = sortedIds(a.saved_file_ids);
  const y = sortedIds(b.saved_file_ids);
  return x.length === y.length && x.every((id, i) => id === y[i]);
}

export function isChange(g: GroupSummary, d: Decision | null | undefined): boolean {
  return !!d && (d.keeper_file_id !== g.keeper || d.saved_file_ids.length > 0);
}

/** Members going to Set Aside under `d`; none for an undecided group. */
export function asideMembers(g: GroupSummary, d: Decision | null | undefined): MemberSummary[] {
  if (!d) return [];
  return g.members.filter((m) => m.id !== d.keeper_file_id && !d.saved_file_ids.includes(m.id));
}

// The four ways a decision is formed, from the group's current one.
const current = (g: GroupSummary, d: Decision | null | undefined) => d ?? defaultDecision(g);

export const looksRight = (g: GroupSummary): Decision => defaultDecision(g);

export function keepInstead(g: GroupSummary, d: Decision | null | undefined, file: number): Decision {
  const c = current(g, d);
  return { group_id: g.id, keeper_file_id: file, saved_file_ids: c.saved_file_ids.filter((id) => id !== file) };
}

export function toggleSave(g: GroupSummary, d: Decision | null | undefined, file: number): Decision {
  const c = current(g, d);
  if (file === c.keeper_file_id) return c;
  const saved = c.saved_file_ids.includes(file)
    ? c.saved_file_ids.filter((id) => id !== file)
    : [...c.saved_file_ids, file];
  return { group_id: g.id, keeper_file_id: c.keeper_file_id, saved_file_ids: saved };
}

export function keepAll(g: GroupSummary, d: Decision | null | undefined): Decision {
  const c = current(g, d);
  return {
    group_id: g.id,
    keeper_file_id: c.keeper_file_id,
    saved_file_ids: g.members.map((m) => m.id).filter((id) => id !== c.keeper_file_id),
  };
}

export function reduce(state: ReviewState, change: Change): ReviewState {
  switch (change.type) {
    case 'loaded': {
      const groups = new Map(state.groups);
      const decisions = new Map(state.decisions);
      for (const g of change.groups) {
        groups.set(g.id, summarize(g));
        if (!decisions.has(g.id)) decisions.set(g.id, g.decision ?? null);
      }
      return { ...state, groups, decisions };
    }
    case 'decide': {
      const now = state.decisions.get(change.groupId) ?? null;
      if (sameDecision(now, change.decision)) return state;
      const undo = [...state.undo, { groupId: change.groupId, prev: now, next: change.decision }].slice(-UNDO_MAX);
      const g = state.groups.get(change.groupId);
      let confirmed = state.confirmed;
      if (g && confirmed[g.cls] && isChange(g, change.decision)) confirmed = { ...confirmed, [g.cls]: false };
      const filled = new Set(state.filled);
      filled.delete(change.groupId);
      const decisions = new Map(state.decisions);
      decisions.set(change.groupId, change.decision);
      return { ...state, decisions, undo, confirmed, filled };
    }
    case 'undo': {
      const last = state.undo[state.undo.length - 1];
      if (!last) return state;
      const decisions = new Map(state.decisions);
      decisions.set(last.groupId, last.prev);
      return { ...state, decisions, undo: state.undo.slice(0, -1) };
    }
    case 'confirm':
      return { ...state, confirmed: { ...state.confirmed, [change.cls]: change.on } };
    case 'appliedAll': {
      const decisions = new Map(state.decisions);
      const filled = new Set(state.filled);
      for (const g of state.groups.values()) {
        if (g.cls !== change.cls || decisions.get(g.id)) continue;
        decisions.set(g.id, defaultDecision(g));
        filled.add(g.id);
      }
      const was = state.applied[change.cls] ?? { groups: 0, extras: 0, bytes: 0 };
      const applied = {
        ...state.applied,
        [change.cls]: { groups: was.groups + change.groups, extras: was.extras + change.extras, bytes: was.bytes + change.bytes },
      };
      return { ...state, decisions, filled, applied };
    }
    case 'restore': {
      let undo = state.undo;
      if (change.failed !== undefined) {
        for (let i = undo.length - 1; i >= 0; i--) {
          if (undo[i].groupId !== change.groupId) continue;
          if (sameDecision(undo[i].next, change.failed)) undo = [...undo.slice(0, i), ...undo.slice(i + 1)];
          break;
        }
      }
      const filled = new Set(state.filled);
      filled.delete(change.groupId);
      const decisions = new Map(state.decisions);
      decisions.set(change.groupId, change.decision);
      return { ...state, decisions, undo, filled };
    }
  }
}

export function changesIn(state: ReviewState, cls: string): number {
  let n = 0;
  for (const g of state.groups.values()) if (g.cls === cls && isChange(g, state.decisions.get(g.id))) n++;
  return n;
}

/** Whether the model lets apply to all run for `cls`. */
export const applyOpen = (state: ReviewState, cls: string): boolean =>
  changesIn(state, cls) === 0 || !!state.confirmed[cls];

export function decidedCount(state: ReviewState): number {
  let n = 0;
  for (const d of state.decisions.values()) if (d) n++;
  return n;
}

export function pileTotals(state: ReviewState): { files: number; bytes: number } {
  let files = 0;
  let bytes = 0;
  for (const g of state.groups.values()) {
    if (state.filled.has(g.id)) continue;
    for (const m of asideMembers(g, state.decisions.get(g.id))) {
      files++;
      bytes += m.size;
    }
  }
  for (const a of Object.values(state.applied)) {
    files += a.extras;
    bytes += a.bytes;
  }
  return { files, bytes };
}

export const MILESTONES = [10, 25, 50, 100, 250, 500, 1000] as const;

/** The largest milestone passed going from `p` to `q` decided groups, or null. */
export function milestoneBetween(p: number, q: number): number | null {
  let hit: number | null = null;
  for (const m of MILESTONES) if (p < m && m <= q) hit = m;
  return hit;
}

export interface Streak {
  n: number;
  t: number;
}
export const NO_STREAK: Streak = { n: 0, t: 0 };
export const STREAK_GAP_MS = 12_000;

/** A "Looks right" on an undecided group at `now`; `hit` when it reaches a streak to celebrate. */
export function streakStep(s: Streak, now: number): { streak: Streak; hit: boolean } {
  const n = s.n > 0 && now - s.t <= STREAK_GAP_MS ? s.n + 1 : 1;
  const hit = n === 5 || n === 10 || n === 25 || n === 50 || (n > 50 && n % 50 === 0);
  return { streak: { n, t: now }, hit };
}

export function undoLabel(e: UndoEntry, g: GroupSummary | undefined): string {
  const { prev, next } = e;
  if (!next) return 'Back to undecided';
  if (g && next.saved_file_ids.length >= g.members.length - 1) return 'Kept all';
  if ((prev && prev.keeper_file_id !== next.keeper_file_id) || (g && next.keeper_file_id !== g.keeper))
    return 'Picked another keeper';
  if (next.saved_file_ids.length > (prev?.saved_file_ids.length ?? 0)) return 'Saved a copy';
  if (prev && next.saved_file_ids.length < prev.saved_file_ids.length) return 'Set a copy aside again';
  return 'Looks right';
}

export interface DecisionApi {
  save(d: Decision): Promise<unknown>;
  clear(groupId: number): Promise<unknown>;
}

export type SendOutcome =
  | { ok: true }
  /** `restore` is what the group must show now; undefined while a later request of the group waits. */
  | { ok: false; error: unknown; restore: { decision: Decision | null } | undefined };

/**
 * One chain of requests per group: a group's saves and clears reach the host
 * in the order they were made, while other groups go on in parallel. The
 * decision the host last confirmed is kept per group, so a failure can put
 * the group back to it.
 */
export class DecisionChains {
  private readonly tails = new Map<number, Promise<unknown>>();
  private readonly waiting = new Map<number, number>();
  private readonly stored = new Map<number, Decision | null>();

  constructor(private readonly api: DecisionApi) {}

  /** What a page says the host holds; ignored once known or while the group has requests under way. */
  noteLoaded(groupId: number, d: Decision | null): void {
    if (!this.waiting.get(groupId) && !this.stored.has(groupId)) this.stored.set(groupId, d);
  }

  /** After apply to all: the host gave these undecided groups their defaults. */
  noteFilled(decisions: readonly Decision[]): void {
    for (const d of decisions) if (!this.stored.get(d.group_id)) this.stored.set(d.group_id, d);
  }

  storedOf(groupId: number): Decision | null {
    return this.stored.get(groupId) ?? null;
  }

  send(groupId: number, next: Decision | null): Promise<SendOutcome> {
    this.waiting.set(groupId, (this.waiting.get(groupId) ?? 0) + 1);
    const run = async (): Promise<SendOutcome> => {
      try {
        await (next ? this.api.save(next) : this.api.clear(groupId));
        this.stored.set(groupId, next);
        return { ok: true };
      } catch (error) {
        return { ok: false, error, restore: undefined };
      } finally {
        this.waiting.set(groupId, (this.waiting.get(groupId) ?? 1) - 1);
      }
    };
    const tail = (this.tails.get(groupId) ?? Promise.resolve()).then(run);
    this.tails.set(groupId, tail);
    return tail.then((out) => {
      if (out.ok || this.waiting.get(groupId)) return out;
      return { ...out, restore: { decision: this.storedOf(groupId) } };
    });
  }
}
