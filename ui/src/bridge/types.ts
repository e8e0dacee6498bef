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
  /** The whole build's work; absent before the build has counted it. */
  work_done?: number;
  work_total?: number;
  error?: string | null;
  [key: string]: unknown;
}

/** The latest read-back stored with the receipt. */
export interface ReceiptCheck extends VerifyResult {
  /** Unix seconds when the check finished. */
  at: number;
}

export interface Receipt {
  library?: string;
  files_in: number;
  kept: number;
  set_aside: number;
  proven_copies: number;
  bytes_in?: number;
  bytes_library: number;
  bytes_recovery: number;
  bytes_freed: number;
  accounted: number;
  lost: number;
  verified: boolean;
  manifest_path?: string;
  last_check?: ReceiptCheck | null;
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

/** A read-back of the library against its manifests: entries listed, matched, and failed. */
export interface VerifyResult {
  files: number;
  ok: number;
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

export interface GateItem {
  id: string;
  pass: boolean;
  reason: string;
  /** Unix seconds of the check, when it has a time. */
  at: number | null;
}

export interface SourceGate {
  source_id: number;
  source_path: string;
  source_kind: SourceKind | string;
  safe: boolean;
  items: GateItem[];
  explanation: string;
}

export interface GateStatus {
  safe: boolean;
  sources: SourceGate[];
  explanation: string | null;
  [key: string]: unknown;
}

/** The answer of `backup_check_target`: the folder the copy would go to and why not. */
export interface BackupTarget {
  folder: string;
  ok: boolean;
  refused: string | null;
}

export type BackupKind = 'create' | 'verify';

export interface BackupStatus {
  kind: BackupKind | string;
  state: 'running' | 'done' | 'failed' | string;
  phase: string;
  done_files: number;
  total_files: number;
  done_bytes: number;
  total_bytes: number;
  copied: number;
  already_there: number;
  problems: number;
  eta_secs: number | null;
  elapsed_secs: number;
  error?: string | null;
}

export interface BackupRecord {
  id: number;
  kind: BackupKind | string;
  path: string;
  library: string;
  started_at: number;
  finished_at: number;
  files: number;
  bytes: number;
  ok_files: number;
  copied: number;
  already_there: number;
  missing: number;
  mismatched: number;
  conflicts: number;
  unreadable: number;
  /** "ok", "failed" or "cancelled". */
  result: string;
  same_volume: boolean;
  [key: string]: unknown;
}

/** The payload of "backup-done". */
export interface BackupDone {
  kind: BackupKind | string;
  record: BackupRecord | null;
  cancelled: boolean;
  error: string | null;
}

export interface AlbumCount {
  album: string;
  items: number;
  cloud_only: number;
}

export interface YearCount {
  year: number | null;
  items: number;
  cloud_only: number;
}

export interface CloudProof {
  service: string;
  service_label: string;
  source_ids: number[];
  library_done: boolean;
  total: number;
  total_bytes: number;
  in_library: number;
  set_aside: number;
  already_had: number;
  same_in_cloud: number;
  unreadable: number;
  skipped: number;
  missing: number;
  in_library_total: number;
  cloud_only: number;
  also_elsewhere: number;
  verified: number;
  other_files: number;
  other_files_accounted: number;
  by_album: AlbumCount[];
  not_in_album: number;
  by_year: YearCount[];
  metadata: {
    dates_from_json: number;
    gps_from_json: number;
    captions: number;
    titles: number;
    albums_used: number;
    written_into_files: number;
  };
  complete: boolean;
}

export interface CloudOnlyItem {
  file_id: number;
  name: string;
  album: string | null;
  size: number;
  library_path: string | null;
  year: number | null;
}

export type PlanGroup = 'google_one' | 'amazon_photos';

export interface StoragePlan {
  id: string;
  provider: PlanGroup | string;
  provider_label: string;
  name: string;
  storage_gb: number;
  usd_per_year_cents: number;
  estimate: boolean;
}

export interface StoragePlans {
  plans: StoragePlan[];
  prices_as_of: string | null;
  note: string | null;
}

export interface Savings {
  plans: StoragePlan[];
  providers_label: string;
  usd_per_year_cents: number;
  usd_per_year: number;
  estimate: boolean;
  prices_as_of: string | null;
  note: string | null;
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
  collage_drawn: number;
}

export interface CertificateSource {
  id: number;
  name: string;
  kind: string;
  kind_label: string;
  files: number;
  accounted: number;
  bytes: number;
}

/** The `certificate` field of the `certificate` reply. */
export interface CertificateFigures {
  files_total: number;
  files_accounted_for: number;
  lost: number;
  duplicates_found: number;
  proven_copies: number;
  set_aside: number;
  bytes_you_can_get_back: number;
  verified: boolean;
  savings: { usd_per_year_cents: number } | null;
  sources: CertificateSource[];
}

export interface MapPoint {
  lat: number;
  lon: number;
  count: number;
}

export interface LifeMap {
  points: MapPoint[];
  photos_with_place: number;
  photos_total: number;
  countries: number;
  cities: number;
  years: Array<{ year: number; count: number }>;
}

export interface WorldOutline {
  path: string;
  view_box: string;
}

/** Records whose fields the screens that read them will name. */
export type HostRecord = Record<string, unknown>;

export interface SharedDisk {
  source: string;
  hard_disk: boolean;
  extra_secs: number;
}

/** The space plan of a library folder, the reply of `plan_space` and `set_library`. */
export interface SpacePlan {
  library: string | null;
  library_ok: boolean;
  library_error: string | null;
  output_bytes: number;
  recovery_bytes: number;
  manifest_bytes: number;
  peak_bytes: number;
  free_bytes: number | null;
  enough: boolean;
  files_in: number;
  files_kept: number;
  files_set_aside: number;
  files_proven: number;
  proven_bytes: number;
  unresolved_groups: number;
  shared_disk: SharedDisk | null;
}

export type EventSource = 'folder' | 'album' | 'place' | 'cluster';

export interface PlanEvent {
  key: string;
  name: string;
  /** "YYYY/YYYY-MM-DD Name"; null while an unnamed cluster stays in its month folder. */
  folder: string | null;
  start: string;
  end: string;
  files: number;
  assets?: number;
  samples: number[];
  source: EventSource | string;
  place: string | null;
  renamed: boolean;
}

export interface FolderCount {
  folder: string;
  files: number;
}

export interface AlbumEntry {
  name: string;
  files: number;
  kind?: string;
}

export interface OrganizePlan {
  layout: 'month' | 'events' | string;
  files: number;
  events: PlanEvent[];
  months: FolderCount[];
  collections: FolderCount[];
  undated: FolderCount[];
  albums: AlbumEntry[];
}

export type DecisionStatus = 'proposed' | 'accepted' | 'rejected';

export interface ClockOffset {
  body_key: string;
  make: string | null;
  model: string | null;
  serial: string | null;
  offset_seconds: number;
  support: number;
  files: number;
  status: DecisionStatus | string;
}

export interface DateSuggestion {
  /** "g:" and a row id for a file's suggestion, "f:" and a row id for a folder's. */
  id: string;
  kind: string;
  file_id: number | null;
  folder: string | null;
  year: number;
  month: number | null;
  status: 'pending' | 'accepted' | 'rejected' | string;
  files: number;
}

export interface DatesSummary {
  takeout_dates_repaired: number;
  timezones_fixed: number;
  timezones_from_gps: number;
  clock_offsets: ClockOffset[];
  undated: number;
  suggestions: DateSuggestion[];
  scans_dated: number;
  enriched: number;
}

/** Whether AI folder names are on and which client was found; `ai_names_status`. */
export interface AiNamesStatus {
  enabled: boolean;
  cli_found: boolean;
  cli_path: string | null;
  version: string | null;
}

/** One event's suggested name and what the person did with it. */
export interface NameSuggestion {
  event_key: string;
  what: string;
  name: string;
  folder: string;
  status: 'pending' | 'accepted' | 'edited' | 'rejected' | string;
  final_name: string | null;
  start: string;
  place: string | null;
}

/** "ai-names-progress": `done` of `total` events, `current` the one being looked at. */
export interface AiNamesProgress {
  done: number;
  total: number;
  current: string;
}

/** A code word and the text behind it: "ai-names-error" and a run's stop. */
export interface AiNamesError {
  code: string;
  message: string;
}

/** "ai-names-done": the counts of a finished run; `stopped` when it ended early. */
export interface AiNamesResult {
  total: number;
  suggested: number;
  cached: number;
  skipped: number;
  failed: number;
  errors: Array<[string, AiNamesError]>;
  stopped: AiNamesError | null;
}
