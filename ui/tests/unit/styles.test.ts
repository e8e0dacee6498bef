// The style sheet's fixed values: token colours in light and dark, and the
// durations and curves of the named motions.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const css = (name: string) =>
  readFileSync(join(process.cwd(), 'src', 'styles', name), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

/** Declarations of the first rule whose selector list is exactly `selector`, after `from`. */
function rule(text: string, selector: string, from = 0): Record<string, string> {
  const re = /([^{}]+)\{([^{}]*)\}/g;
  re.lastIndex = from;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const sel = m[1].trim().replace(/\s+/g, ' ');
    if (sel === selector) {
      const decls: Record<string, string> = {};
      for (const d of m[2].split(';')) {
        const i = d.indexOf(':');
        if (i > 0) decls[d.slice(0, i).trim()] = d.slice(i + 1).trim().replace(/\s+/g, ' ');
      }
      return decls;
    }
  }
  throw new Error(`no rule ${selector}`);
}

const tokens = css('tokens.css');
const light = rule(tokens, ':root');
const dark = rule(tokens, ':root', tokens.indexOf('prefers-color-scheme: dark'));

describe('design tokens', () => {
  it.each([
    ['bg', '#f7f3ee', '#1c1f25'],
    ['surface', '#fff', '#252932'],
    ['text', '#22252c', '#eceef2'],
    ['muted', '#5d6370', '#a3aab6'],
    ['mask', '#2b2f38', null],
    ['cream', '#f4e9da', '#3a3328'],
    ['accent', '#e8a13a', null],
    ['accent-ink', '#7a4b07', null],
    ['accent-text', '#9a4a06', 'var(--qv-accent)'],
    ['ok', '#15803d', null],
    ['ok-ink', '#11703a', '#5cc98a'],
    ['danger', '#c2410c', null],
    ['danger-ink', '#b23a0a', '#fb7c4b'],
    ['focus', '#b45309', 'var(--qv-accent)'],
    ['border', '#e6e0d8', '#343a45'],
    ['border-strong', '#8f877c', '#6b7280'],
    ['fill', 'color-mix(in srgb, var(--qv-text) 8%, transparent)', null],
    ['radius-card', '18px', null],
    ['radius-tile', '14px', null],
    ['radius-row', '12px', null],
    ['radius-tag', '6px', null],
    ['font', "-apple-system, BlinkMacSystemFont, 'Segoe UI Variable', 'Segoe UI', Inter, sans-serif", null],
  ])('--qv-%s', (name, lightValue, darkValue) => {
    expect(light[`--qv-${name}`]).toBe(lightValue);
    expect(dark[`--qv-${name}`]).toBe(darkValue ?? undefined);
  });
});

const motion = css('motion.css');
const components = css('components.css');
const art = css('art.css');
const base = css('base.css');

