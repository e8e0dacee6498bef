// Where a screen's component test renders: a fresh element per test, the
// reduced-motion query answered as the test says, and every sound the
// screen plays recorded by name instead of played.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { vi } from 'vitest';
import * as sound from '../../src/lib/sound';

export function openScreenRoot(reduceMotion: () => boolean): { root: HTMLElement; sounds: string[] } {
  const root = document.createElement('div');
  document.body.append(root);
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: reduceMotion() && q.includes('reduce'), media: q }));
  const sounds: string[] = [];
  vi.spyOn(sound, 'play').mockImplementation((name) => void sounds.push(name));
  return { root, sounds };
}

/** Unmounts what `root` holds, removes it, and undoes every stub and spy. */
export function closeScreenRoot(root: HTMLElement) {
  act(() => render(null, root));
  root.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
}
