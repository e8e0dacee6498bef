import { describe, expect, it } from 'vitest';
import { buildSettings } from '../../build-settings';
import { SITE_URL, SUPPORT_EMAIL } from '../../src/bridge/commands';

describe('the build settings of the site and the support address', () => {
  it.each([
    { name: 'unset', env: {}, want: { siteUrl: 'https://photomarmix.veldane.net/', supportEmail: 'support@photomarmix.veldane.net' } },
    {
      name: 'empty, as CMake passes an unset cache value',
      env: { PM_SITE_URL: '', PM_SUPPORT_EMAIL: '' },
      want: { siteUrl: 'https://photomarmix.veldane.net/', supportEmail: 'support@photomarmix.veldane.net' },
    },
    {
      name: 'both set',
      env: { PM_SITE_URL: 'https://example.org/photos', PM_SUPPORT_EMAIL: 'help@example.org' },
      want: { siteUrl: 'https://example.org/photos', supportEmail: 'help@example.org' },
    },
    { name: 'only the address set', env: { PM_SUPPORT_EMAIL: 'help@example.org' }, want: { siteUrl: 'https://photomarmix.veldane.net/', supportEmail: 'help@example.org' } },
  ])('taken: $name', ({ env, want }) => {
    expect(buildSettings(env)).toEqual(want);
  });

  it.each([
    { name: 'a plain http site', env: { PM_SITE_URL: 'http://example.org/' }, says: 'PM_SITE_URL must be an https address' },
    { name: 'a site without a host', env: { PM_SITE_URL: 'https:///x' }, says: 'PM_SITE_URL must be an https address' },
    { name: 'a site with a blank', env: { PM_SITE_URL: 'https://example.org/a b' }, says: 'PM_SITE_URL must be an https address' },
    { name: 'an address without a domain', env: { PM_SUPPORT_EMAIL: 'help' }, says: 'PM_SUPPORT_EMAIL must be one e-mail address' },
    { name: 'two addresses', env: { PM_SUPPORT_EMAIL: 'a@example.org, b@example.org' }, says: 'PM_SUPPORT_EMAIL must be one e-mail address' },
    { name: 'a name with the address', env: { PM_SUPPORT_EMAIL: 'Help <help@example.org>' }, says: 'PM_SUPPORT_EMAIL must be one e-mail address' },
  ])('refused: $name', ({ env, says }) => {
    expect(() => buildSettings(env)).toThrow(says);
  });

  it('the page carries what the build was given', () => {
    expect([SITE_URL, SUPPORT_EMAIL]).toEqual([buildSettings(process.env).siteUrl, buildSettings(process.env).supportEmail]);
  });
});
