import { sparks } from './sparks';

interface SparksProps {
  n: number;
  x?: number; // percent across the positioned container
  y?: number; // percent down
}

/** A burst of sparks; decoration only, hidden with reduced motion by the style sheet. */
export function Sparks({ n, x = 50, y = 40 }: SparksProps) {
  const list = sparks(n);
  if (!list.length) return null;
  return (
    <div class="sparks" aria-hidden="true" style={{ left: `${x}%`, top: `${y}%` }}>
      {list.map((s, i) => (
        <i
          key={i}
          class="spark"
          style={{
            '--a': `${s.angle}deg`,
            '--d': `${s.distance}px`,
            '--s': String(s.scale),
            background: s.color,
          }}
        />
      ))}
    </div>
  );
}
