// The desktop wrapper's command bridge, used only when the wrapper provides
// it. No command opens paths or addresses: those stay with the server.

interface Bridge {
  postMessage: (message: unknown) => void;
}

function bridge(): Bridge | null {
  const w = window as unknown as { webkit?: { messageHandlers?: { tarnwick?: Bridge } } };
  const b = w.webkit?.messageHandlers?.tarnwick;
  return b && typeof b.postMessage === 'function' ? b : null;
}

/** Asks the wrapper to switch its window icon; false when there is no bridge or it refused. */
export function setAppIcon(variant: string): boolean {
  const b = bridge();
  if (!b) return false;
  try {
    b.postMessage({ command: 'set_app_icon', variant });
    return true;
  } catch (err) {
    console.warn('set_app_icon failed', err);
    return false;
  }
}

/** Opens an outside address: the desktop web view navigates (its wrapper hands it to the browser), a browser opens a tab. */
export function openExternal(url: string, desktop: boolean): void {
  if (desktop) window.location.href = url;
  else window.open(url, '_blank', 'noopener,noreferrer');
}
