// The little tidy-up beside the receipt: pressing the mascot sends it round
// the nine prints, gathering them into a bag of the space the person can get
// back. One round per visit; with reduced motion it is already tidied.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { TidyPicture } from '../../art/AlbumScene';
import { Confetti } from '../../art/Confetti';
import { Mascot, type Mood } from '../../art/Mascot';
import { CountUp } from '../../components/CountUp';
import { formatSizeFine } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { T } from '../../lib/texts';
import { bagBytes, BAG_SPOT, gonePrints, layoutPrints, START_SPOT, tidySteps, TIDY_PRINTS, type Facing, type Spot } from './tidy';

type Phase = 'wait' | 'collect' | 'bring' | 'done';

interface Play {
  phase: Phase;
  spot: Spot;
  face: Facing;
  collected: number;
  say: string | null;
  tripping: boolean;
}

const MOODS: Record<Phase, Mood> = { wait: 'idle', collect: 'busy', bring: 'busy', done: 'happy' };

export function TidyGame({ bytesFreed }: { bytesFreed: number }) {
  const [reduced] = useState(prefersReducedMotion);
  const prints = useMemo(() => layoutPrints(bytesFreed), [bytesFreed]);
  const [state, setState] = useState<Play>(() =>
    reduced
      ? { phase: 'done', spot: BAG_SPOT, face: 'right', collected: TIDY_PRINTS, say: null, tripping: false }
      : { phase: 'wait', spot: START_SPOT, face: 'right', collected: 0, say: null, tripping: false },
  );
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const begin = () => {
    if (state.phase !== 'wait') return;
    setState((s) => ({ ...s, phase: 'collect' }));
    play('gather');
    for (const step of tidySteps(prints)) {
      timers.current.push(
        setTimeout(() => {
          switch (step.kind) {
            case 'move':
              setState((s) => ({ ...s, spot: step.to, face: step.face }));
              break;
            case 'collect':
              play('catch');
              setState((s) => ({ ...s, collected: step.collected, say: step.say ?? s.say }));
              break;
            case 'trip':
              play('miss');
              setState((s) => ({ ...s, tripping: true, say: T('Oops!') }));
              break;
            case 'stand':
              setState((s) => ({ ...s, tripping: false }));
              break;
            case 'bring':
              setState((s) => ({ ...s, phase: 'bring', say: null, face: 'right', spot: step.to }));
              break;
            case 'done':
              play('levelup');
              setState((s) => ({
                ...s,
                phase: 'done',
                say: T('{size} you can get back!', { size: formatSizeFine(bytesFreed) }),
              }));
              break;
          }
        }, step.at),
      );
    }
  };

  const done = state.phase === 'done';
  const gone = gonePrints(prints, state.collected, done);
  const waiting = state.phase === 'wait';
  const marmClass = ['cb-marm', state.face === 'left' ? 'left' : 'right', state.tripping ? 'trip' : ''].filter(Boolean).join(' ');
  return (
    <div class="celebrate" aria-live="polite">
      <div class={`cb-stage ph-${state.phase}`}>
        {prints.map((p) => (
          <span
            key={p.index}
            class={gone.has(p.index) ? 'cb-print gone' : 'cb-print'}
            style={{ left: `${p.across}%`, top: `${p.down}%`, '--r': `${p.turn}deg`, '--delay': `${p.delay}s` }}
          >
            <TidyPicture kind={p.kind} size={30} />
          </span>
        ))}
        <button
          type="button"
          class={marmClass}
          style={{ left: `${state.spot.x}%`, top: `${state.spot.y}%` }}
          disabled={!waiting}
          aria-label={waiting ? T('Let the marmix tidy up') : T('The marmix')}
          onClick={begin}
        >
          <span class="cb-body">
            <Mascot size={96} mood={MOODS[state.phase]} canBoop={false} />
          </span>
          {state.collected > 0 || done ? (
            <span class="cb-bag">
              <CountUp value={bagBytes(bytesFreed, state.collected, done)} duration={500} format={formatSizeFine} />
            </span>
          ) : null}
          {state.say ? (
            <span key={state.say} class="cb-say">
              {state.say}
            </span>
          ) : null}
        </button>
        {done && !reduced ? (
          <div class="cb-confetti">
            <Confetti />
          </div>
        ) : null}
      </div>
      <p class="cb-hint">{waiting ? T('Tap the marmix to tidy up') : '\u00a0'}</p>
    </div>
  );
}
