// The host commands the Plan step calls, in one place so tests and the
// gallery can hand the screen their own.
import { aiNamesCommands, datesCommands, organizeCommands, planCommands, type AiNamesHandlers } from '../../bridge/commands';
import { openDialog } from '../../bridge/platform';
import type { AiNamesStatus, DateSuggestion, DatesSummary, NameSuggestion, OrganizePlan, ReviewGroup, SpacePlan } from '../../bridge/types';
import { T } from '../../lib/texts';

export interface PlanHost {
  planSpace(): Promise<SpacePlan>;
  setLibrary(path: string): Promise<SpacePlan>;
  /** The picked folders; empty when the person cancelled. */
  pickFolder(): Promise<string[]>;
  reviewGroups(cls: string, offset: number, limit: number): Promise<ReviewGroup[]>;
  organizePlan(): Promise<OrganizePlan>;
  setLayout(layout: 'month' | 'events'): Promise<unknown>;
  renameEvent(key: string, name: string): Promise<OrganizePlan | null>;
  datesSummary(): Promise<DatesSummary>;
  decideClock(bodyKey: string, accept: boolean): Promise<DatesSummary>;
  decideSuggestion(id: string, accept: boolean, year: number | null, month: number | null): Promise<DatesSummary>;
  dateFolder(folder: string, year: number, month: number | null): Promise<DateSuggestion>;
  aiNames: AiNamesHost;
}

/** What the AI folder-name panel asks of the host. */
export interface AiNamesHost {
  status(): Promise<AiNamesStatus>;
  setEnabled(enabled: boolean): Promise<AiNamesStatus>;
  run(): Promise<unknown>;
  cancel(): Promise<unknown>;
  suggestions(): Promise<NameSuggestion[]>;
  decide(eventKey: string, action: 'accept' | 'edit' | 'reject', name: string | null): Promise<NameSuggestion[]>;
  /** Follows the run's events until the answer is called. */
  listen(handlers: AiNamesHandlers): () => void;
}

export const hostPlan: PlanHost = {
  planSpace: () => planCommands.planSpace(),
  setLibrary: (path) => planCommands.setLibrary(path),
  pickFolder: () =>
    openDialog({ directory: true, multiple: false, title: T('Choose where your new library goes') }),
  reviewGroups: (cls, offset, limit) => planCommands.reviewGroups(cls, offset, limit),
  organizePlan: () => organizeCommands.plan(),
  setLayout: (layout) => organizeCommands.setLayout(layout),
  renameEvent: (key, name) => organizeCommands.rename(key, name),
  datesSummary: () => datesCommands.summary(),
  decideClock: (bodyKey, accept) => datesCommands.decideClock(bodyKey, accept),
  decideSuggestion: (id, accept, year, month) => datesCommands.decideSuggestion(id, accept, year, month),
  dateFolder: (folder, year, month) => datesCommands.dateFolder(folder, year, month),
  aiNames: aiNamesCommands,
};
