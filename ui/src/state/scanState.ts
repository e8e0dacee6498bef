// The scan's live state as the shell keeps it and the screens read it.
import { scanCommands } from '../bridge/commands';
import { listenEvent } from '../bridge/invoke';
import { openDialog, type OpenDialogOptions } from '../bridge/platform';
import type { ScanProgress, ScanSummary, SourceEntry } from '../bridge/types';
import { errorText, isMissingPath } from '../lib/errors';
import { D, E, T } from '../lib/texts';
import { loadFailureText, pageEnv, type StateEnv } from './env';
import { JobStore } from './store';

export interface ScanState {
  sources: SourceEntry[];
  running: boolean;
  progress: ScanProgress | null;
  summary: ScanSummary | null;
  error: string | null;
  addFolders(): Promise<void>;
  addZips(): Promise<void>;
  /**
   * Adds paths the person typed, as the pickers add theirs: one `add_source`
   * after the other, stopping at the first refusal. True when all were added
   * (a place that already was a source was not).
   */
  addPaths(paths: readonly string[]): Promise<boolean>;
  start(): Promise<void>;
  cancel(): Promise<void>;
}

export const FOLDER_PICKER: OpenDialogOptions = { directory: true, multiple: true };
export const ZIP_PICKER: OpenDialogOptions = { multiple: true, filters: [{ name: 'Zip', extensions: ['zip'] }] };

/** Why adding changed nothing for `already` of the `asked` paths. */
function alreadyText(already: number, asked: number): string {
  if (asked === 1) return T('That is already one of your sources.');
  if (already === asked) return T('Those are already among your sources.');
  return D(already, '{n} of those was already one of your sources.', '{n} of those were already among your sources.');
}

export class ScanStore extends JobStore<ScanState> {
  private starting = false;

  constructor(env: StateEnv = pageEnv) {
    super({
      sources: [],
      running: false,
      progress: null,
      summary: null,
      error: null,
      addFolders: () => this.pick(FOLDER_PICKER),
      addZips: () => this.pick(ZIP_PICKER),
      addPaths: (paths) => this.addPaths(paths, true),
      start: () => this.startScan(),
      cancel: () => this.cancelScan(),
    }, env);
  }

  protected begin(): void {
    this.hold(listenEvent<ScanProgress>('scan-progress', (progress) => this.set({ progress })));
    this.hold(
      listenEvent<ScanSummary>('scan-done', (summary) => {
        this.set({ running: false, summary });
        this.play(summary?.summary?.complete === true ? 'scan-done' : 'putback');
        scanCommands.listSources().then(
          (sources) => this.set({ sources }),
          () => {},
        );
      }),
    );
    this.hold(
      listenEvent<unknown>('scan-error', (payload) => {
        this.set({ running: false, error: E(errorText(payload)) });
        this.play('error');
      }),
    );
    const failed = (failure: unknown) => {
      const error = loadFailureText(failure);
      if (error !== null) this.set({ error });
    };
    scanCommands.listSources().then((sources) => this.set({ sources }), failed);
    scanCommands.scanSummary().then((summary) => this.set({ summary }), failed);
    scanCommands.scanRunning().then((running) => this.set({ running }), failed);
  }

  private async pick(options: OpenDialogOptions): Promise<void> {
    let paths: string[];
    try {
      paths = await openDialog(options);
    } catch (failure) {
      this.refused(failure);
      return;
    }
    if (paths.length) await this.addPaths(paths, false);
  }

  /**
   * Adds the paths in order, each after the previous answered. The list shown
   * changes only when all were added; the first refusal stops the rest. A
   * path that is already a source is answered with the unchanged list (the
   * back end stores one source per place), so it is told apart by no new id
   * in the reply; only new sources count as found. A typed path that names
   * nothing was never there, unlike a picked one that went away since.
   */
  async addPaths(paths: readonly string[], typed: boolean): Promise<boolean> {
    this.set({ error: null });
    let sources: SourceEntry[] | null = null;
    const known = new Set(this.get().sources.map((s) => s.id));
    let already = 0;
    for (const path of paths) {
      try {
        sources = await scanCommands.addSource(path);
      } catch (failure) {
        this.refused(typed && isMissingPath(failure) ? T("There's no file or folder at that path. Check how it's typed, then try again.") : failure);
        return false;
      }
      const fresh = sources.filter((s) => !known.has(s.id));
      if (fresh.length === 0) already++;
      for (const s of fresh) known.add(s.id);
    }
    if (sources) this.set({ sources });
    if (already < paths.length) this.play('found');
    if (already > 0) this.set({ error: alreadyText(already, paths.length) });
    return already === 0;
  }

  private async startScan(): Promise<void> {
    // A second press while the first start is answering would be refused as
    // "already running"; one start at a time.
    if (this.starting) return;
    this.starting = true;
    try {
      this.set({ error: null, progress: null });
      try {
        await scanCommands.startScan();
      } catch (failure) {
        this.refused(failure);
        return;
      }
      this.set({ running: true });
      this.play('scan-start');
    } finally {
      this.starting = false;
    }
  }

  private async cancelScan(): Promise<void> {
    // The scan stops when its "scan-done" arrives, not when this answers.
    await scanCommands.cancelScan().catch(() => {});
  }

  private refused(failure: unknown): void {
    this.set({ error: errorText(failure) });
    this.play('error');
  }
}
