import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CountUp, easeOut } from '../components/CountUp';
import { formatCount, formatSize } from '../lib/formats';
import { AlbumScene } from './AlbumScene';
import { FallingPrints, FlyingPhotos } from './Flights';
import { Mascot } from './Mascot';
import { Sparks } from './Sparks';

let root: HTMLElement;
function reducedMotion(on: boolean) {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: on && q.includes('reduce'), media: q }));
}
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  reducedMotion(false);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

describe('mascot', () => {
  it.each([40, 140])('size %d shows the same drawing cut to the same view box', (size) => {
    render(<Mascot size={size} mood="busy" />, root);
    const svg = root.querySelector('svg')!;
    expect(svg.getAttribute('viewBox')).toBe('70 80 372 352');
    expect(svg.getAttribute('width')).toBe(String(size));
    expect(root.firstElementChild!.className).toBe('marmix marmix-busy can-boop');
    expect(root.firstElementChild!.getAttribute('aria-hidden')).toBe('true');
  });

  it('two mascots keep their gradients apart', () => {
    render(
      <>
        <Mascot />
        <Mascot canBoop={false} />
      </>,
      root,
    );
    const ids = [...root.querySelectorAll('linearGradient, radialGradient')].map((g) => g.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(root.querySelectorAll('.can-boop')).toHaveLength(1);
  });
});

describe('album scene forms', () => {
  it.each([
    ['scan', { '.scene-paws': 1, '.scene-page': 1, '.held': 0, '.scene-landing': 0, '.scene-glass': 0 }],
    ['compare', { '.scene-paws': 0, '.scene-page': 0, '.held': 2, '.scene-landing': 0, '.scene-glass': 1 }],
    ['sort', { '.scene-paws': 1, '.scene-page': 0, '.held': 0, '.scene-landing': 1, '.scene-glass': 0 }],
  ] as const)('%s', (form, counts) => {
    render(<AlbumScene form={form} />, root);
    expect(root.querySelector('.album-scene')!.classList.contains(`is-${form}`)).toBe(true);
    for (const [sel, n] of Object.entries(counts)) expect(root.querySelectorAll(sel).length, sel).toBe(n);
    expect(root.querySelector('svg')!.getAttribute('viewBox')).toBe('0 0 640 512');
  });
});

describe('decorations that draw nothing', () => {
  it.each([
    ['no sparks', () => <Sparks n={0} />, false],
    ['negative sparks', () => <Sparks n={-2} />, false],
    ['no flying photos', () => <FlyingPhotos urls={[]} />, false],
    ['flying photos with reduced motion', () => <FlyingPhotos urls={['/thumb/1']} />, true],
    ['falling prints with reduced motion', () => <FallingPrints prints={[{ key: 1, drift: 20, angle: 10 }]} />, true],
  ])('%s', (_name, view, reduced) => {
    reducedMotion(reduced);
    render(view(), root);
    expect(root.innerHTML).toBe('');
  });

  it('places a burst at its point', () => {
    render(<Sparks n={3} x={8} y={20} />, root);
    const burst = root.querySelector('.sparks') as HTMLElement;
    expect([burst.style.left, burst.style.top]).toEqual(['8%', '20%']);
    expect(burst.querySelectorAll('.spark')).toHaveLength(3);
  });
});

describe('counting numbers', () => {
  it.each([
    [0, 0],
    [0.5, 0.875],
    [1, 1],
  ])('ease-out at %d is %d', (p, v) => expect(easeOut(p)).toBeCloseTo(v, 9));

  it('shows the value at once with reduced motion', () => {
    reducedMotion(true);
    act(() => render(<CountUp value={12345} />, root));
    expect(root.textContent).toBe('12,345');
  });

  it('starts from 0 and reaches the target', async () => {
    let now = 0;
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    act(() => render(<CountUp value={1000} duration={900} />, root));
    expect(root.textContent).toBe('0');
    now = 450;
    act(() => frames.shift()!(now));
    expect(root.textContent).toBe('875');
    now = 900;
    act(() => frames.shift()!(now));
    expect(root.textContent).toBe('1,000');
  });

  // A display frame's time stamp may lie before the moment the count started.
  it.each([
    ['a count', 3070, formatCount, ['0', '0', '2,686', '3,070']],
    ['a size', 900, formatSize, ['0 B', '0 B', '788 B', '900 B']],
  ] as const)('%s never goes below 0 nor shows fractions', (_, value, format, texts) => {
    let now = 1000;
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    act(() => render(<CountUp value={value} duration={900} format={format} />, root));
    const shown = [root.textContent];
    for (const t of [990, 1450, 1900]) {
      act(() => frames.shift()!(t));
      shown.push(root.textContent);
    }
    expect(shown).toEqual(texts);
  });
});
