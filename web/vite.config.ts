import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Built into web/dist/ (index.html + hashed assets) that the shell embeds into the executable.
// Relative asset paths: the shell serves the page under its own URL scheme.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
  },
  // The tests under ../tests/ are read from outside the page's own directory, and take the packages they
  // import from its node_modules.
  server: { fs: { allow: ['..'] } },
  resolve: { dedupe: ['react', 'react-dom', '@testing-library/react'] },
  test: {
    // A file that needs no DOM says `// @vitest-environment node` on its first line: it then starts no
    // jsdom window, about half of what an empty test file costs.
    environment: 'jsdom',
    globals: true,
    // Beside the page's own tests, those of the account kinds defined by the native tests (tests/*/web/).
    include: ['src/**/*.test.{ts,tsx}', '../tests/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // The suite runs beside the native test programs on a loaded machine: allow slow starts.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
