// The platform services the page uses besides the application's commands:
// dialogs and the version. They travel the same channel under their own names.
import { invoke } from './invoke';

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
