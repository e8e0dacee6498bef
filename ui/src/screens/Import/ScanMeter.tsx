// The scan's progress card: the bar, the latest find, the figures, what is
// being read, and how a stopped scan ended.
import type { ScanProgress, ScanSummary } from '../../bridge/types';
import { FindChips, type FindMessage } from '../../components/FindChips';
import { ProgressRide } from '../../components/ProgressRide';
import { baseName, formatCount, formatSize, timeLeftText } from '../../lib/formats';
import { T } from '../../lib/texts';
import { scanPercent } from './meter';

interface ScanMeterProps {
  running: boolean;
  progress: ScanProgress | null;
  summary: ScanSummary | null;
  failed: boolean;
  message: FindMessage | null;
}

// Once no scan runs: "Finished" after a complete walk, "Stopped" only when
// the person stopped it; a scan that failed shows its error instead.
function endWord(summary: ScanSummary | null, failed: boolean): string {
  if (!summary || failed) return '';
  return summary.summary.complete ? T('Finished') : T('Stopped');
}

interface FiguresProps {
  progress: ScanProgress;
  running: boolean;
  summary: ScanSummary | null;
  failed: boolean;
}

function Figures({ progress, running, summary, failed }: FiguresProps) {
  const bytes =
    progress.bytes_total === null
      ? formatSize(progress.bytes_read)
      : T('{a} of {b}', { a: formatSize(progress.bytes_seen), b: formatSize(progress.bytes_total) });
  return (
    <div class="meter-row">
      <span>{T('{a} files seen, {b} read', { a: formatCount(progress.files_seen), b: formatCount(progress.files_read) })}</span>
      <span>{bytes}</span>
      <span>{progress.read_rate > 0 ? `${formatSize(progress.read_rate)}/s` : ''}</span>
      <span class="eta">{running ? timeLeftText(progress.eta_secs) : endWord(summary, failed)}</span>
    </div>
  );
}

export function ScanMeter({ running, progress, summary, failed, message }: ScanMeterProps) {
  const percent = scanPercent(progress);
  const current = progress?.current_source;
  return (
    <div class="card scan-meter" aria-live="polite">
      <ProgressRide percent={running && percent === null ? null : percent ?? 0} label={T('Scan progress')} />
      {running ? <FindChips message={message} /> : null}
      {progress ? <Figures progress={progress} running={running} summary={summary} failed={failed} /> : null}
      {running && current ? <div class="small mono scan-current">{T('Reading {name}', { name: baseName(current) })}</div> : null}
      {!running && summary && !summary.summary.complete ? (
        <div class="small scan-early">{T('Stopped early. Scan again to pick up where it left off.')}</div>
      ) : null}
    </div>
  );
}
