import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [svelte()],
  define: { __TARNWICK_COMMIT__: JSON.stringify('test') },
  // Runes in *.svelte.ts modules must compile for the browser, as in the app.
  resolve: { conditions: ['browser'] },
  test: {
    environment: 'happy-dom',
    // Stylesheets the code under test links (web fonts) are never fetched.
    environmentOptions: { happyDOM: { settings: { handleDisabledFileLoadingAsSuccess: true } } },
    include: ['src/**/*.spec.ts'],
    restoreMocks: true,
  },
});
