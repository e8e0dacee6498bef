// Whether a start shows the welcome: the back end's setting decides; the
// local key stands in when that setting cannot be read.
import { appCommands } from '../bridge/commands';
import type { AppPrefs } from '../bridge/types';
import { readKeyStrict, writeKey } from '../lib/storage';

export async function needsOnboarding(
  prefs: () => Promise<AppPrefs> = appCommands.prefs,
  localKey: () => string | null | undefined = () => readKeyStrict('pm.onboarded'),
): Promise<boolean> {
  try {
    const answer = await prefs();
    return answer?.onboarded === false;
  } catch {
    const local = localKey();
    // A storage that cannot be reached shows nothing rather than nagging every start.
    return local !== undefined && local !== '1';
  }
}

/** Remembers that the welcome was seen, locally first, then in the back end. */
export function markOnboarded(): void {
  writeKey('pm.onboarded', '1');
  appCommands.setOnboarded(true).catch(() => {});
}
