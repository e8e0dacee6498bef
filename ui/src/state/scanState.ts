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
  start(): Promise<void>;
  cancel(): Promise<void>;
}
