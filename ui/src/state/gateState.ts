// The safe-to-erase checklist over all sources, as the banner and the Done
// screen read it. Asked again after every "gate-changed" and when the shell
// sees the build end.
import { gateStatus } from '../bridge/commands';
import { listenEvent } from '../bridge/invoke';
import type { GateStatus } from '../bridge/types';
import { pageEnv, type StateEnv } from './env';
import { JobStore } from './store';

export interface GateState {
  gate: GateStatus | null;
  refresh(): Promise<void>;
}

export class GateStore extends JobStore<GateState> {
  constructor(env: StateEnv = pageEnv) {
    super({ gate: null, refresh: () => this.refresh() }, env);
  }

  protected begin(): void {
    this.hold(listenEvent('gate-changed', () => void this.refresh()));
    void this.refresh();
  }

  private async refresh(): Promise<void> {
    try {
      const gate = await gateStatus();
      this.set({ gate });
    } catch {
      // An unknown gate stays as it was.
    }
  }
}
