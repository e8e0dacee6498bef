import { describe, expect, it } from 'vitest';
import { diagnosticsName, failedUpdate, saveErrorText, siteLabel, splitCredit, updateText, type UpdateState } from './about';

describe('update texts', () => {
  it.each<[string, UpdateState, string]>([
    ['idle', { kind: 'idle' }, ''],
    ['checking', { kind: 'checking' }, 'Checking for updates…'],
    ['current', { kind: 'current' }, 'You have the latest version.'],
    ['available', { kind: 'available', version: '1.4.0' }, 'Version 1.4.0 is ready.'],
    ['unknown size', { kind: 'installing', downloaded: 5_000_000, total: null }, 'Downloading…'],
    ['zero size', { kind: 'installing', downloaded: 10, total: 0 }, 'Downloading…'],
    ['nothing yet', { kind: 'installing', downloaded: 0, total: 2_000 }, 'Downloading… 0%'],
    ['a third', { kind: 'installing', downloaded: 1, total: 3 }, 'Downloading… 33%'],
    ['rounded up', { kind: 'installing', downloaded: 995, total: 1000 }, 'Downloading… 100%'],
    ['more than announced', { kind: 'installing', downloaded: 1500, total: 1000 }, 'Downloading… 100%'],
    ['failed', { kind: 'failed', error: 'tls handshake' }, "Couldn't check for updates. Check your connection and try again."],
  ])('%s', (_name, state, text) => {
    expect(updateText(state)).toBe(text);
  });

  it('keeps the first 200 characters of a failure', () => {
    const long = `${'x'.repeat(199)}é${'y'.repeat(50)}`;
    expect(failedUpdate(long)).toEqual({ kind: 'failed', error: `${'x'.repeat(199)}é` });
    expect(failedUpdate(new Error('signature refused'))).toEqual({ kind: 'failed', error: 'signature refused' });
  });
});

describe('credit lines', () => {
  const at = (n: number) => `${'T'.repeat(n)}: the text`;
  it.each([
    ['a title', 'GeoNames: places, CC BY 4.0', { title: 'GeoNames', text: 'places, CC BY 4.0' }],
    ['only the first colon splits', 'Natural Earth: land: public domain', { title: 'Natural Earth', text: 'land: public domain' }],
    ['a colon without a space', 'http://example.org', { title: null, text: 'http://example.org' }],
    ['a colon at the start', ': nothing before', { title: null, text: ': nothing before' }],
    ['a colon at position 1', at(1), { title: 'T', text: 'the text' }],
    ['a colon at position 39', at(39), { title: 'T'.repeat(39), text: 'the text' }],
    ['a colon at position 40', at(40), { title: null, text: at(40) }],
    ['a colon at position 45', at(45), { title: null, text: at(45) }],
  ])('%s', (_name, line, credit) => {
    expect(splitCredit(line)).toEqual(credit);
  });
});

describe('diagnostics export', () => {
  it.each([
    ['exists', "There's already a file with that name there. Pick another name."],
    ['inside_source', 'Save it somewhere outside your sources, so they stay exactly as they are.'],
    ['inside_library', 'Save it somewhere outside your new library.'],
    ['no_folder', "That folder can't be found. Pick another place."],
    ['not_absolute', 'Pick a place to save it.'],
    ['inside_source: /home/ana/Pictures', 'Save it somewhere outside your sources, so they stay exactly as they are.'],
    ['disk full (os error 28)', null],
    ['toString', null],
    ['', null],
  ])('the words for %j', (failure, words) => {
    expect(saveErrorText(failure)).toBe(words);
  });

  it.each([
    ['a winter day', new Date(2026, 0, 5, 23, 59), 'photo-marmix-diagnostics-2026-01-05.txt'],
    ['an autumn day', new Date(2025, 10, 30, 0, 1), 'photo-marmix-diagnostics-2025-11-30.txt'],
  ])('the proposed name on %s', (_name, day, name) => {
    expect(diagnosticsName(day)).toBe(name);
  });

  it.each([
    ['https://photomarmix.veldane.net/', 'photomarmix.veldane.net/'],
    ['http://example.org', 'example.org'],
    ['example.org', 'example.org'],
  ])('the site %s shows as %s', (url, label) => {
    expect(siteLabel(url)).toBe(label);
  });
});
