// Markdown of transcript text: rendered once per text (a cache of 6,000
// entries, cleared per session), relative links to project files pointed at
// the context viewer, and find matches marked.

import { renderMarkdown } from '../markdown/markdown';
import { LruCache } from './lru';

export const markdownCache = new LruCache<string, string>(6000);

export function renderCached(text: string): string {
  return markdownCache.getOrSet(text, () => renderMarkdown(text));
}

const contextExtensions = new Set(
  'md mdc txt json yaml yml toml ini sh py ts tsx js jsx go rs rb java c h cpp hpp css scss html svelte'.split(' '),
);

/**
 * The file a relative link names, resolved against the session's working
 * directory ("." dropped, ".." removing one element but never the first);
 * null for absolute addresses, anchors and other file types.
 */
export function resolveContextLink(href: string, cwd: string | null | undefined): string | null {
  if (!cwd || !href || /^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith('#') || href.startsWith('/') || href.startsWith('//')) {
    return null;
  }
  const path = href.split(/[?#]/)[0] ?? '';
  const ext = /\.([A-Za-z0-9]+)$/.exec(path)?.[1]?.toLowerCase();
  if (!ext || !contextExtensions.has(ext)) return null;
  const absolute = cwd.startsWith('/');
  const parts = cwd.split('/').filter((p) => p !== '' && p !== '.');
  for (const seg of path.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length > 1) parts.pop();
      continue;
    }
    let name = seg;
    try {
      name = decodeURIComponent(seg);
    } catch {
      name = seg; // a malformed escape is taken as written
    }
    parts.push(name);
  }
  return `${absolute ? '/' : ''}${parts.join('/')}`;
}

/** Wraps case-insensitive occurrences of `query` in the text nodes under `root` in <mark>. */
export function markMatches(root: HTMLElement, query: string): void {
  const q = query.trim().toLowerCase();
  if (!q) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const hits: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if ((n.nodeValue ?? '').toLowerCase().includes(q) && n.parentElement?.tagName !== 'MARK') hits.push(n as Text);
  }
  for (const node of hits) {
    const text = node.nodeValue ?? '';
    const lower = text.toLowerCase();
    const frag = document.createDocumentFragment();
    let pos = 0;
    for (let at = lower.indexOf(q); at >= 0; at = lower.indexOf(q, pos)) {
      if (at > pos) frag.append(text.slice(pos, at));
      const mark = document.createElement('mark');
      mark.textContent = text.slice(at, at + q.length);
      frag.append(mark);
      pos = at + q.length;
    }
    if (pos < text.length) frag.append(text.slice(pos));
    node.replaceWith(frag);
  }
}
