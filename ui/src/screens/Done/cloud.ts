// Which cloud export the Done step's cloud section proves, what it is headed,
// and how a plan chosen there is kept for the leave-a-cloud flow.
import type { PlanGroup, SourceEntry, SourceKind } from '../../bridge/types';
import { T } from '../../lib/texts';
import type { ChosenPlans, LeaveState } from '../LeaveCloud/rules';

export type CloudServiceKey = 'google_photos' | 'amazon_photos' | 'icloud';

export interface CloudChoice {
  service: CloudServiceKey;
  sourceId: number;
}

const SERVICE_OF: Partial<Record<SourceKind, CloudServiceKey>> = {
  takeout_zip: 'google_photos',
  takeout_folder: 'google_photos',
  amazon: 'amazon_photos',
  icloud: 'icloud',
};

export function cloudServiceOf(kind: string): CloudServiceKey | null {
  return Object.prototype.hasOwnProperty.call(SERVICE_OF, kind) ? SERVICE_OF[kind as SourceKind]! : null;
}

/** The first source of each cloud service, in list order. */
export function cloudCandidates(sources: readonly Pick<SourceEntry, 'id' | 'kind'>[]): CloudChoice[] {
  const seen = new Set<CloudServiceKey>();
  const out: CloudChoice[] = [];
  for (const source of sources) {
    const service = cloudServiceOf(source.kind);
    if (!service || seen.has(service)) continue;
    seen.add(service);
    out.push({ service, sourceId: source.id });
  }
  return out;
}

/** The stored flow's service first, then Google Photos, then whichever came first. */
export function chooseCloud(
  sources: readonly Pick<SourceEntry, 'id' | 'kind'>[],
  storedService: string | null | undefined,
): CloudChoice | null {
  const candidates = cloudCandidates(sources);
  return (
    candidates.find((c) => c.service === storedService) ??
    candidates.find((c) => c.service === 'google_photos') ??
    candidates[0] ??
    null
  );
}

/** A key that changes only when the choice could: the service and source pairs in order. */
export function candidatesKey(sources: readonly Pick<SourceEntry, 'id' | 'kind'>[]): string {
  return cloudCandidates(sources)
    .map((c) => `${c.service}:${c.sourceId}`)
    .join(',');
}

export function cloudHeading(service: CloudServiceKey): string {
  if (service === 'google_photos') return T('Leaving Google Photos');
  if (service === 'amazon_photos') return T('Leaving Amazon Photos');
  return T('Your iCloud export');
}

export function primaryPlanGroup(service: CloudServiceKey): PlanGroup {
  return service === 'amazon_photos' ? 'amazon_photos' : 'google_one';
}

/** The flow state to store once a plan is chosen here: the stored one with the new plans, else a fresh one at the proof. */
export function leaveWithPlans(stored: LeaveState | null, service: CloudServiceKey, plans: ChosenPlans): LeaveState {
  if (stored) return { ...stored, plans };
  return { service: service === 'amazon_photos' ? 'amazon_photos' : 'google_photos', step: 4, plans };
}
