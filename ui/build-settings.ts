// Settings of the interface's build: the product's web site, which About
// shows and opens, and the support address it shows and copies. CMake hands
// them in as PM_SITE_URL and PM_SUPPORT_EMAIL; unset or empty keeps these
// defaults. A value the page could not use stops the build.
export interface BuildSettings {
  siteUrl: string;
  supportEmail: string;
}

const DEFAULTS: BuildSettings = {
  siteUrl: 'https://photomarmix.veldane.net/',
  supportEmail: 'support@photomarmix.veldane.net',
};

export function buildSettings(env: Record<string, string | undefined>): BuildSettings {
  const siteUrl = env.PM_SITE_URL || DEFAULTS.siteUrl;
  const supportEmail = env.PM_SUPPORT_EMAIL || DEFAULTS.supportEmail;
  // The host opens only https addresses.
  if (!/^https:\/\/[^\s/?#]+(?:[/?#]\S*)?$/.test(siteUrl)) throw new Error(`PM_SITE_URL must be an https address: ${siteUrl}`);
  if (!/^[^\s@<>"(),;:]+@[^\s@<>"(),;:]+\.[^\s@<>"(),;:]+$/.test(supportEmail))
    throw new Error(`PM_SUPPORT_EMAIL must be one e-mail address: ${supportEmail}`);
  return { siteUrl, supportEmail };
}
