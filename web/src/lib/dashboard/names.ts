// How the dashboards' tables break a name of no spaces (a model, project,
// file or tool): only where it has no room on one line, then after its
// hyphens, underscores and slashes, and never inside its last part, so that
// "claude-opus-4-6" never ends a line with "claude-opus-4-" and leaves "6"
// on the next.

/**
 * The parts of a name, each ending after a hyphen, underscore or slash,
 * the last one apart; null for a text with spaces, which wraps between its
 * words.
 */
export function nameParts(text: string): { head: string[]; last: string } | null {
  if (/\s/.test(text)) return null;
  const parts = text.split(/(?<=[-_/\\])/).filter((p) => p !== '');
  if (parts.length === 0) return { head: [], last: '' };
  return { head: parts.slice(0, -1), last: parts[parts.length - 1]! };
}
