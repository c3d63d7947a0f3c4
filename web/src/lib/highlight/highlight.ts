// Syntax highlighting, loaded on first use. Grammars and colour themes are
// separate chunks fetched when a code block needs them; the regular
// expressions run on the JavaScript engine because the page may not
// instantiate WebAssembly.

import type { HighlighterCore } from 'shiki/core';

export type CodeScheme = 'light' | 'dark';
const themeFor: Record<CodeScheme, string> = { light: 'github-light', dark: 'github-dark' };

let highlighter: Promise<HighlighterCore> | null = null;

function load(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import('shiki/core'),
      import('shiki/engine/javascript'),
    ]);
    return createHighlighterCore({ themes: [], langs: [], engine: createJavaScriptRegexEngine({ forgiving: true }) });
  })();
  return highlighter;
}

type Loader = () => Promise<{ default: unknown }>;

async function ensureLanguage(h: HighlighterCore, lang: string): Promise<string | null> {
  if (h.getLoadedLanguages().includes(lang)) return lang;
  const { bundledLanguages, bundledLanguagesAlias } = await import('shiki/langs');
  const loader =
    (bundledLanguages as Record<string, Loader | undefined>)[lang] ??
    (bundledLanguagesAlias as Record<string, Loader | undefined>)[lang];
  if (!loader) return null;
  // A grammar module registers its aliases too, so `lang` works as the name.
  await h.loadLanguage((await loader()).default as Parameters<HighlighterCore['loadLanguage']>[0]);
  return lang;
}

async function ensureTheme(h: HighlighterCore, scheme: CodeScheme): Promise<string> {
  const name = themeFor[scheme];
  if (h.getLoadedThemes().includes(name)) return name;
  const { bundledThemes } = await import('shiki/themes');
  const loader = (bundledThemes as Record<string, Loader | undefined>)[name];
  if (!loader) throw new Error(`missing code theme ${name}`);
  await h.loadTheme((await loader()).default as Parameters<HighlighterCore['loadTheme']>[0]);
  return name;
}

/**
 * Highlighted HTML for `code` in `lang`, or null when the language is not
 * known (the caller keeps the plain block). The output escapes the code.
 */
export async function highlightCode(code: string, lang: string, scheme: CodeScheme): Promise<string | null> {
  const h = await load();
  const id = await ensureLanguage(h, lang.toLowerCase());
  if (!id) return null;
  const theme = await ensureTheme(h, scheme);
  return h.codeToHtml(code, { lang: id, theme });
}
