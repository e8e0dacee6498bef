// Sends the page's uncaught script errors and unhandled failed operations to
// the back end's log, for the whole life of the page.
import { appCommands } from '../bridge/commands';

export const UI_LOG_MAX_CHARS = 2000;

/** The first 2000 characters, never splitting a character in two. */
export function cutLogText(text: string): string {
  if (text.length <= UI_LOG_MAX_CHARS) return text;
  return Array.from(text).slice(0, UI_LOG_MAX_CHARS).join('');
}

export function errorEventText(e: Pick<ErrorEvent, 'message' | 'filename' | 'lineno'>): string {
  return `${e.message} at ${e.filename}:${e.lineno}`;
}

export function rejectionText(reason: unknown): string {
  return `unhandled: ${reason instanceof Error ? reason.message : String(reason)}`;
}

export type LogSender = (message: string) => Promise<unknown>;

const sendToHost: LogSender = (message) => appCommands.logUi('error', message);

/** Installs the two listeners; the answer removes them. */
export function installErrorLog(target: Window = window, send: LogSender = sendToHost): () => void {
  const report = (text: string) => {
    try {
      send(cutLogText(text)).catch(() => {});
    } catch {
      // Logging must never raise a new error of its own.
    }
  };
  const onError = (e: ErrorEvent) => report(errorEventText(e));
  const onRejection = (e: PromiseRejectionEvent) => report(rejectionText(e.reason));
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
