// Session export from the header and the e shortcut.

import { ApiError, apiUrl, authToken } from './api/client';
import { copyText } from './clipboard';

function fileNameFrom(disposition: string | null): string | null {
  if (!disposition) return null;
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition);
  if (star?.[1]) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      return null; // malformed escape: fall back to the plain name below
    }
  }
  const plain = /filename\s*=\s*"?([^";]+)"?/i.exec(disposition);
  return plain?.[1]?.trim() || null;
}

/**
 * Downloads the HTML export of a session. Without a stored token the browser
 * opens the export address itself; with one the file is fetched with the
 * bearer token (a plain link could not carry it) and saved from memory.
 */
export async function downloadHtmlExport(sessionId: string): Promise<void> {
  const url = apiUrl(`/sessions/${encodeURIComponent(sessionId)}/export`);
  const token = authToken();
  if (!token) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  const res = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new ApiError(res.status, text || `Export failed: ${res.status}`, null);
  }
  const blob = await res.blob();
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  // The server names the file; the fallback keeps the extension of what was fetched.
  a.download = fileNameFrom(res.headers.get('Content-Disposition')) ?? `session-${sessionId}.html`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

export function markdownLink(sessionId: string): string {
  return new URL(apiUrl(`/sessions/${encodeURIComponent(sessionId)}/md`), window.location.origin).toString();
}

export function copyMarkdownLink(sessionId: string): Promise<boolean> {
  return copyText(markdownLink(sessionId));
}
