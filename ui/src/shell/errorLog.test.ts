import { afterEach, describe, expect, it } from 'vitest';
import { cutLogText, installErrorLog } from './errorLog';

let uninstall: (() => void) | null = null;
afterEach(() => uninstall?.());

function listen(send: (m: string) => Promise<unknown> = async () => null) {
  const sent: string[] = [];
  uninstall = installErrorLog(window, (m) => {
    sent.push(m);
    return send(m);
  });
  return sent;
}

function rejection(reason: unknown): Event {
  const e = new Event('unhandledrejection');
  Object.defineProperty(e, 'reason', { value: reason });
  return e;
}

describe('script errors reach the log', () => {
  it.each([
    ['an uncaught error', new ErrorEvent('error', { message: 'TypeError: x is undefined', filename: 'http://app/assets/index.js', lineno: 42 }), 'TypeError: x is undefined at http://app/assets/index.js:42'],
    ['a failed operation with an error', rejection(new Error('boom')), 'unhandled: boom'],
    ['a failed operation with a text', rejection('Command foo not found'), 'unhandled: Command foo not found'],
    ['a failed operation with nothing', rejection(undefined), 'unhandled: undefined'],
    ['a long message is cut', new ErrorEvent('error', { message: 'x'.repeat(5000), filename: 'f.js', lineno: 1 }), 'x'.repeat(2000)],
  ])('%s', (_name, event, text) => {
    const sent = listen();
    window.dispatchEvent(event);
    expect(sent).toEqual([text]);
  });

  it('a failing log call is swallowed, and removal stops the logging', async () => {
    const sent = listen(() => Promise.reject('database is locked'));
    window.dispatchEvent(rejection('first'));
    await new Promise((r) => setTimeout(r, 0));
    uninstall!();
    window.dispatchEvent(rejection('second'));
    expect(sent).toEqual(['unhandled: first']);
  });

  it.each([
    ['short text', 'abc', 'abc'],
    ['exactly 2000', 'a'.repeat(2000), 'a'.repeat(2000)],
    ['never splits a character in two', 'a'.repeat(1999) + '😀😀', 'a'.repeat(1999) + '😀'],
  ])('cut: %s', (_name, text, want) => {
    expect(cutLogText(text)).toBe(want);
  });
});
