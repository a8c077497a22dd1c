import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The modules loaded on demand, by the name their first module gives them, and the names they ship under.
const ON_DEMAND: Record<string, string> = {
  Editor: 'composer',
  MessageWindow: 'message-window',
  AccountsWindow: 'accounts-window',
  AgentAccess: 'agent-settings',
  AssistantPanel: 'ai-assistant',
  link_overlay: 'mail-native-links',
};

function moduleName(name: string): string {
  return ON_DEMAND[name] ?? name;
}

/**
 * The three modules every window shares: the view runtime with the language layer, the bindings to the
 * back end and the shell, and the English catalogue. Helpers that several on-demand modules use and the
 * entry does not go with the runtime, so that they make no module of their own.
 */
function sharedModule(id: string): string | undefined {
  const path = id.split('\\').join('/');
  if (path.includes('/node_modules/') || path.endsWith('/src/i18n.ts')) return 'jsx-runtime';
  if (path.endsWith('/src/locales/en.json')) return 'locale-en';
  if (/\/src\/(bindings|bridge|settings)\.ts$/.test(path)) return 'mail-api';
  if (/\/src\/(compose\/sanitize|ui\/visible_reloads|app\/assistant_state)\.ts$/.test(path)) return 'jsx-runtime';
  return undefined;
}

// Built into web/dist/ (index.html + hashed assets) that the shell embeds into the executable; `npm run
// build:flows` builds the test build's page, with the in-memory preview mailbox, into web/dist-flows/.
// The page names every asset by its absolute path: the shell serves the page and its assets under its own URL
// scheme and host.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    // Every image is a file of its own in the table, never inlined into a script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks: sharedModule,
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: (chunk) => `assets/${moduleName(chunk.name)}-[hash].js`,
        assetFileNames: (asset) => `assets/${moduleName((asset.name ?? 'asset').replace(/\.[^.]*$/, ''))}-[hash][extname]`,
      },
    },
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
