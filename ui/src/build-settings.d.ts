// Constants the build puts in (vite.config.ts, from ui/build-settings.ts).
declare const __PM_SITE_URL__: string;
declare const __PM_SUPPORT_EMAIL__: string;
