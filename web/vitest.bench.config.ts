import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The message-list scroll measurement (npm run bench:list); not part of the test run.
export default defineConfig({
  plugins: [react()],
  test: { environment: 'jsdom', globals: true, include: ['bench/**/*.bench.test.tsx'], setupFiles: ['src/test/setup.ts'] },
});
