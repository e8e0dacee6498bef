import { useId, useState } from 'preact/hooks';
import { play } from '../lib/sound';
import { MascotHead, MASCOT_VIEW_BOX } from './head';

export type Mood = 'idle' | 'busy' | 'wave' | 'happy' | 'perk' | 'cheer';

interface MascotProps {
  size?: number;
  mood?: Mood;
  /** Responds to taps; places that make the mascot part of their own button turn it off. */
  canBoop?: boolean;
}

/** Marmix, the mascot. The drawing never changes; the mood only sets its motion. */
export function Mascot({ size = 160, mood = 'idle', canBoop = true }: MascotProps) {
  const id = `mx${useId().replace(/[^A-Za-z0-9]/g, '')}`;
  const [booping, setBooping] = useState(false);
  const classes = ['marmix', `marmix-${mood}`];
  if (canBoop) classes.push('can-boop');
  if (booping) classes.push('booping');
  return (
    <span
      class={classes.join(' ')}
      aria-hidden="true"
      onClick={
        canBoop
          ? () => {
              play('tick');
              // Restart the squash even when a tap comes mid-animation.
              setBooping(false);
              requestAnimationFrame(() => setBooping(true));
            }
          : undefined
      }
      onAnimationEnd={(e) => {
        if ((e as AnimationEvent).animationName.startsWith('marmix-boop')) setBooping(false);
      }}
    >
      <svg class="marmix-art" width={size} height={size} viewBox={MASCOT_VIEW_BOX} focusable="false">
        <MascotHead id={id} />
      </svg>
    </span>
  );
}

/** The logo as the page shows it: the same picture as the page's icon. */
export function Logo({ size = 26, class: cls }: { size?: number; class?: string }) {
  return <img class={cls ? `logo ${cls}` : 'logo'} src="/logo.svg" width={size} height={size} alt="" draggable={false} />;
}
