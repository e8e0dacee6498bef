// The library build: its latest status, the receipt of a finished build, and
// whether the first status read has answered (the shell's opening step waits
// for it).
import { planCommands } from '../bridge/commands';
import { listenEvent } from '../bridge/invoke';
import type { ApplyState, ApplyStatus, Receipt } from '../bridge/types';
import { errorText } from '../lib/errors';
import { E } from '../lib/texts';
import { pageEnv, type StateEnv } from './env';
import { JobStore } from './store';

export interface BuildState {
  status: ApplyStatus | null;
  ready: boolean;
  receipt: Receipt | null;
  error: string | null;
  lastState: ApplyState | null;
  /** True when the build started. */
  start(): Promise<boolean>;
  pause(): Promise<void>;
  loadReceipt(): Promise<Receipt | null>;
  setReceipt(receipt: Receipt | null): void;
}

/** What a build shows between a successful start and its first progress. */
export function freshRunningStatus(): ApplyStatus {
  return {
    state: 'running',
    phase: 'copy',
    done_files: 0,
    total_files: 0,
    done_bytes: 0,
    total_bytes: 0,
    eta_secs: null,
    verified_files: 0,
    elapsed_secs: 0,
  };
}

export class BuildStore extends JobStore<BuildState> {
  constructor(env: StateEnv = pageEnv) {
    super(
      {
        status: null,
        ready: false,
        receipt: null,
        error: null,
        lastState: null,
        start: () => this.startBuild(),
        pause: () => this.pauseBuild(),
        loadReceipt: () => this.loadReceipt(),
        setReceipt: (receipt) => void this.set({ receipt }),
      },
      env,
    );
  }

  protected begin(): void {
    this.hold(
      listenEvent<ApplyStatus>('apply-progress', (status) => {
        if (!status) return;
        if (status.state !== this.get().lastState) {
          if (status.state === 'done') {
            this.play('scan-done');
            void this.loadReceipt();
          } else if (status.state === 'failed') {
            this.play('error');
          }
          this.set({ lastState: status.state });
        }
        this.set({ error: null, status });
      }),
    );
    planCommands.applyStatus().then(
      (status) => {
        this.set({ status, lastState: status?.state ?? null, ready: true });
        if (status?.state === 'done') void this.loadReceipt();
      },
      // A failed or missing status read leaves no build: the person starts on Import.
      () => this.set({ ready: true }),
    );
  }

  private async loadReceipt(): Promise<Receipt | null> {
    try {
      const receipt = await planCommands.applyReceipt();
      this.set({ receipt });
      return receipt;
    } catch {
      return null;
    }
  }

  private async startBuild(): Promise<boolean> {
    this.set({ error: null });
    try {
      await planCommands.startApply();
    } catch (failure) {
      this.set({ error: E(errorText(failure)) });
      this.play('error');
      return false;
    }
    this.play('scan-start');
    const known = this.get().status;
    this.set({
      status: known ? { ...known, state: 'running' } : freshRunningStatus(),
      lastState: 'running',
    });
    return true;
  }

  private async pauseBuild(): Promise<void> {
    let paused: boolean;
    try {
      paused = await planCommands.pauseApply();
    } catch (failure) {
      this.set({ error: errorText(failure) });
      return;
    }
    if (!paused) return;
    this.play('putback');
    const known = this.get().status;
    this.set({
      status: known ? { ...known, state: 'paused', eta_secs: null } : known,
      lastState: 'paused',
    });
  }
}
