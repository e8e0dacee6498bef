// The comparison of the photos: whether it runs, its latest progress and the
// counts of its last finished run.
import { scanCommands } from '../bridge/commands';
import { listenEvent } from '../bridge/invoke';
import type { AnalysisCounts, AnalysisProgress } from '../bridge/types';
import { errorText } from '../lib/errors';
import { E } from '../lib/texts';
import { loadFailureText, pageEnv, type StateEnv } from './env';
import { JobStore } from './store';

export interface ComparisonState {
  running: boolean;
  progress: AnalysisProgress | null;
  counts: AnalysisCounts | null;
  error: string | null;
  start(): Promise<void>;
  cancel(): Promise<void>;
}

export class ComparisonStore extends JobStore<ComparisonState> {
  constructor(env: StateEnv = pageEnv) {
    super(
      {
        running: false,
        progress: null,
        counts: null,
        error: null,
        start: () => this.startComparison(),
        cancel: () => this.cancelComparison(),
      },
      env,
    );
  }

  protected begin(): void {
    this.hold(
      listenEvent<AnalysisProgress>('analysis-progress', (progress) =>
        this.set({ running: progress?.phase !== 'done', error: null, progress }),
      ),
    );
    this.hold(
      listenEvent('analysis-done', () => {
        this.set({ running: false, progress: null });
        this.play('ai-done');
        scanCommands.analysisCounts().then(
          (counts) => this.set({ counts }),
          () => {},
        );
      }),
    );
    this.hold(listenEvent('analysis-cancelled', () => this.set({ running: false, progress: null })));
    this.hold(
      listenEvent<unknown>('analysis-error', (payload) => {
        this.set({ running: false, progress: null, error: E(errorText(payload)) });
        this.play('error');
      }),
    );
    const failed = (failure: unknown) => {
      const error = loadFailureText(failure);
      if (error !== null) this.set({ error });
    };
    scanCommands.analysisCounts().then((counts) => this.set({ counts }), failed);
    scanCommands.analysisRunning().then((running) => this.set({ running }), failed);
  }

  private async startComparison(): Promise<void> {
    this.set({ error: null, progress: null });
    try {
      await scanCommands.startAnalysis();
    } catch (failure) {
      this.set({ error: errorText(failure) });
      this.play('error');
      return;
    }
    this.set({ running: true });
  }

  private async cancelComparison(): Promise<void> {
    await scanCommands.cancelAnalysis().catch(() => {});
  }
}
