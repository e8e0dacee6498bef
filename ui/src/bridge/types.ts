// Records the host answers with (snake_case keys, as sent). Only the fields
// the interface reads are named; later screens add theirs.

export type SourceKind = 'folder' | 'disk' | 'takeout_zip' | 'takeout_folder' | 'amazon' | 'icloud';

export interface SourceEntry {
  id: number;
  path: string;
  kind: SourceKind;
  read_only: boolean;
  placeholders: number;
  packages: number;
  files: number;
}

export interface ScanProgress {
  files_seen: number;
  files_read: number;
  bytes_seen: number;
  bytes_read: number;
  bytes_total: number | null;
  // Sent by the host as well; no screen reads them.
  files_total?: number | null;
  elapsed_secs?: number;
  read_rate: number;
  eta_secs: number | null;
  /** The source being read; the host sends "" before the first one starts. */
  current_source: string | null;
}

export interface ScanSummary {
  summary: { complete: boolean; files: number; [key: string]: unknown };
  ledger: Record<string, unknown>;
  ledger_complete: boolean;
}

export interface ClassTotals {
  class: string;
  auto: boolean;
  groups: number;
  files: number;
  bytes: number;
}

export interface AnalysisCounts {
  classes: ClassTotals[];
  summary: unknown;
}

export interface AnalysisProgress {
  phase: string;
  done: number;
  total: number;
  [key: string]: unknown;
}

export type ApplyState = 'running' | 'paused' | 'failed' | 'done';

export interface ApplyStatus {
  state: ApplyState;
  phase: string;
  done_files: number;
  total_files: number;
  done_bytes: number;
  total_bytes: number;
  eta_secs: number | null;
  verified_files: number;
  elapsed_secs: number;
  [key: string]: unknown;
}

export interface Receipt {
  verified: boolean;
  [key: string]: unknown;
}

export interface ApplySummary {
  library: string | null;
  files_in: number;
  kept: number;
  kept_bytes: number;
  set_aside: number;
  set_aside_bytes: number;
  proven_copies: number;
  proven_bytes: number;
  merged_copies: number;
  merged_bytes: number;
  unresolved_groups: number;
}

export interface VerifyResult {
  files: number;
  ok: boolean;
  problems: number;
}

export interface VerifyCheck {
  ok?: boolean | null;
  problems: number | readonly unknown[];
}

export interface Decision {
  group_id: number;
  keeper_file_id: number | null;
  saved_file_ids: number[];
  [key: string]: unknown;
}

export interface ReviewMember {
  file_id: number;
  asset_kind: string | null;
  path: string;
  source_kind: string;
  source_label: string;
  size: number;
  width: number | null;
  height: number | null;
  date: string | null;
  date_source: string | null;
  flags: string[];
  is_keeper: boolean;
  keeper_reason: string | null;
  camera: string | null;
  has_gps: boolean;
}

export interface ReviewGroup {
  id: number;
  class: string;
  keeper_file_id: number | null;
  keeper_reason: string | null;
  members: ReviewMember[];
  risk_reasons: string[];
  decision: Decision | null;
}

export interface ClassRule {
  class: string;
  undecided_groups: number;
  extras: number;
  extras_bytes: number;
  extras_by_source: Record<string, number>;
  keepers_by_source: Record<string, number>;
  keeper_reasons: Record<string, number>;
}

export interface GateStatus {
  safe: boolean;
  sources: unknown[];
  explanation: string | null;
  [key: string]: unknown;
}

export interface AppPrefs {
  onboarded: boolean;
}

export interface CardOptions {
  kind: 'receipt' | 'certificate' | 'life_map';
  size: 'portrait' | 'wide';
  planIds?: string[];
  year?: number;
  collageFileIds?: number[];
}

export interface CardImage {
  path: string;
  width: number;
  height: number;
  collage_drawn: boolean;
}

/** Records whose fields the screens that read them will name. */
export type HostRecord = Record<string, unknown>;
