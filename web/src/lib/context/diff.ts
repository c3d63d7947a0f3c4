// The line diff shown for a proposed rewrite and stored with its task: the
// lines both texts share at the start and at the end are kept as they are,
// the part between them is compared by longest common subsequence (a removal
// before an addition where both are as good), and when that part is too large
// for the table its lines are paired one by one instead. No hunk headers: the
// whole document is listed.

/** Above this many table cells ((old lines + 1) × (new lines + 1)) the lines are paired instead. */
export const maxDiffCells = 4_000_000;

/** The lines of a text; a final line feed ends the last line rather than starting an empty one. */
export function splitLines(text: string): string[] {
  if (text === '') return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

function lcsLines(a: string[], b: string[], out: string[]): void {
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  // suffix[i * w + j]: the length of the longest common subsequence of a[i:] and b[j:].
  const suffix = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      suffix[i * w + j] =
        a[i] === b[j] ? suffix[(i + 1) * w + j + 1]! + 1 : Math.max(suffix[(i + 1) * w + j]!, suffix[i * w + j + 1]!);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      out.push(` ${a[i]!}`);
      i++;
      j++;
    } else if (suffix[(i + 1) * w + j]! >= suffix[i * w + j + 1]!) {
      out.push(`-${a[i]!}`);
      i++;
    } else {
      out.push(`+${b[j]!}`);
      j++;
    }
  }
  for (; i < n; i++) out.push(`-${a[i]!}`);
  for (; j < m; j++) out.push(`+${b[j]!}`);
}

function pairLines(a: string[], b: string[], out: string[]): void {
  for (let k = 0; k < Math.max(a.length, b.length); k++) {
    const x = a[k];
    const y = b[k];
    if (x !== undefined && y !== undefined && x === y) {
      out.push(` ${x}`);
      continue;
    }
    if (x !== undefined) out.push(`-${x}`);
    if (y !== undefined) out.push(`+${y}`);
  }
}

/** The diff of `original` to `proposed` as text (each line ended by a line feed); "" when they are equal. */
export function unifiedDiff(original: string, proposed: string): string {
  if (original === proposed) return '';
  const a = splitLines(original);
  const b = splitLines(proposed);
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) prefix++;
  let suffix = 0;
  while (suffix < a.length - prefix && suffix < b.length - prefix && a[a.length - 1 - suffix] === b[b.length - 1 - suffix]) suffix++;
  const out = ['--- original', '+++ proposed'];
  for (const line of a.slice(0, prefix)) out.push(` ${line}`);
  const midA = a.slice(prefix, a.length - suffix);
  const midB = b.slice(prefix, b.length - suffix);
  if ((midA.length + 1) * (midB.length + 1) > maxDiffCells) pairLines(midA, midB, out);
  else lcsLines(midA, midB, out);
  for (const line of a.slice(a.length - suffix)) out.push(` ${line}`);
  return `${out.join('\n')}\n`;
}

/** Lines added and removed in a diff made by unifiedDiff. */
export function diffCounts(diff: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of splitLines(diff).slice(2)) {
    if (line.startsWith('+')) added++;
    else if (line.startsWith('-')) removed++;
  }
  return { added, removed };
}
