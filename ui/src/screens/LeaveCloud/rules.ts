// The leave-a-cloud flow's rules: the services and their words, the stored
// flow state, and which step the person may be on.
import type { PlanGroup, SourceEntry } from '../../bridge/types';
import { readKey, writeKey } from '../../lib/storage';

export type LeaveServiceKey = 'google_photos' | 'amazon_photos';
export type LeaveStep = 1 | 2 | 3 | 4;

/** The plan the person pays for now, per plan group. */
export type ChosenPlans = Partial<Record<PlanGroup, string>>;

export interface LeaveState {
  service: LeaveServiceKey;
  step: LeaveStep;
  plans: ChosenPlans;
}

export interface ServiceInfo {
  name: string;
  planGroup: PlanGroup;
  kinds: readonly string[];
  /** Where step 1 sends the person for the export. */
  url: string;
}

export const SERVICES: Record<LeaveServiceKey, ServiceInfo> = {
  google_photos: {
    name: 'Google Photos',
    planGroup: 'google_one',
    kinds: ['takeout_zip', 'takeout_folder'],
    url: 'https://takeout.google.com/',
  },
  amazon_photos: {
    name: 'Amazon Photos',
    planGroup: 'amazon_photos',
    kinds: ['amazon'],
    url: 'https://www.amazon.com/photos',
  },
};

export const STEP_NAMES: Record<LeaveStep, string> = { 1: 'Export', 2: 'Add it', 3: 'Sort', 4: 'Proof' };

const PLAN_GROUPS: readonly PlanGroup[] = ['google_one', 'amazon_photos'];

function isService(value: unknown): value is LeaveServiceKey {
  return value === 'google_photos' || value === 'amazon_photos';
}

/** Of stored plans only text values under the two plan groups count. */
export function cleanPlans(value: unknown): ChosenPlans {
  const plans: ChosenPlans = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return plans;
  for (const group of PLAN_GROUPS) {
    const id = (value as Record<string, unknown>)[group];
    if (typeof id === 'string') plans[group] = id;
  }
  return plans;
}

/** The stored flow state; null when missing, unreadable or for a service the flow does not know. */
export function parseLeave(raw: string | null | undefined): LeaveState | null {
  if (!raw) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (!isService(v.service)) return null;
  const step = v.step === 1 || v.step === 2 || v.step === 3 || v.step === 4 ? v.step : 1;
  return { service: v.service, step, plans: cleanPlans(v.plans) };
}

export function readLeave(): LeaveState | null {
  return parseLeave(readKey('pm.leave'));
}

export function storeLeave(state: LeaveState): void {
  writeKey('pm.leave', JSON.stringify({ service: state.service, step: state.step, plans: state.plans }));
}

/** The chosen plans as the Done step shares them with the flow. */
export function readChosenPlans(): ChosenPlans {
  const raw = readKey('pm.leave');
  if (!raw) return {};
  try {
    return cleanPlans((JSON.parse(raw) as Record<string, unknown> | null)?.plans);
  } catch {
    return {};
  }
}

/** Stores new chosen plans, keeping the flow's place when there is one. */
export function storeChosenPlans(plans: ChosenPlans, fallbackService: LeaveServiceKey = 'google_photos'): void {
  const known = readLeave();
  storeLeave(known ? { ...known, plans } : { service: fallbackService, step: 1, plans });
}

export interface StepContext {
  exportSources: number;
  buildDone: boolean;
}

export function mayLeaveForward(step: LeaveStep, ctx: StepContext): boolean {
  switch (step) {
    case 1:
      return true;
    case 2:
      return ctx.exportSources > 0;
    case 3:
      return ctx.buildDone;
    default:
      return false;
  }
}

export function nextStep(step: LeaveStep, ctx: StepContext): LeaveStep {
  return mayLeaveForward(step, ctx) ? ((step + 1) as LeaveStep) : step;
}

/** The step a stored or chosen step lands on once the sources and the build are known. */
export function settledStep(step: LeaveStep, ctx: StepContext): LeaveStep {
  if (ctx.exportSources > 0 && ctx.buildDone) return 4;
  if ((step === 3 || step === 4) && ctx.exportSources === 0) return 2;
  if (step === 4 && !ctx.buildDone) return 3;
  return step;
}

/** Whether the step bar lets the person go to `target` from `current`. */
export function stepEnabled(target: LeaveStep, current: LeaveStep, ctx: StepContext): boolean {
  if (target <= current) return true;
  return target === current + 1 && mayLeaveForward(current, ctx);
}

export function exportSources(sources: readonly SourceEntry[], service: LeaveServiceKey): SourceEntry[] {
  const kinds = SERVICES[service].kinds;
  return sources.filter((s) => kinds.includes(s.kind));
}

/** The state the flow opens with for a service. */
export function openingState(stored: LeaveState | null, service: LeaveServiceKey, ctx: StepContext): LeaveState {
  const start: LeaveState =
    stored && stored.service === service ? stored : { service, step: 1, plans: stored?.plans ?? {} };
  return { ...start, step: settledStep(start.step, ctx) };
}
