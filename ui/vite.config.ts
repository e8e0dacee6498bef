import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The window serves dist/ under a strict Content-Security-Policy: nothing may
// be inlined (no data: fonts, no inline scripts), so assets always stay files.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
  },
});
