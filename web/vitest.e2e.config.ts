import { defineConfig } from 'vitest/config';

// The browser tests: headless Chromium against a real server (see e2e/run).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 30_000,
    // What a poll waits for often takes a request to the server, which a
    // loaded machine answers in seconds rather than the default second.
    expect: { poll: { timeout: 10_000 } },
    // One browser and one server for the file; its tests run in order.
    fileParallelism: false,
  },
});
