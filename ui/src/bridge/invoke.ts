// Typed calls to the host. Arguments are one object with camelCase keys; a
// command without arguments is called with an empty object.
import { transport, type EventHandler } from './transport';

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

/**
 * True when the host answered that it has no command of that name: the
 * feature behind it is not in this build yet, which is not an error to show.
 */
export function isMissingCommand(failure: unknown): boolean {
  return typeof failure === 'string' && /^Command \S+ not found$/.test(failure);
}

/** The events the interface follows. */
export type EventName =
  | 'scan-progress'
  | 'scan-done'
  | 'scan-error'
  | 'analysis-progress'
  | 'analysis-done'
  | 'analysis-cancelled'
  | 'analysis-error'
  | 'apply-progress'
  | 'gate-changed'
  | 'ai-names-progress'
  | 'ai-names-done'
  | 'ai-names-error'
  | 'backup-progress'
  | 'backup-done'
  | 'update-download';

/** Subscribes to a host event; the answer ends the subscription. */
export function listenEvent<T = unknown>(event: EventName, handler: (payload: T) => void): () => void {
  let live = true;
  const stop = transport().listen(event, (payload) => {
    if (live) handler(payload as T);
  });
  return () => {
    live = false;
    stop();
  };
}

export type { EventHandler };
