import { useEffect, useRef } from 'preact/hooks';
import { Paw } from '../icons/Icon';
import { play } from '../lib/sound';

export interface FindMessage {
  key: string | number;
  text: string;
}

/** The latest find as one chip; each new one plays "found", at most once in 900 ms. */
export function FindChips({ message }: { message: FindMessage | null | undefined }) {
  const lastKey = useRef<unknown>(undefined);
  const lastSound = useRef(-Infinity);
  useEffect(() => {
    if (!message || message.key === lastKey.current) return;
    lastKey.current = message.key;
    const now = performance.now();
    if (now - lastSound.current > 900) {
      lastSound.current = now;
      play('found');
    }
  }, [message?.key]);
  return (
    <div class="finds" aria-live="polite">
      {message ? (
        <span key={message.key} class="find-chip">
          <Paw size={14} />
          {message.text}
        </span>
      ) : null}
    </div>
  );
}
