// How each Review action moves: flying thumbnails, card celebrations and the
// mascot's mood, with a calmer form for reduced motion.
import type { Mood } from '../../art/Mascot';

export interface Preset {
  fly: boolean;
  maxFlyers: number;
  duration: number;
  stagger: number;
  confetti: number;
  cardClass: string | null;
  mood: Mood;
  hold: number;
}

const PRESETS: Record<string, Preset> = {
  approve: { fly: true, maxFlyers: 4, duration: 520, stagger: 60, confetti: 0, cardClass: 'm-approve', mood: 'happy', hold: 700 },
  save: { fly: false, maxFlyers: 0, duration: 380, stagger: 0, confetti: 0, cardClass: 'm-bounce', mood: 'happy', hold: 500 },
  unsave: { fly: false, maxFlyers: 0, duration: 260, stagger: 0, confetti: 0, cardClass: 'm-dim', mood: 'idle', hold: 0 },
  applyAll: { fly: true, maxFlyers: 14, duration: 700, stagger: 45, confetti: 22, cardClass: 'm-sweep', mood: 'cheer', hold: 1600 },
  milestone: { fly: false, maxFlyers: 0, duration: 0, stagger: 0, confetti: 10, cardClass: null, mood: 'cheer', hold: 1400 },
  finish: { fly: false, maxFlyers: 0, duration: 0, stagger: 0, confetti: 26, cardClass: null, mood: 'cheer', hold: 2000 },
};

export type PresetName = 'approve' | 'save' | 'unsave' | 'applyAll' | 'milestone' | 'finish';

export function preset(name: string, reduced: boolean): Preset {
  const p = PRESETS[name] ?? PRESETS.approve;
  if (!reduced) return p;
  return {
    ...p,
    fly: false,
    maxFlyers: 0,
    stagger: 0,
    confetti: 0,
    duration: Math.min(200, p.duration),
    cardClass: p.cardClass ? 'm-fade' : null,
  };
}

/** The three key frames of the i-th thumbnail flying from `from` into `to`. */
export function flightFrames(i: number, from: DOMRect, to: DOMRect): Keyframe[] {
  const dx = to.left + to.width / 2 - (from.left + from.width / 2);
  const dy = to.top + to.height / 2 - (from.top + from.height / 2);
  const o = Math.min(1, Math.max(0.15, to.width / Math.max(1, from.width)));
  const r = ((i * 37) % 50) - 25;
  return [
    { transform: 'translate(0px, 0px) scale(1) rotate(0deg)', opacity: 1 },
    { transform: `translate(${0.45 * dx}px, ${0.45 * dy - 90}px) scale(${(1 + o) / 2}) rotate(${r / 2}deg)`, opacity: 1, offset: 0.45 },
    { transform: `translate(${dx}px, ${dy}px) scale(${o}) rotate(${r}deg)`, opacity: 0.2 },
  ];
}
