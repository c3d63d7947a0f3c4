// Relative links of a local document to other local files: resolved against
// the document's folder and opened in the context page, never as file:
// addresses.

export const localLinkExtensions = new Set(
  'md mdc txt json yaml yml toml ini sh py ts tsx js jsx go rs rb java c h cpp hpp css scss html svelte'.split(' '),
);

/**
 * The absolute path a relative link names, resolved against `dir` ("."
 * dropped, ".." removing one element but never the first), or null when the
 * link is not a relative link to a local file of a known kind.
 */
export function resolveLocalLink(dir: string, href: string): string | null {
  if (!href || href.startsWith('#') || href.startsWith('/') || /^[a-z][a-z0-9+.-]*:/i.test(href)) return null;
  const bare = href.split(/[?#]/)[0] ?? '';
  let decoded = bare;
  try {
    decoded = decodeURIComponent(bare);
  } catch {
    decoded = bare; // malformed escapes: the text as written
  }
  const name = decoded.slice(decoded.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot < 0 || !localLinkExtensions.has(name.slice(dot + 1).toLowerCase())) return null;
  const parts = dir.split('/').filter((p) => p !== '');
  for (const seg of decoded.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length > 1) parts.pop();
      continue;
    }
    parts.push(seg);
  }
  return `/${parts.join('/')}`;
}

/** A front-matter block at the very start of a document, and the rest. */
export function splitFrontmatter(text: string): { frontmatter: string | null; body: string } {
  const m = /^---\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  if (!m) return { frontmatter: null, body: text };
  return { frontmatter: m[1] ?? '', body: text.slice(m[0].length) };
}
