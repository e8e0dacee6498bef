import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { buildSettings } from './build-settings';

const settings = buildSettings(process.env);

// The window serves dist/ under a strict Content-Security-Policy: nothing may
// be inlined (no data: fonts, no inline scripts), so assets always stay files.
export default defineConfig({
  plugins: [preact()],
  // Text constants in the bundle; JSON keeps any value a plain string literal.
  define: {
    __PM_SITE_URL__: JSON.stringify(settings.siteUrl),
    __PM_SUPPORT_EMAIL__: JSON.stringify(settings.supportEmail),
  },
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
    // A component test takes about a second alone and several times that on a
    // loaded two-core machine; the default 5 s would fail it for the load alone.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
