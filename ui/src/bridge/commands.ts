// The one place that names the host's commands and their argument keys.
// Screens call these groups, never `invoke` with a literal name.
import { withBusyRetry } from '../lib/errors';
import { invoke, listenEvent } from './invoke';
import type {
  AiNamesError,
  AiNamesProgress,
  AiNamesResult,
  AiNamesStatus,
  AnalysisCounts,
  AppPrefs,
  ApplyStatus,
  BackupRecord,
  BackupStatus,
  BackupTarget,
  CloudOnlyItem,
  CloudProof,
  ApplySummary,
  CardImage,
  CardOptions,
  LifeMap,
  WorldOutline,
  ClassRule,
  DateSuggestion,
  DatesSummary,
  Decision,
  GateStatus,
  HostRecord,
  NameSuggestion,
  OrganizePlan,
  Receipt,
  ReviewGroup,
  Savings,
  ScanSummary,
  SourceEntry,
  SpacePlan,
  StoragePlans,
  VerifyResult,
} from './types';

export const scanCommands = {
  addSource: (path: string) => invoke<SourceEntry[]>('add_source', { path }),
  listSources: () => invoke<SourceEntry[]>('list_sources'),
  scanRunning: () => invoke<boolean>('scan_running'),
  startScan: () => invoke<null>('start_scan'),
  cancelScan: () => invoke<boolean>('cancel_scan'),
  scanSummary: () => invoke<ScanSummary | null>('scan_summary'),
  startAnalysis: () => invoke<null>('start_analysis'),
  cancelAnalysis: () => invoke<boolean>('cancel_analysis'),
  analysisRunning: () => invoke<boolean>('analysis_running'),
  analysisCounts: () => invoke<AnalysisCounts | null>('analysis_counts'),
};

export const planCommands = {
  planSpace: (library?: string | null) => invoke<SpacePlan>('plan_space', library ? { library } : {}),
  setLibrary: (path: string) => invoke<SpacePlan>('set_library', { path }),
  reviewGroups: (cls: string, offset: number, limit: number) =>
    invoke<ReviewGroup[]>('review_groups', { class: cls, offset, limit }),
  saveDecision: (decision: Decision) => invoke<null>('save_decision', { decision }),
  clearDecision: (groupId: number) => invoke<null>('clear_decision', { groupId }),
  classRule: (cls: string) => invoke<ClassRule>('class_rule', { class: cls }),
  applyToAll: (cls: string) => invoke<number>('apply_to_all', { class: cls }),
  applySummary: () => invoke<ApplySummary>('apply_summary'),
  startApply: () => invoke<null>('start_apply'),
  pauseApply: () => invoke<boolean>('pause_apply'),
  applyStatus: () => invoke<ApplyStatus | null>('apply_status'),
  applyReceipt: () => invoke<Receipt | null>('apply_receipt'),
  openLibrary: () => invoke<null>('open_library'),
  runVerify: () => invoke<VerifyResult>('run_verify'),
  openManifest: () => invoke<null>('open_manifest'),
};

export const gameCommands = {
  twins: (count: number) => invoke<HostRecord[]>('game_twins', { count }),
  photos: (dated: number, undated: number) => invoke<HostRecord>('game_photos', { dated, undated }),
  feedback: (groupId: number, kind: 'not_same') =>
    withBusyRetry(() => invoke<null>('game_feedback', { groupId, kind })),
  suggestYear: (fileId: number, year: number) =>
    withBusyRetry(() => invoke<null>('game_suggest_year', { fileId, year })),
};

export const organizeCommands = {
  plan: () => invoke<OrganizePlan>('organize_plan'),
  rename: (key: string, name: string) => invoke<OrganizePlan>('organize_rename_event', { key, name }),
  setLayout: (layout: 'month' | 'events') => invoke<null>('organize_set_layout', { layout }),
  attributions: () => invoke<string[]>('attributions'),
};

export const datesCommands = {
  summary: () => invoke<DatesSummary>('dates_summary'),
  decideClock: (bodyKey: string, accept: boolean) => invoke<DatesSummary>('clock_offset_decide', { bodyKey, accept }),
  decideSuggestion: (id: string, accept: boolean, year: number | null, month: number | null) =>
    invoke<DatesSummary>('date_suggestion_decide', { id, accept, year, month }),
  dateFolder: (folder: string, year: number, month: number | null) =>
    invoke<DateSuggestion>('date_folder', { folder, year, month }),
};

