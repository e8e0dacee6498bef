import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Thumb } from './Thumb';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const frames = () => new Promise<void>((r) => setTimeout(r, 50));
const state = () => root.querySelector('.pthumb')!.className.split(' ')[1];

describe('a thumbnail shows once its picture has loaded', () => {
  // A cached picture may load before the page's effects run: a fresh
  // thumbnail must not fall back to "loading" after it, which would leave the
  // picture hidden for good.
  const cases = [
    { name: 'loaded before the effects ran', early: true },
    { name: 'loaded later', early: false },
  ];
  it.each(cases)('$name', async ({ early }) => {
    render(<Thumb fileId={7} />, root);
    const img = root.querySelector('img')!;
    if (!early) await frames();
    img.dispatchEvent(new Event('load'));
    await frames();
    expect(state()).toBe('ok');
  });

  it('a new picture shows as loading until it has loaded', async () => {
    render(<Thumb fileId={7} />, root);
    root.querySelector('img')!.dispatchEvent(new Event('load'));
    await frames();
    render(<Thumb fileId={8} />, root);
    await frames();
    expect(state()).toBe('load');
    expect(root.querySelector('img')!.getAttribute('src')).toBe('/thumb/8');
    root.querySelector('img')!.dispatchEvent(new Event('load'));
    await frames();
    expect(state()).toBe('ok');
  });
});
