// The first step: the places photos lie, the scan over them and its result.
// Everything shown follows from the shell's scan state; the screen keeps only
// its milestone messages.
import { useEffect, useRef, useState } from 'preact/hooks';
import { AlbumScene } from '../../art/AlbumScene';
import { Mascot } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import { EmptyState } from '../../components/EmptyState';
import { ErrorNote } from '../../components/ErrorNote';
import type { FindMessage } from '../../components/FindChips';
import { PlayOffer } from '../../games/Offer';
import { Icon } from '../../icons/Icon';
import { prefersReducedMotion } from '../../lib/motion';
import { T } from '../../lib/texts';
import type { ScanState } from '../../state/scanState';
import { nextMilestone, NO_COUNTS, scanPercent } from './meter';
import { PathField } from './PathField';
import { ScanMeter } from './ScanMeter';
import { SourceList } from './SourceList';

export type LeaveService = 'google_photos' | 'amazon_photos';

interface ImportProps {
  scan: ScanState;
  next(): void;
  leave(service: LeaveService): void;
}

function LeaveTeaser({ leave }: { leave: (service: LeaveService) => void }) {
  return (
    <div class="p5-leave">
      <button type="button" class="p5-leave-card" onClick={() => leave('google_photos')}>
        <span class="p5-leave-ic">
          <Icon name="cloud" size={24} />
        </span>
        <span class="p5-leave-main">
          <b>{T('Leaving Google Photos?')}</b>
          <span>
            {T('Export with Takeout, bring it all home, see proof that every photo made it and what you can stop paying.')}
          </span>
        </span>
        <Icon name="arrowRight" />
      </button>
      <button type="button" class="p5-leave-alt" onClick={() => leave('amazon_photos')}>
        {T('Leaving Amazon Photos?')}
        <Icon name="arrowRight" size={14} />
      </button>
    </div>
  );
}

/** Milestones of the held progress: the latest message and how many were reached. */
function useMilestones(scan: ScanState): { message: FindMessage | null; count: number } {
  const last = useRef(NO_COUNTS);
  const [state, setState] = useState<{ message: FindMessage | null; count: number }>({ message: null, count: 0 });
  useEffect(() => {
    const step = nextMilestone(last.current, scan.progress, scan.running);
    last.current = step.last;
    // A message of an earlier scan must not show, nor sound again, in the next one.
    if (!scan.progress) setState((s) => (s.message ? { ...s, message: null } : s));
    else if (step.text !== null) setState((s) => ({ message: { key: s.count + 1, text: step.text! }, count: s.count + 1 }));
  }, [scan.progress, scan.running]);
  return state;
}

export function Import({ scan, next, leave }: ImportProps) {
  const [reduced] = useState(prefersReducedMotion);
  const milestones = useMilestones(scan);
  const { running, summary } = scan;
  const done = !running && summary !== null;
  const nothingFound = done && summary.summary.complete && summary.summary.files === 0;

  return (
    <div class="page import">
      <div class="page-head">
        <div class="import-art">
          {running ? <AlbumScene form="scan" width={150} /> : <Mascot size={84} mood={summary ? 'happy' : 'wave'} />}
          <Sparks key={milestones.count} n={reduced || milestones.count === 0 ? 0 : 10} x={50} y={30} />
        </div>
        <div>
          <h1>{T('Bring your photos home')}</h1>
          <p>{T('Add folders, disks, Google Takeout zips and Amazon or iCloud exports. Nothing is changed.')}</p>
        </div>
      </div>

      {running ? null : <LeaveTeaser leave={leave} />}

      <SourceList sources={scan.sources} />

      {/* While a scan runs the actions and the meter stay in view at the
          window's foot however long the list above them is. */}
      <div class={running ? 'import-dock docked' : 'import-dock'}>
        <div class="actions import-actions">
          <button type="button" class="btn ghost" disabled={running} onClick={() => void scan.addFolders()}>
            <Icon name="plus" size={18} />
            {T('Add folder')}
          </button>
          <button type="button" class="btn ghost" disabled={running} onClick={() => void scan.addZips()}>
            <Icon name="zip" size={18} />
            {T('Add Takeout zip')}
          </button>
          <span class="grow" />
          {/* Keyed apart: reusing one element would leave the keyboard focus of
              "Scan" on "Cancel", and a second Enter would stop the new scan. */}
          {running ? (
            <button key="cancel" type="button" class="btn ghost" onClick={() => void scan.cancel()}>
              {T('Cancel')}
            </button>
          ) : (
            <button
              key="scan"
              type="button"
              class="btn primary big"
              disabled={scan.sources.length === 0}
              onClick={() => void scan.start()}
            >
              {summary ? T('Scan again') : T('Scan')}
            </button>
          )}
          {done ? (
            <button type="button" class="btn primary big" onClick={next}>
              {T('See the plan')}
            </button>
          ) : null}
        </div>

        <PathField disabled={running} add={(path) => scan.addPaths([path])} />

        {scan.error ? <ErrorNote error={scan.error} /> : null}

        {nothingFound ? (
          <EmptyState
            title={T('No photos or videos found')}
            text={T(
              'I looked through every source and found nothing to bring home. Check that you picked the right folder, or add another one.',
            )}
            mood="idle"
          >
            <button type="button" class="btn soft small" onClick={() => void scan.addFolders()}>
              {T('Add another folder')}
            </button>
          </EmptyState>
        ) : null}

        {running || scan.progress ? (
          <ScanMeter running={running} progress={scan.progress} summary={summary} failed={scan.error !== null} message={milestones.message} />
        ) : null}

        <PlayOffer
          secondsLeft={running ? scan.progress?.eta_secs ?? null : null}
          percent={scanPercent(scan.progress) ?? 0}
          running={running}
          done={done}
        />
      </div>
    </div>
  );
}
