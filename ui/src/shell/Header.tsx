import { Logo } from '../art/Mascot';
import { MuteButton } from '../components/MuteButton';
import { Icon } from '../icons/Icon';
import { T } from '../lib/texts';
import { STEPS, STEP_LABELS, type Step } from './nav';

interface HeaderProps {
  step: Step;
  onBrand(): void;
}

/** The top bar: the brand button (back to Import), the steps, the promise and the sound switch. */
export function Header({ step, onBrand }: HeaderProps) {
  const now = STEPS.indexOf(step);
  return (
    <header class="topbar">
      <button type="button" class="brand" aria-label={T('Photo Marmix, go to Import')} onClick={onBrand}>
        <Logo size={26} />
        Photo Marmix
      </button>
      <ol class="stepper" aria-label={T('Steps')}>
        {STEPS.map((s, i) => {
          const done = i < now;
          return (
            <li key={s} class={done ? 'done' : i === now ? 'now' : undefined} aria-current={i === now ? 'step' : undefined}>
              <span class="step-n" aria-hidden={done ? 'true' : undefined}>
                {done ? '✓' : i + 1}
              </span>
              {T(STEP_LABELS[s])}
              {done ? <span class="sr-only"> ({T('done')})</span> : null}
            </li>
          );
        })}
      </ol>
      <div class="top-right">
        <span class="safe-pill">
          <Icon name="shield" size={14} />
          {T('Originals are never touched')}
        </span>
        <MuteButton />
      </div>
    </header>
  );
}
