import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig, type Plugin } from 'vite';

const require = createRequire(import.meta.url);

// The commit the bundle was built from; the shell compares it with the
// server's to notice a stale page after an upgrade.
function buildCommit(): string {
  const fromEnv = process.env.TARNWICK_COMMIT?.trim();
  if (fromEnv) return fromEnv;
  try {
    return execFileSync('git', ['rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim() || 'unknown';
  } catch {
    // Not a git checkout (a source tarball): the version check then stays quiet.
    return 'unknown';
  }
}

// Web fonts are served unhashed under /fonts/ so the stylesheet can name them
// by a stable path. Only the Latin subsets ship.
const fontFiles: Record<string, string> = {
  'inter-latin-wght-normal.woff2': '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2',
  'jetbrains-mono-latin-wght-normal.woff2':
    '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2',
  ...Object.fromEntries(
    ['400-normal', '400-italic', '500-normal', '600-normal', '700-normal', '700-italic'].map((w) => [
      `atkinson-hyperlegible-next-latin-${w}.woff2`,
      `@fontsource/atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-${w}.woff2`,
    ]),
  ),
  ...Object.fromEntries(
    ['400-normal', '700-normal'].map((w) => [
      `atkinson-hyperlegible-mono-latin-${w}.woff2`,
      `@fontsource/atkinson-hyperlegible-mono/files/atkinson-hyperlegible-mono-latin-${w}.woff2`,
    ]),
  ),
};

// Copies the font files into public/fonts/ (ignored by git) before anything
// resolves the stylesheet, so the dev server and the build both serve them
// as plain public files.
function webFonts(): Plugin {
  return {
    name: 'tarnwick-web-fonts',
    config() {
      const dir = fileURLToPath(new URL('./public/fonts/', import.meta.url));
      mkdirSync(dir, { recursive: true });
      for (const [name, spec] of Object.entries(fontFiles)) {
        const from = require.resolve(spec);
        const to = `${dir}${name}`;
        if (!existsSync(to) || statSync(to).size !== statSync(from).size) copyFileSync(from, to);
      }
    },
  };
}

export default defineConfig({
  // Root-absolute URLs: the server rewrites href="/ and src="/ when it runs
  // under a base path.
  base: '/',
  plugins: [svelte(), webFonts()],
  define: {
    __TARNWICK_COMMIT__: JSON.stringify(buildCommit()),
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // Everything must be a file: the content security policy allows no inline
    // script and no data: script URLs.
    assetsInlineLimit: 0,
    target: 'es2022',
    // Single grammars of the highlighter (C++, Emacs Lisp) and the diagram
    // library's graph-layout engine (loaded only for diagrams that ask for
    // it) are large by nature.
    chunkSizeWarningLimit: 1600,
    rolldownOptions: {
      output: {
        // The run time of the page framework and the preference store load
        // with the entry; keeping them in one chunk lets index.html preload it.
        codeSplitting: {
          groups: [{ name: 'shared', test: /\/node_modules\/svelte\/|\/src\/lib\/prefs\// }],
        },
      },
    },
  },
  server: {
    proxy: {
      '/api': { target: process.env.TARNWICK_URL ?? 'http://127.0.0.1:3815', changeOrigin: false },
    },
  },
});
