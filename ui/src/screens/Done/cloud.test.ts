import { describe, expect, it } from 'vitest';
import type { SourceKind } from '../../bridge/types';
import type { LeaveState } from '../LeaveCloud/rules';
import { chooseCloud, cloudHeading, leaveWithPlans, primaryPlanGroup, type CloudServiceKey } from './cloud';

const src = (id: number, kind: SourceKind) => ({ id, kind });

describe('the export the cloud section proves', () => {
  it.each([
    ['no sources', [], null, null],
    ['only folders and disks', [src(1, 'folder'), src(2, 'disk')], null, null],
    ['a Takeout zip', [src(1, 'folder'), src(2, 'takeout_zip')], null, { service: 'google_photos', sourceId: 2 }],
    ['a Takeout folder counts as Google Photos', [src(4, 'takeout_folder')], null, { service: 'google_photos', sourceId: 4 }],
    [
      'two of one service: the first in the list, not the lowest id',
      [src(9, 'takeout_zip'), src(3, 'takeout_folder')],
      null,
      { service: 'google_photos', sourceId: 9 },
    ],
    [
      'Google Photos before an earlier Amazon export',
      [src(1, 'amazon'), src(2, 'icloud'), src(3, 'takeout_zip')],
      null,
      { service: 'google_photos', sourceId: 3 },
    ],
    [
      'the stored service before Google Photos',
      [src(3, 'takeout_zip'), src(1, 'amazon'), src(5, 'amazon')],
      'amazon_photos',
      { service: 'amazon_photos', sourceId: 1 },
    ],
    ['a stored service with no export falls back', [src(2, 'icloud'), src(3, 'takeout_zip')], 'amazon_photos', { service: 'google_photos', sourceId: 3 }],
    ['without Google Photos, the first service', [src(2, 'icloud'), src(1, 'amazon')], null, { service: 'icloud', sourceId: 2 }],
    ['an unknown kind is no service', [{ id: 7, kind: 'dropbox' as SourceKind }], null, null],
  ])('%s', (_name, sources, stored, want) => {
    expect(chooseCloud(sources, stored)).toEqual(want);
  });
});

describe('the section by its service', () => {
  it.each<[CloudServiceKey, string, string]>([
    ['google_photos', 'Leaving Google Photos', 'google_one'],
    ['amazon_photos', 'Leaving Amazon Photos', 'amazon_photos'],
    ['icloud', 'Your iCloud export', 'google_one'],
  ])('%s', (service, heading, group) => {
    expect(cloudHeading(service)).toBe(heading);
    expect(primaryPlanGroup(service)).toBe(group);
  });
});

describe('a plan chosen in the section, as stored for the flow', () => {
  const plans = { google_one: 'google_one_2tb' };
  const stored: LeaveState = { service: 'amazon_photos', step: 2, plans: { amazon_photos: 'amazon_photos_1tb' } };
  it.each<[string, LeaveState | null, CloudServiceKey, LeaveState]>([
    ['a stored flow keeps its service and step', stored, 'google_photos', { service: 'amazon_photos', step: 2, plans }],
    ['none stored: Google Photos at the proof', null, 'google_photos', { service: 'google_photos', step: 4, plans }],
    ['none stored: Amazon Photos at the proof', null, 'amazon_photos', { service: 'amazon_photos', step: 4, plans }],
    ['none stored: an iCloud section stores Google Photos', null, 'icloud', { service: 'google_photos', step: 4, plans }],
  ])('%s', (_name, before, service, want) => {
    expect(leaveWithPlans(before, service, plans)).toEqual(want);
  });
});
