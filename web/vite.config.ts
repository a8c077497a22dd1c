import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';

/**
 * The page's own content policy, written into the built index.html. The shell sends its policy
 * with the page as well; a page may only narrow it, and this one adds the directives that do not
 * fall back to default-src (base-uri, form-action) and closes plug-in content.
 */
export const PAGE_POLICY = [
  "default-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  // A link clicked in a message body starts a navigation of its frame: it must reach the shell, which
  // loads nothing outside the program and hands the link to the desktop's browser or mail program.
  "frame-src 'self' http: https: mailto:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

function pagePolicy(): Plugin {
  return {
    name: 'quillpost-page-policy',
    apply: 'build',
    transformIndexHtml: () => [
      { tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: PAGE_POLICY }, injectTo: 'head-prepend' },
    ],
  };
}

// Built into web/dist/ (index.html + hashed assets) that the shell embeds into the executable.
// Relative asset paths: the shell serves the page under its own URL scheme.
export default defineConfig({
  base: './',
  plugins: [react(), pagePolicy()],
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
