// Whether the page and the server were built from different commits. A short
// and a long form of one commit agree; unknown commits never count as a
// difference, so development builds do not nag.

/** The commit this bundle was built from. */
export const bundleCommit: string = __TARNWICK_COMMIT__;

export function commitsDiffer(frontend: string | null | undefined, backend: string | null | undefined): boolean {
  const a = frontend?.trim() ?? '';
  const b = backend?.trim() ?? '';
  if (!a || !b || a === 'unknown' || b === 'unknown' || a === b) return false;
  if (a.length === b.length) return true;
  const n = Math.min(a.length, b.length);
  return a.slice(0, n) !== b.slice(0, n);
}
