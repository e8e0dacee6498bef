import { useEffect, useRef, useState } from 'preact/hooks';
import { formatCountEn } from '../lib/formats';
import { prefersReducedMotion } from '../lib/motion';

// Formatted every animation frame, so it shares the cached en-US formatter.
export const defaultCountFormat = (n: number) => formatCountEn(n);

interface CountUpProps {
  value: number;
  duration?: number; // ms
  format?: (n: number) => string;
  class?: string;
}

/** The cubic ease-out the counting follows. */
export const easeOut = (p: number) => 1 - (1 - p) ** 3;

/** A number that counts towards its target on display frames; shown as is with reduced motion. */
export function CountUp({ value, duration = 900, format = defaultCountFormat, class: cls }: CountUpProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [shown, setShown] = useState(reduced ? value : 0);
  const shownRef = useRef(shown);
  const [pulse, setPulse] = useState(0);
  const lastPulse = useRef(0);
  const lastText = useRef(format(shown));

  useEffect(() => {
    if (reduced) {
      shownRef.current = value;
      setShown(value);
      return;
    }
    const from = shownRef.current;
    const start = performance.now();
    let frame = 0;
    const step = (now: number) => {
      // A frame's time stamp can precede the start; the fraction stays in [0, 1].
      const p = Math.min(1, Math.max(0, (now - start) / Math.max(1, duration)));
      const eased = from + (value - from) * easeOut(p);
      // Counts, bytes and cents are whole, and so is every step towards them.
      const v = p >= 1 ? value : Number.isInteger(value) ? Math.round(eased) : eased;
      shownRef.current = v;
      setShown(v);
      if (p < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value, duration, reduced]);

  const text = format(reduced ? value : shown);
  useEffect(() => {
    if (text === lastText.current) return;
    lastText.current = text;
    const now = performance.now();
    if (!reduced && now - lastPulse.current >= 140) {
      lastPulse.current = now;
      setPulse((n) => n + 1);
    }
  }, [text, reduced]);

  return (
    <span
      key={pulse}
      class={`count-pop${pulse ? ' pulse' : ''}${cls ? ` ${cls}` : ''}`}
    >
      {text}
    </span>
  );
}
