import { afterEach, describe, expect, it } from 'vitest';
import { chooseLanguage, D, E, setLanguage, T } from './texts';
import { classChips, classHeading, classNote, classWord } from './classes';

describe('T and D', () => {
  it.each([
    ['Version {v}', undefined, 'Version {v}'],
    ['Version {v}', { v: '0.9.1' }, 'Version 0.9.1'],
    ['{a} of {b}', { a: 1 }, '1 of {b}'],
    ['{n} files', { n: 0 }, '0 files'],
  ])('T(%s)', (text, values, shown) => expect(T(text, values)).toBe(shown));

  it.each([
    [1, '1 photo'],
    [0, '0 photos'],
    [2, '2 photos'],
  ])('D(%d)', (n, shown) => expect(D(n, '{n} photo', '{n} photos')).toBe(shown));

  it('lets a given n win over the count', () => expect(D(3, '{n} x', '{n} xs', { n: '3,000' })).toBe('3,000 xs'));

  it.each([
    [null, ''],
    ['', ''],
    ['A scan is already running.', 'A scan is already running.'],
  ])('E(%s)', (s, shown) => expect(E(s)).toBe(shown));
});

describe('chooseLanguage', () => {
  it.each([
    ['en', [], 'en'],
    ['xx', ['de-DE', 'fr'], 'en'],
    [null, ['zh-TW'], 'en'],
    [null, [], 'en'],
  ])('stored %s, system %j', (stored, preferred, lang) => expect(chooseLanguage(stored, preferred)).toBe(lang));
});

describe('class words', () => {
  it.each([
    ['duplicate', 'Same file', 'Exact copies', null],
    ['same_photo', 'Same photo', 'Same photo', null],
    ['resaved', 'Re-saved copies', 'Re-saved copy', 'Same picture, saved again with a tiny difference'],
    ['smaller_copy', 'Smaller copies', 'Smaller copy', 'Same picture at a lower resolution'],
    ['burst', 'Bursts', 'Burst shots', 'Shots taken seconds apart'],
    ['lookalike', 'Look-alikes', 'Look-alikes', 'Similar, but maybe really different shots'],
    ['screenshot', 'Screenshots', 'The same photo', 'Screen captures'],
  ])('%s', (cls, heading, word, note) => {
    expect(classHeading(cls)).toBe(heading);
    expect(classWord(cls)).toBe(word);
    expect(classNote(cls)).toBe(note);
  });

  it('builds chips in order, summing pairs and leaving out zeros', () => {
    const classes = [
      { class: 'screenshot', files: 4 },
      { class: 'same_photo', files: 2 },
      { class: 'duplicate', files: 5 },
      { class: 'smaller_copy', files: 1 },
      { class: 'burst', files: 0 },
    ];
    expect(classChips({ classes })).toEqual([
      { key: 'copies', files: 7 },
      { key: 'resaved', files: 1 },
      { key: 'screenshots', files: 4 },
    ]);
    expect(classChips(null)).toEqual([]);
  });
});

describe('E in a translated build', () => {
  afterEach(() => setLanguage('en'));
  const dict = {
    'A scan is already running.': 'Ein Scan läuft bereits.',
    'Cannot open {path}: {why}': '{path} lässt sich nicht öffnen: {why}',
    'Permission denied': 'Zugriff verweigert',
    '{n} files': '{n} Dateien',
    'Copying': 'Kopieren',
    'Verifying': 'Prüfen',
    'Step {s} done': 'Schritt {s} fertig',
  };
  it.each([
    ['a whole sentence', 'A scan is already running.', 'Ein Scan läuft bereits.'],
    ['a template with its parts translated', 'Cannot open /media/x: Permission denied', '/media/x lässt sich nicht öffnen: Zugriff verweigert'],
    ['a key with too few letters is no template', '12 files', '12 files'],
    ['parts split at the dot separator', 'Copying · Verifying', 'Kopieren · Prüfen'],
    ['parts split at a comma', 'Copying, Verifying', 'Kopieren, Prüfen'],
    ['nothing known stays as it is', 'Something new, entirely', 'Something new, entirely'],
    ['a captured part is translated once nested', 'Step Copying done', 'Schritt Kopieren fertig'],
    ['nesting stops at depth two', 'Step Step Step Copying done done done', 'Schritt Schritt Schritt Copying fertig fertig fertig'],
  ])('%s', (_name, sentence, shown) => {
    setLanguage('de', dict);
    expect(E(sentence)).toBe(shown);
  });

  it('English shows every sentence unchanged', () => {
    setLanguage('en', dict);
    expect(E('A scan is already running.')).toBe('A scan is already running.');
  });
});
