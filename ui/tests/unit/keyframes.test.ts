// Every animation the style sheet names has its keyframes: a missing one
// silently shows nothing moving.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

it('every named animation is defined', () => {
  // The shared sheets of styles/ and each screen's style.css beside it.
  const dir = join(process.cwd(), 'src');
  const text = readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('\n')
    .replace(/\/\*[\s\S]*?\*\//g, '');
  const defined = new Set([...text.matchAll(/@keyframes\s+([\w-]+)/g)].map((m) => m[1]));
  const used = new Set<string>();
  for (const m of text.matchAll(/animation(?:-name)?\s*:([^;]+);/g)) {
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+/).find((w) => /^[a-z][\w-]*$/.test(w) && !KEYWORDS.has(w) && !/^cubic-bezier/.test(w));
      if (name) used.add(name);
    }
  }
  expect([...used].filter((n) => !defined.has(n))).toEqual([]);
  expect(used.size).toBeGreaterThan(30);
});

const KEYWORDS = new Set([
  'none', 'infinite', 'both', 'forwards', 'backwards', 'alternate', 'reverse', 'linear', 'ease',
  'ease-in', 'ease-out', 'ease-in-out', 'normal', 'running', 'paused', 'var',
]);