export interface AiNamesHandlers {
  progress(payload: AiNamesProgress): void;
  done(payload: AiNamesResult): void;
  error(payload: AiNamesError): void;
}

export const aiNamesCommands = {
  status: () => invoke<AiNamesStatus>('ai_names_status'),
  setEnabled: (enabled: boolean) => invoke<AiNamesStatus>('ai_names_set_enabled', { enabled }),
  run: () => invoke<null>('ai_names_run'),
  cancel: () => invoke<boolean>('ai_names_cancel'),
  suggestions: () => invoke<NameSuggestion[]>('ai_names_suggestions'),
  decide: (eventKey: string, action: 'accept' | 'edit' | 'reject', name: string | null) =>
    invoke<NameSuggestion[]>('ai_names_decide', { eventKey, action, name }),
  listen(handlers: AiNamesHandlers): () => void {
    const stops = [
      listenEvent<AiNamesProgress>('ai-names-progress', handlers.progress),
      listenEvent<AiNamesResult>('ai-names-done', handlers.done),
      listenEvent<AiNamesError>('ai-names-error', handlers.error),
    ];
    return () => stops.forEach((stop) => stop());
  },
};

export const CLOUD_ONLY_PAGE_MAX = 500;

export const safetyCommands = {
  cloudProof: (sourceId: number) => invoke<CloudProof>('cloud_proof', { sourceId }),
  cloudOnlyItems: (sourceId: number, offset: number, limit: number) =>
    invoke<CloudOnlyItem[]>('cloud_only_items', { sourceId, offset, limit: Math.min(limit, CLOUD_ONLY_PAGE_MAX) }),
  storagePlans: () => invoke<StoragePlans>('storage_plans'),
  savings: (planIds: string[]) => invoke<Savings>('savings', { planIds }),
  backupCheckTarget: (path: string) => invoke<BackupTarget>('backup_check_target', { path }),
  startBackup: (path: string) => invoke<null>('start_backup', { path }),
  startBackupVerify: (path: string) => invoke<null>('start_backup_verify', { path }),
  cancelBackup: () => invoke<boolean>('cancel_backup'),
  backupStatus: () => invoke<BackupStatus | null>('backup_status'),
  backupRecords: () => invoke<BackupRecord[]>('backup_records'),
  revealInFinder: (path: string) => invoke<null>('reveal_in_finder', { path }),
  openUrl: (url: string) => invoke<null>('open_url', { url }),
  certificate: (planIds: string[]) => invoke<HostRecord>('certificate', { planIds }),
  lifeMap: (year?: number | null) => invoke<LifeMap>('life_map', year === null || year === undefined ? {} : { year }),
  worldOutline: () => invoke<WorldOutline>('world_outline'),
  renderCard: (options: CardOptions) => invoke<CardImage>('render_card', { ...options }),
  saveCard: (options: CardOptions, outPath: string) => invoke<string>('save_card', { ...options, outPath }),
  copyCard: (options: CardOptions) => invoke<CardImage>('copy_card', { ...options }),
  shareCard: (options: CardOptions, outPath: string) => invoke<string>('share_card', { ...options, outPath }),
};

/** The product's web site, opened by the About dialog: a build setting (ui/build-settings.ts). */
export const SITE_URL: string = __PM_SITE_URL__;
/** Where support mail goes, shown and copied by the About dialog: a build setting beside SITE_URL. */
export const SUPPORT_EMAIL: string = __PM_SUPPORT_EMAIL__;

export const appCommands = {
  prefs: () => invoke<AppPrefs>('app_prefs'),
  setOnboarded: (done: boolean) => invoke<null>('set_onboarded', { done }),
  logUi: (level: string, message: string) => invoke<null>('log_ui', { level, message }),
  exportDiagnostics: (outPath: string) => invoke<string>('export_diagnostics', { outPath }),
  openSite: () => invoke<null>('open_url', { url: SITE_URL }),
};

/** The shell's gate state asks this one directly. */
export const gateStatus = () => invoke<GateStatus>('gate_status');
