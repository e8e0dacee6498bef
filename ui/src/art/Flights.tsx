import { useState } from 'preact/hooks';
import { prefersReducedMotion } from '../lib/motion';
import { flyingPhoto } from './sparks';

/** Photos flying into the album scene; nothing with an empty list or reduced motion. */
export function FlyingPhotos({ urls }: { urls: readonly string[] }) {
  const [reduced] = useState(prefersReducedMotion);
  const [failed, setFailed] = useState<ReadonlySet<number>>(new Set());
  if (!urls.length || reduced) return null;
  return (
    <div class="flying-photos" aria-hidden="true">
      {urls.map((url, i) => {
        if (failed.has(i)) return null;
        const f = flyingPhoto(i);
        return (
          <span
            key={url + i}
            class="flying-photo"
            style={{ '--dx': `${f.dx}px`, '--r': `${f.angle}deg`, animationDelay: `${f.delay}s` }}
          >
            <img src={url} alt="" draggable={false} onError={() => setFailed(new Set([...failed, i]))} />
          </span>
        );
      })}
    </div>
  );
}

export interface FallingPrint {
  key: string | number;
  drift: number; // pixels
  angle: number; // degrees
}

/** Prints dropping onto the album scene during the build; not shown with reduced motion. */
export function FallingPrints({ prints }: { prints: readonly FallingPrint[] }) {
  const [reduced] = useState(prefersReducedMotion);
  if (reduced || !prints.length) return null;
  return (
    <div class="falling-prints" aria-hidden="true">
      {prints.map((p) => (
        <i key={p.key} class="falling-print" style={{ '--dx': `${p.drift}px`, '--r': `${p.angle}deg` }} />
      ))}
    </div>
  );
}
