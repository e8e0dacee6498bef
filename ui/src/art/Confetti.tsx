import { CONFETTI_PIECES } from './sparks';

/** The tidy-up confetti: 18 pieces from 45% down the stage; hidden with reduced motion. */
export function Confetti() {
  return (
    <div class="confetti" aria-hidden="true">
      {CONFETTI_PIECES.map((p, i) => (
        <i key={i} class="confetti-piece" style={{ '--a': `${p.angle}deg`, background: p.color }} />
      ))}
    </div>
  );
}
