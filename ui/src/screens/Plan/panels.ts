// The data the folders and dates cards share while the Plan step shows them:
// the organisation plan, the dates summary, their failures and the actions.
// Nothing loads until the comparison has settled; date decisions move files
// between folders, so each one that lands reloads the plan as well.
import { useEffect, useState } from 'preact/hooks';
import type { DatesSummary, OrganizePlan, PlanEvent } from '../../bridge/types';
import { errorCode, errorText } from '../../lib/errors';
import { T } from '../../lib/texts';
import { dateFailure } from './dates';
import type { PlanHost } from './host';

export interface PanelsData {
  plan: OrganizePlan | null;
  planError: string | null;
  summary: DatesSummary | null;
  datesError: string | null;
  busy: boolean;
}

export type Outcome = { ok: true } | { ok: false; error: string };

const NAME_TAKEN = 'Another folder that day already has that name. Add a word or a place to tell them apart.';
const NAMES_STARTED = 'Your library is already being built, so folder names are set now.';

export class PlanPanels {
  private data: PanelsData = { plan: null, planError: null, summary: null, datesError: null, busy: false };
  private readonly listeners = new Set<() => void>();
  private live = true;

  constructor(private readonly host: PlanHost) {}

  get(): PanelsData {
    return this.data;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Answers that arrive after this are dropped. */
  stop(): void {
    this.live = false;
  }

  private set(patch: Partial<PanelsData>): void {
    if (!this.live) return;
    this.data = { ...this.data, ...patch };
    for (const l of [...this.listeners]) l();
  }

  load(): void {
    void this.reloadPlan();
    void this.reloadSummary();
  }

  async reloadPlan(): Promise<boolean> {
    try {
      this.set({ plan: await this.host.organizePlan(), planError: null });
      return true;
    } catch (failure) {
      this.set({ planError: errorText(failure) });
      return false;
    }
  }

  async reloadSummary(): Promise<boolean> {
    try {
      this.set({ summary: await this.host.datesSummary(), datesError: null });
      return true;
    } catch (failure) {
      this.set({ datesError: errorText(failure) });
      return false;
    }
  }

  /** The switch moves at once; a failure brings back the stored layout. */
  async setLayout(layout: 'month' | 'events'): Promise<boolean> {
    const held = this.data.plan;
    this.set({ busy: true, plan: held ? { ...held, layout } : held });
    let ok = true;
    try {
      await this.host.setLayout(layout);
      this.set({ plan: await this.host.organizePlan(), planError: null });
    } catch (failure) {
      ok = false;
      this.set({ planError: errorText(failure) });
      // The stored layout comes back; the failure stays shown over it.
      try {
        this.set({ plan: await this.host.organizePlan() });
      } catch {
        this.set({ plan: held });
      }
    }
    this.set({ busy: false });
    return ok;
  }

  /** Blanks restore the event's own name; the current name sends nothing. */
  async rename(event: PlanEvent, name: string): Promise<Outcome> {
    const wanted = name.trim();
    if (wanted && wanted === event.name) return { ok: true };
    try {
      const plan = await this.host.renameEvent(event.key, wanted);
      if (plan) this.set({ plan });
      return { ok: true };
    } catch (failure) {
      const code = errorCode(failure);
      const error = code === 'name_taken' ? T(NAME_TAKEN) : code === 'apply_started' ? T(NAMES_STARTED) : errorText(failure);
      return { ok: false, error };
    }
  }

  decideClock(bodyKey: string, accept: boolean): Promise<boolean> {
    return this.dated(() => this.host.decideClock(bodyKey, accept));
  }

  decideSuggestion(id: string, accept: boolean, year: number | null = null, month: number | null = null): Promise<boolean> {
    return this.dated(() => this.host.decideSuggestion(id, accept, year, month));
  }

  /**
   * Dates a folder and accepts the new suggestion at once. A failure goes to
   * the folder's row, not the card; if only the acceptance failed, the
   * suggestion stays pending and shows under "Dates to confirm".
   */
  async dateFolder(folder: string, year: number, month: number | null): Promise<Outcome> {
    let summary: DatesSummary;
    try {
      const suggestion = await this.host.dateFolder(folder, year, month);
      summary = await this.host.decideSuggestion(suggestion.id, true, year, month);
    } catch (failure) {
      return { ok: false, error: dateFailure(failure) };
    }
    this.set({ summary, datesError: null });
    void this.reloadPlan();
    return { ok: true };
  }

  private async dated(decide: () => Promise<DatesSummary>): Promise<boolean> {
    try {
      this.set({ summary: await decide(), datesError: null });
    } catch (failure) {
      this.set({ datesError: dateFailure(failure) });
      return false;
    }
    void this.reloadPlan();
    return true;
  }
}

/** The panels while the Plan step shows; loads each time `ready` turns true. */
export function usePlanPanels(ready: boolean, host: PlanHost): [PanelsData, PlanPanels] {
  const [panels] = useState(() => new PlanPanels(host));
  const [data, setData] = useState(panels.get());
  useEffect(() => {
    const off = panels.subscribe(() => setData(panels.get()));
    return () => {
      off();
      panels.stop();
    };
  }, [panels]);
  useEffect(() => {
    if (ready) panels.load();
  }, [ready]);
  return [data, panels];
}
