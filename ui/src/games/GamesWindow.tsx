// The games window over the page: the job's progress stays in view at its
// top, the three games below; it pauses them while the page is hidden and
// closes by itself once the job is done.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Mascot } from '../art/Mascot';
import { Sparks } from '../art/Sparks';
import { MuteButton } from '../components/MuteButton';
import { Icon } from '../icons/Icon';
import { timeLeftText } from '../lib/formats';
import { prefersReducedMotion } from '../lib/motion';
import { play } from '../lib/sound';
import { writeKey } from '../lib/storage';
import { T } from '../lib/texts';
import { trapTab } from '../lib/trapTab';
import { GuessYear } from './GuessYear';
import { GAME_TABS, storedTab, workPercent, type GameTab, type PreloadDeps } from './rules';
import { Sort } from './Sort';
import { Twins } from './Twins';

/** What the screen under a running job tells the offer and the window. */
export interface JobProgress {
  /** Seconds left, or null while unknown. */
  secondsLeft: number | null;
  percent: number;
  running: boolean;
  done: boolean;
}

interface GamesWindowProps extends JobProgress {
  onClose(): void;
  /** Tests give their own picture loader. */
  pictures?: PreloadDeps;
}

const TAB_TEXT: Record<GameTab, [string, string]> = {
  twins: ['Virud Ediri', 'Find the matching pairs'],
  year: ['Guess the Year', 'When was it taken?'],
  sort: ['Marmix Sort', 'Prints into decades'],
};

function usePageHidden(): boolean {
  const [hidden, setHidden] = useState(() => document.visibilityState === 'hidden');
  useEffect(() => {
    const on = () => setHidden(document.visibilityState === 'hidden');
    document.addEventListener('visibilitychange', on);
    return () => document.removeEventListener('visibilitychange', on);
  }, []);
  return hidden;
}

export function GamesWindow({ secondsLeft, percent, running, done, onClose, pictures }: GamesWindowProps) {
  const [tab, setTab] = useState<GameTab>(storedTab);
  const [held, setHeld] = useState(false);
  const [reduced] = useState(prefersReducedMotion);
  const pageHidden = usePageHidden();
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const finishing = done;
  const paused = held || pageHidden || finishing;

  useEffect(() => {
    const before = document.activeElement;
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close.current();
      } else if (dialog.current) trapTab(e, dialog.current, document.activeElement);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    if (!finishing) return;
    play('levelup');
    const timer = setTimeout(() => close.current(), reduced ? 1600 : 2400);
    return () => clearTimeout(timer);
  }, [finishing]);

  const choose = (next: GameTab) => {
    play('tick');
    writeKey('pm-game-tab', next);
    setTab(next);
  };

  const meter = workPercent(percent, done);
  const status = done ? T('All done!') : running ? timeLeftText(secondsLeft) : T('Paused');
  const game = { paused, reduced, pictures };
  return (
    <div
      class="pww-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div
        ref={dialog}
        class={reduced ? 'pww reduced' : 'pww'}
        role="dialog"
        aria-modal="true"
        aria-label={T('Play while you wait')}
        tabIndex={-1}
      >
        <div class="pww-top">
          <div
            class="pww-meter"
            role="progressbar"
            aria-label={T('Work progress')}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(meter)}
          >
            <i style={{ width: `${meter}%` }} />
          </div>
          <b class="num">{Math.floor(meter)}%</b>
          <span class="pww-status">{status}</span>
          <span class="grow" />
          <button type="button" class="btn ghost small" disabled={finishing} onClick={() => setHeld(!held)}>
            <Icon name={held ? 'play' : 'pause'} size={14} />
            {held ? T('Resume game') : T('Pause game')}
          </button>
          <MuteButton />
          <button type="button" class="icon-btn" aria-label={T('Close')} title={T('Close')} onClick={() => close.current()}>
            <Icon name="close" size={18} />
          </button>
        </div>
        <div class="pww-tabs" role="tablist">
          {GAME_TABS.map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={t === tab}
              class={t === tab ? 'pww-tab on' : 'pww-tab'}
              onClick={() => choose(t)}
            >
              <b>{T(TAB_TEXT[t][0])}</b>
              <span>{T(TAB_TEXT[t][1])}</span>
            </button>
          ))}
        </div>
        <div class="pww-body" role="tabpanel">
          {tab === 'twins' ? <Twins key="twins" {...game} /> : tab === 'year' ? <GuessYear key="year" {...game} /> : <Sort key="sort" {...game} />}
          {finishing ? (
            <div class="pww-veil done">
              <Mascot size={96} mood="cheer" canBoop={false} />
              <Sparks n={reduced ? 0 : 26} x={50} y={35} />
              <b>{T('All done!')}</b>
              <span>{T('Taking you back.')}</span>
            </div>
          ) : held ? (
            <div class="pww-veil">
              <b>{T('Paused')}</b>
              <span>{T('The work keeps going in the background.')}</span>
              <button type="button" class="btn primary small" onClick={() => setHeld(false)}>
                {T('Resume game')}
              </button>
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
