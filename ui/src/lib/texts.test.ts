import { describe, expect, it } from 'vitest';
import { chooseLanguage, D, E, T } from './texts';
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
