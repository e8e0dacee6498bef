// The platform services the page uses besides the application's commands:
// dialogs, the version and the updater. They travel the same channel under their own names.
import { invoke, listenEvent } from './invoke';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The picked paths; an empty list when the person cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', { options: { ...options } });
  if (answer === null || answer === undefined) return [];
  return Array.isArray(answer) ? answer : [answer];
}

/** The chosen path, or null when the person cancelled. */
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const answer = await invoke<string | null>('plugin:dialog|save', { options: { ...options } });
  return answer ?? null;
}

export const appVersion = () => invoke<string>('plugin:app|version');

/** A newer release the updater found; `rid` names it to the host until closed. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

/** The download's steps as the host reports them. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data: Record<string, never> };

/** The newer release, or null when the running version is the latest. */
export async function checkUpdate(): Promise<UpdateHandle | null> {
  const answer = await invoke<UpdateHandle | null>('plugin:updater|check');
  return answer ?? null;
}

/**
 * Downloads, checks and installs the release; `onEvent` sees its steps.
 * Resolves once the new executable is in place; a restart runs it.
 */
export async function downloadAndInstall(handle: UpdateHandle, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const stop = listenEvent<{ rid?: unknown; event?: unknown; data?: unknown }>('update-download', (payload) => {
    if (!payload || payload.rid !== handle.rid) return;
    onEvent({ event: payload.event, data: payload.data ?? {} } as DownloadEvent);
  });
  try {
    await invoke<null>('plugin:updater|download_and_install', { rid: handle.rid });
  } finally {
    stop();
  }
}

/** Frees the host's hold on a release that will not be installed. */
export const closeUpdate = (handle: UpdateHandle) => invoke<null>('plugin:resources|close', { rid: handle.rid });

/** Ends the application in order and starts the installed one. */
export const restartApp = () => invoke<null>('plugin:process|restart');
