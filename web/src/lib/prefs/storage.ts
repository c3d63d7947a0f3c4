// Guarded access to the browser's local storage. Storage can be missing
// (embedded web views, privacy modes) or throw on every access (quota, a
// disabled store); callers get null or a silent no-op instead and fall back
// to their defaults.

function store(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null; // access itself can throw when storage is disabled
  }
}

export function readString(key: string): string | null {
  const s = store();
  if (!s) return null;
  try {
    return s.getItem(key);
  } catch {
    return null; // unreadable store: treated like a missing value
  }
}

/** Parsed JSON under `key`, or undefined when missing or malformed. */
export function readJson(key: string): unknown {
  const raw = readString(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined; // malformed value: the caller's default applies
  }
}

/** Stores `value`; reports whether the write took effect. */
export function writeString(key: string, value: string): boolean {
  const s = store();
  if (!s) return false;
  try {
    s.setItem(key, value);
    return true;
  } catch (err) {
    console.warn(`could not save ${key}`, err);
    return false;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  return writeString(key, JSON.stringify(value));
}

export function removeKey(key: string): void {
  const s = store();
  if (!s) return;
  try {
    s.removeItem(key);
  } catch (err) {
    console.warn(`could not remove ${key}`, err);
  }
}
