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
  message: FindMessage | null;
}

function Figures({ progress, running }: { progress: ScanProgress; running: boolean }) {
  const bytes =
    progress.bytes_total === null
      ? formatSize(progress.bytes_read)
      : T('{a} of {b}', { a: formatSize(progress.bytes_seen), b: formatSize(progress.bytes_total) });
  return (
    <div class="meter-row">
      <span>{T('{a} files seen, {b} read', { a: formatCount(progress.files_seen), b: formatCount(progress.files_read) })}</span>
      <span>{bytes}</span>
      <span>{progress.read_rate > 0 ? `${formatSize(progress.read_rate)}/s` : ''}</span>
      <span class="eta">{running ? timeLeftText(progress.eta_secs) : T('Stopped')}</span>
    </div>
  );
}

export function ScanMeter({ running, progress, summary, message }: ScanMeterProps) {
  const percent = scanPercent(progress);
  const current = progress?.current_source;
  return (
    <div class="card scan-meter" aria-live="polite">
      <ProgressRide percent={running && percent === null ? null : percent ?? 0} label={T('Scan progress')} />
      {running ? <FindChips message={message} /> : null}
      {progress ? <Figures progress={progress} running={running} /> : null}
      {running && current ? <div class="small mono scan-current">{T('Reading {name}', { name: baseName(current) })}</div> : null}
      {!running && summary && !summary.summary.complete ? (
        <div class="small scan-early">{T('Stopped early. Scan again to pick up where it left off.')}</div>
      ) : null}
    </div>
  );
}
