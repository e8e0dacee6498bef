// The static pictures (page icon, logo, mascot) are rendered from the same
// drawing the page uses. Run with UPDATE_PICTURES=1 to write them again.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderToStaticMarkup } from 'preact-render-to-string';
import { describe, expect, it } from 'vitest';
import { LogoDrawing, MascotHead, MASCOT_VIEW_BOX } from '../../src/art/head';

const svg = (viewBox: string, body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}" width="512" height="${viewBox === MASCOT_VIEW_BOX ? 484 : 512}">${body}</svg>\n`;

const PICTURES: Record<string, string> = {
  'logo.svg': svg('0 0 512 512', renderToStaticMarkup(<LogoDrawing id="logo" />)),
  'favicon.svg': svg('0 0 512 512', renderToStaticMarkup(<LogoDrawing id="logo" />)),
  'mascot.svg': svg(MASCOT_VIEW_BOX, renderToStaticMarkup(<MascotHead id="mascot" />)),
};

describe('static pictures', () => {
  it.each(Object.keys(PICTURES))('%s matches the drawing', (name) => {
    const file = join(process.cwd(), 'public', name);
    if (process.env.UPDATE_PICTURES) writeFileSync(file, PICTURES[name]);
    expect(readFileSync(file, 'utf8')).toBe(PICTURES[name]);
  });

  it('the page icon is the logo', () => {
    const read = (n: string) => readFileSync(join(process.cwd(), 'public', n));
    expect(read('favicon.svg').equals(read('logo.svg'))).toBe(true);
  });
});