describe('motion durations and curves', () => {
  it.each([
    ['rise', motion, '.rise', 'animation', 'rise 0.55s var(--qv-soft)'],
    ['pop', motion, '.pop', 'animation', 'pop 0.8s var(--qv-spring)'],
    ['stage', base, '.stage', 'animation', 'stage-in 0.5s cubic-bezier(0.2, 0.9, 0.25, 1.05)'],
    ['fade-in', motion, '.fade-in', 'animation', 'fade-in 0.2s'],
    ['shake', motion, '.shake', 'animation', 'shake 0.35s'],
    ['name-pop', motion, '.name-pop', 'animation', 'name-pop 0.6s'],
    ['count-bump', motion, '.count-bump', 'animation', 'count-bump 0.35s cubic-bezier(0.3, 1.8, 0.5, 1)'],
    ['shimmer', components, '.pthumb.load::after', 'animation', 'shimmer 1.4s linear infinite'],
    ['indet', components, '.progress.indet > .bar', 'animation', 'indet 1.3s ease-in-out infinite'],
    ['glow', components, '.btn.glow', 'animation', 'glow 2.4s ease-in-out 1s infinite'],
    ['glow entrance', components, '.btn.glow', 'animation', 'rise 0.55s var(--qv-soft) 0.24s both'],
    ['toast', components, '.toast, .p5-toast', 'animation', 'toast 2.2s'],
    ['find-in', components, '.find-chip', 'animation', 'find-in 0.5s cubic-bezier(0.3, 1.7, 0.5, 1)'],
    ['dialog pop', components, '.modal', 'animation', 'pop 0.35s cubic-bezier(0.3, 1.4, 0.5, 1)'],
    ['burst', art, '.spark', 'animation', 'burst 1.1s cubic-bezier(0.15, 0.7, 0.3, 1)'],
    ['confetti', art, '.confetti-piece', 'animation', 'confetti 1.2s cubic-bezier(0.2, 0.8, 0.3, 1)'],
    ['flying photo', art, '.flying-photo', 'animation', 'fly-photo 1.5s cubic-bezier(0.25, 0.6, 0.35, 1)'],
    ['falling print', art, '.falling-print', 'animation', 'fall-print 1.7s cubic-bezier(0.25, 0.6, 0.35, 1)'],
    ['idle bob', art, '.marmix-idle', 'animation', 'marmix-bob 3.4s ease-in-out infinite'],
    ['busy sniff', art, '.marmix-busy', 'animation', 'marmix-sniff 0.5s ease-in-out infinite alternate'],
    ['wave', art, '.marmix-wave', 'animation', 'marmix-wave 2.8s ease-in-out infinite'],
    ['happy', art, '.marmix-happy', 'animation', 'marmix-pop 0.7s var(--qv-spring) both, marmix-bob 3.4s ease-in-out 0.9s infinite'],
    ['perk', art, '.marmix-perk', 'animation', 'marmix-perk 0.6s cubic-bezier(0.3, 1.8, 0.5, 1) both, marmix-bob 3.4s ease-in-out 0.8s infinite'],
    ['cheer', art, '.marmix-cheer', 'animation', 'marmix-cheer 0.9s var(--qv-spring) both, marmix-bob 3.4s ease-in-out 1s infinite'],
    ['blink', art, '.marmix .marmix-eyes', 'animation', 'marmix-blink 4.5s infinite'],
    ['busy blink', art, '.marmix-busy .marmix-eyes', 'animation-duration', '1.6s'],
    ['boop', art, '.marmix.booping > .marmix-art', 'animation', 'marmix-boop 520ms ease-out'],
    ['scene blink', art, '.album-scene .marmix-eyes', 'animation', 'scene-blink 3.6s infinite'],
    ['scene tail', art, '.scene-tail', 'animation', 'scene-wag 2.4s ease-in-out infinite'],
    ['scene read', art, '.is-scan .scene-lean', 'animation', 'scene-read 4.8s ease-in-out infinite'],
    ['scene look', art, '.is-compare .scene-lean', 'animation', 'scene-look 4s ease-in-out infinite'],
    ['scene nod', art, '.is-sort .scene-lean', 'animation', 'scene-nod 1.6s ease-in-out infinite'],
    ['landing print', art, '.scene-landing', 'animation', 'scene-land 1.6s cubic-bezier(0.3, 0.7, 0.4, 1) infinite'],
  ])('%s', (_name, text, selector, property, value) => {
    expect(rule(text, selector)[property]).toContain(value);
  });

  it.each([
    ['--qv-spring', 'cubic-bezier(0.3, 1.6, 0.5, 1)'],
    ['--qv-soft', 'cubic-bezier(0.2, 0.8, 0.2, 1)'],
  ])('curve %s', (name, value) => expect(light[name]).toBe(value));
});

describe('fixed colours', () => {
  it.each([
    [components, '.progress > .bar', 'background', 'linear-gradient(90deg, var(--qv-accent), #f4c46b)'],
    [components, '.switch.on', 'background', '#7c5cff'],
    [components, '.modal-backdrop', 'background', 'color-mix(in srgb, #0c0e14 60%, transparent)'],
    [components, '.modal', 'box-shadow', '0 30px 80px -30px rgb(0 0 0 / 0.7)'],
    [components, '.btn.primary', 'box-shadow', '0 6px 18px -8px color-mix(in srgb, var(--qv-mask) 70%, transparent)'],
    [art, '.marmix::before', 'background', 'radial-gradient(closest-side, color-mix(in srgb, #0c1728 25%, transparent) 55%, transparent)'],
    [art, '.marmix::before', 'transform', 'translateY(10px)'],
  ])('%#: %s %s', (text, selector, property, value) => expect(rule(text, selector)[property]).toBe(value));
});

describe('screen style sheets', () => {
  // A screen's style.css reaches the page only through the one sheet, and
  // must come before motion.css so the reduced-motion rules still win.
  const imports = [...css('index.css').matchAll(/@import\s+'([^']+)'/g)].map((m) => m[1]);
  const screens = readdirSync(join(process.cwd(), 'src', 'screens')).filter((name) =>
    existsSync(join(process.cwd(), 'src', 'screens', name, 'style.css')),
  );

  it('there are screens with their own sheet', () => expect(screens.length).toBeGreaterThan(0));
  it.each(screens)('%s/style.css comes before motion.css', (name) => {
    const at = imports.indexOf(`../screens/${name}/style.css`);
    expect(at).toBeGreaterThanOrEqual(0);
    expect(at).toBeLessThan(imports.indexOf('./motion.css'));
  });
});
