// "Play while you wait": drawn under a long job's progress by the screens
// that run one (the scan, the comparison, the library build). It opens the
// games window; "Hide" keeps it away on every screen until the application
// starts again, which for the page means as long as it is loaded.
import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../icons/Icon';
import { timeLeftText } from '../lib/formats';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import { showPlayOffer } from '../lib/timeLeft';
import { GamesWindow, type JobProgress } from './GamesWindow';
import type { PreloadDeps } from './rules';

// What a screen hands the offer: its job's time left, percent, running, done.
export type { JobProgress } from './GamesWindow';

let hiddenForRun = false;
const listeners = new Set<() => void>();

function hideForRun(): void {
  hiddenForRun = true;
  for (const l of [...listeners]) l();
}

function useHiddenForRun(): boolean {
  const [hidden, setHidden] = useState(hiddenForRun);
  useEffect(() => {
    const on = () => setHidden(hiddenForRun);
    listeners.add(on);
    return () => void listeners.delete(on);
  }, []);
  return hidden;
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

interface OfferProps extends JobProgress {
  pictures?: PreloadDeps;
}

export function PlayOffer({ pictures, ...job }: OfferProps) {
  const hidden = useHiddenForRun();
  const [open, setOpen] = useState(false);
  const offered = showPlayOffer(job.secondsLeft, job.running, job.done) && !hidden;
  return (
    <>
      {offered && !open ? (
        <div class="pww-offer" role="region" aria-label={T('Play while you wait')}>
          <span class="pww-offer-ic">
            <Icon name="games" size={20} />
          </span>
          <span class="pww-offer-text">
            <b>{T('Play while you wait')}</b>
            <span>
              {T('{left}. Three quick games with your own photos; the work keeps going.', {
                left: capitalised(timeLeftText(job.secondsLeft)),
              })}
            </span>
          </span>
          <button
            type="button"
            class="btn primary small"
            onClick={() => {
              play('whoosh');
              setOpen(true);
            }}
          >
            <Icon name="play" size={14} />
            {T('Play')}
          </button>
          <button type="button" class="icon-btn pww-hide" aria-label={T('Hide')} title={T('Hide')} onClick={hideForRun}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ) : null}
      {open ? <GamesWindow {...job} pictures={pictures} onClose={() => setOpen(false)} /> : null}
    </>
  );
}
