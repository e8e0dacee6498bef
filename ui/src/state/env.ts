// What the job states need besides the command groups: the sound player.
// Tests give their own to hear what would have played.
import { isMissingCommand } from '../bridge/invoke';
import { errorText } from '../lib/errors';
import { play, type SoundName } from '../lib/sound';

export interface StateEnv {
  play(name: SoundName): void;
}

export const pageEnv: StateEnv = { play: (name) => play(name) };

/**
 * The text a failed load keeps as the state's error, or null when the host
 * has no such command yet: a feature that is not in this build is simply
 * not open, with nothing to show.
 */
export function loadFailureText(failure: unknown): string | null {
  return isMissingCommand(failure) ? null : errorText(failure);
}
