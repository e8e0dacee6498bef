// The scan's live state as the shell keeps it and the screens read it.
import type { ScanProgress, ScanSummary, SourceEntry } from '../bridge/types';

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
   * after the other, stopping at the first refusal. True when all were added.
   */
  addPaths(paths: string[]): Promise<boolean>;
  start(): Promise<void>;
  cancel(): Promise<void>;
}
