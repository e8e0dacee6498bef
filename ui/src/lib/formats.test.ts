import { describe, expect, it } from 'vitest';
import { T } from './texts';
import {
  aboutDuration,
  baseName,
  extensionLabel,
  formatDateRange,
  formatMoney,
  formatMonthYear,
  formatOffset,
  formatPhotoDate,
  formatSize,
  formatSizeFine,
  timeLeftText,
} from './formats';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [999_499, '999 KB'],
    [1_499_999, '1 MB'],
    [999_999_999, '1000 MB'],
    [1e9, '1.0 GB'],
    [2.5e12, '2.50 TB'],
  ])('%d bytes', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('formatSizeFine', () => {
  it.each([
    [999, '999 B'],
    [1500, '2 KB'],
    [9_500_000, '9.5 MB'],
    [12_400_000, '12 MB'],
    [1.234e9, '1.23 GB'],
    [12e9, '12.0 GB'],
    [3e12, '3000.0 GB'],
  ])('%d bytes', (bytes, text) => expect(formatSizeFine(bytes)).toBe(text));
});

describe('formatMoney', () => {
  it.each([
    [9900, '$99'],
    [123_456, '$1,234.56'],
    [-5, '$0'],
    [105, '$1.05'],
    [99.6, '$1'],
  ])('%d cents', (cents, text) => expect(formatMoney(cents)).toBe(text));
});

describe('timeLeftText', () => {
  it.each([
    [null, 'working out the time left'],
    [59, 'less than a minute left'],
    [89, 'about 1 minute left'],
    [90, 'about 2 minutes left'],
    [3570, 'about 1 h 0 min left'],
    [7500, 'about 2 h 5 min left'],
  ])('%s s', (secs, text) => expect(timeLeftText(secs)).toBe(text));
});

describe('aboutDuration', () => {
  it.each([
    [-5, 'less than a minute'],
    [30, 'less than a minute'],
    [60, 'about a minute'],
    [90, 'about 2 minutes'],
    [2970, 'about 50 minutes'],
    [3000, 'about an hour'],
    [5400, 'about 1.5 hours'],
    [7200, 'about 2 hours'],
  ])('%d s', (secs, text) => {
    const d = aboutDuration(secs);
    expect(T(d.text, d.values)).toBe(text);
  });
});

describe('names and dates', () => {
  it.each([
    ['C:\\Photos\\2019\\', '2019'],
    ['/home/me/Pictures/', 'Pictures'],
    ['takeout-001.zip', 'takeout-001.zip'],
    ['/', '/'],
  ])('baseName(%s)', (path, name) => expect(baseName(path)).toBe(name));

  it.each([
    ['IMG_0001.heic', 'HEIC'],
    ['/a/b.c/clip.Mp4', 'MP4'],
    ['notes.markdn', ''],
    ['README', ''],
    ['archive.tar.gz', 'GZ'],
  ])('extensionLabel(%s)', (name, label) => expect(extensionLabel(name)).toBe(label));

  it.each([
    ['2019:07:04 18:30:00', '4 Jul 2019, 18:30'],
    ['2019-07-04T18:30', '4 Jul 2019, 18:30'],
    ['2019-12-25', '25 Dec 2019'],
    ['', 'No date'],
    [null, 'No date'],
    ['sometime in 2019', 'sometime in 2019'],
  ])('formatPhotoDate(%s)', (text, shown) => expect(formatPhotoDate(text)).toBe(shown));

  it.each([
    ['2019-12-30', '2020-01-02', '30 Dec \u2013 2 Jan 2020'],
    ['2020-01-03', '2020-01-05', '3\u20135 Jan 2020'],
    ['2020-01-03', '2020-01-03T20:00', '3 Jan 2020'],
    ['2020-01-03', null, '3 Jan 2020'],
    ['2020-02-27', '2020-03-01', '27 Feb \u2013 1 Mar 2020'],
    ['unknown', null, 'unknown'],
  ])('formatDateRange(%s, %s)', (a, b, shown) => expect(formatDateRange(a, b)).toBe(shown));

  it.each([
    [2019, 3, 'Mar 2019'],
    [2019, null, '2019'],
    [2019, 13, '13 2019'],
  ])('formatMonthYear(%d, %s)', (y, m, shown) => expect(formatMonthYear(y, m)).toBe(shown));

  it.each([
    [3600, '1 h'],
    [-5400, '1 h 30 min'],
    [600, '10 min'],
    [29, '0 min'],
    [3660, '1 h 1 min'],
  ])('formatOffset(%d)', (secs, shown) => expect(formatOffset(secs)).toBe(shown));
});
