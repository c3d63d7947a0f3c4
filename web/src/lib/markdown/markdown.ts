// Markdown to HTML for display. Session content is untrusted (it comes from
// agents and from whatever they read), so the rendered HTML always passes the
// sanitiser before it reaches the page.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: false, async: false });

// The transcript's own sanitiser: the diagram renderer configures and
// clears hooks of the shared default instance while it draws, which would
// otherwise take this one's link rule away.
let purify: ReturnType<typeof DOMPurify> | null = null;
function sanitizer(): ReturnType<typeof DOMPurify> {
  if (!purify) {
    purify = DOMPurify(window);
    // Links leave the application in a new window without handing it a reference back.
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }
  return purify;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function renderMarkdown(text: string): string {
  // Without a usable DOM the sanitiser returns its input unchanged; show the text as text instead.
  if (typeof window === 'undefined' || !sanitizer().isSupported) return `<pre>${escapeHtml(text)}</pre>`;
  let html: string;
  try {
    html = marked.parse(text) as string;
  } catch (err) {
    // The parser recurses once per level of nesting: a text nested deeper
    // than the stack allows (a line of thousands of ">") is shown as text
    // rather than breaking the page.
    if (!(err instanceof RangeError)) throw err;
    return `<pre>${escapeHtml(text)}</pre>`;
  }
  // The sanitiser parses the text in a document of its own (DOMParser),
  // which runs no script and loads nothing: no handler of the markup can
  // fire before it is taken out, whatever the order of removal.
  return sanitizer().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'],
    FORBID_ATTR: ['style'],
  });
}

/**
 * Search snippets are the stored text of a message with <mark> and </mark> put around the
 * matched words. Everything else is text, so it is escaped rather than parsed: a snippet of
 * a message that quotes HTML shows the HTML as written.
 */
export function sanitizeSnippet(snippet: string): string {
  return snippet
    .split(/(<\/?mark>)/)
    .map((part, i) => (i % 2 === 1 ? part : escapeHtml(part)))
    .join('');
}
