// Where the person is: the step, an overlay over it, and which way the last
// move went. `go` is the only way between steps.
import type { ApplyStatus } from '../bridge/types';
import type { SoundName } from '../lib/sound';

export const STEPS = ['import', 'plan', 'review', 'apply', 'done'] as const;
export type Step = (typeof STEPS)[number];

export const STEP_LABELS: Record<Step, string> = {
  import: 'Import',
  plan: 'Plan',
  review: 'Review',
  apply: 'Apply',
  done: 'Done',
};

export type CloudService = 'google_photos' | 'amazon_photos';
export type Overlay = { kind: 'leave'; service: CloudService } | { kind: 'safe' };

export interface Nav {
  step: Step;
  overlay: Overlay | null;
  /** The last move went to an earlier step: the stage slides back. */
  back: boolean;
}

export const START: Nav = { step: 'import', overlay: null, back: false };

export interface Move {
  nav: Nav;
  sound: SoundName | null;
}

/** Closes an open overlay and, for another step, moves there with its sound. */
export function go(nav: Nav, to: Step): Move {
  if (to === nav.step) return { nav: nav.overlay ? { ...nav, overlay: null } : nav, sound: null };
  return {
    nav: { step: to, overlay: null, back: STEPS.indexOf(to) < STEPS.indexOf(nav.step) },
    sound: to === 'done' ? 'levelup' : 'whoosh',
  };
}

/** The leave-a-cloud flow hands over to Import: the overlay closes, no sound. */
export function leaveToImport(nav: Nav): Nav {
  return { step: 'import', overlay: null, back: nav.back || nav.step !== 'import' };
}

/**
 * Where a start lands once the first build status has answered: a build
 * under way opens Apply, a finished one Done, none stays on Import.
 */
export function openingStep(status: ApplyStatus | null): Step {
  switch (status?.state) {
    case 'running':
    case 'paused':
    case 'failed':
      return 'apply';
    case 'done':
      return 'done';
    default:
      return 'import';
  }
}
