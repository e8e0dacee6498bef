// The interface's own preferences in the web view's local storage. Every
// access is guarded: storage that cannot be reached reads as empty, and a
// failed write is dropped.

export type StorageKey =
  | 'pm.lang'
  | 'pm-sound'
  | 'pm.onboarded'
  | 'pm.backupFolder'
  | 'pm.leave'
  | 'pm-game-tab'
  | 'pm-game-twins-best'
  | 'pm-game-year-best'
  | 'pm-game-sort-best'
  | 'pm-game-oldest-year';

export function readKey(key: StorageKey): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Like readKey, but undefined when the storage itself cannot be reached. */
export function readKeyStrict(key: StorageKey): string | null | undefined {
  try {
    const storage = globalThis.localStorage;
    return storage ? storage.getItem(key) : undefined;
  } catch {
    return undefined;
  }
}

export function writeKey(key: StorageKey, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A full or unavailable storage only loses a preference.
  }
}

export function removeKey(key: StorageKey): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // as above
  }
}
