// The keyboard shortcut table: which key press means which action, given
// where the focus is and what is open. The handlers live with the shell and
// the pages; this module only decides.

import type { PageName } from '../router/routes';

export type ShortcutAction =
  | 'palette'
  | 'find'
  | 'findNext'
  | 'findPrev'
  | 'zoomIn'
  | 'zoomOut'
  | 'zoomReset'
  | 'settings'
  | 'newReport'
  | 'generateReport'
  | 'escape'
  | 'nextMessage'
  | 'prevMessage'
  | 'nextSession'
  | 'prevSession'
  | 'toggleSort'
  | 'cycleLayout'
  | 'sync'
  | 'export'
  | 'publish'
  | 'star'
  | 'copyResume'
  | 'trash'
  | 'shortcuts'
  | 'toggleSidebar';

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface ShortcutContext {
  isMac: boolean;
  desktop: boolean;
  /** Focus is in a text field (input, text area, editable element). */
  inTextField: boolean;
  /** Focus is in the find bar's field. */
  inFindField: boolean;
  dialogOpen: boolean;
  findOpen: boolean;
  page: PageName;
}

const plainKeys: Record<string, ShortcutAction> = {
  '/': 'find',
  j: 'nextMessage',
  ArrowDown: 'nextMessage',
  k: 'prevMessage',
  ArrowUp: 'prevMessage',
  ']': 'nextSession',
  '[': 'prevSession',
  o: 'toggleSort',
  l: 'cycleLayout',
  r: 'sync',
  e: 'export',
  p: 'publish',
  s: 'star',
  c: 'copyResume',
  Delete: 'trash',
  Backspace: 'trash',
  '?': 'shortcuts',
  b: 'toggleSidebar',
};

export function isMacPlatform(): boolean {
  const nav = typeof navigator !== 'undefined' ? navigator : undefined;
  const platform = (nav as { userAgentData?: { platform?: string } } | undefined)?.userAgentData?.platform ?? nav?.platform ?? '';
  return /mac|iphone|ipad/i.test(platform);
}

export function shortcutFor(ev: KeyPress, ctx: ShortcutContext): ShortcutAction | null {
  const mod = ctx.isMac ? ev.metaKey : ev.ctrlKey;
  // The other platform modifier held as well is some other program's combination.
  const otherMod = ctx.isMac ? ev.ctrlKey : ev.metaKey;
  if (ev.key === 'Escape') return 'escape';
  if (mod && !otherMod && !ev.altKey) {
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    switch (key) {
      case 'k':
        return 'palette';
      case 'f':
        return ctx.inTextField && !ctx.inFindField ? null : 'find';
      case 'g':
        return ctx.findOpen ? (ev.shiftKey ? 'findPrev' : 'findNext') : null;
      case '=':
      case '+':
        return ctx.desktop ? 'zoomIn' : null;
      case '-':
        return ctx.desktop ? 'zoomOut' : null;
      case '0':
        return ctx.desktop ? 'zoomReset' : null;
      case ',':
        return 'settings';
      case 'n':
        return ctx.page === 'insights' ? 'newReport' : null;
      case 'Enter':
        return ctx.page === 'insights' ? 'generateReport' : null;
      default:
        return null;
    }
  }
  if (ev.metaKey || ev.ctrlKey || ev.altKey) return null;
  if (ctx.dialogOpen || ctx.inTextField) return null;
  return plainKeys[ev.key] ?? null;
}

export interface ShortcutRow {
  keys: string;
  action: string;
  desktopOnly?: boolean;
}

/** The rows of the shortcut dialog; "Mod" is shown as the platform's modifier. */
export function shortcutRows(isMac: boolean): ShortcutRow[] {
  const m = isMac ? '⌘' : 'Ctrl';
  return [
    { keys: `${m}+K`, action: 'Open the command palette' },
    { keys: `${m}+F, /`, action: 'Find in the open session' },
    { keys: `${m}+G, ${m}+Shift+G`, action: 'Next, previous find match' },
    { keys: `${m}+=, ${m}+-, ${m}+0`, action: 'Zoom in, out, reset', desktopOnly: true },
    { keys: `${m}+,`, action: 'Open Settings' },
    { keys: `${m}+N, ${m}+Enter`, action: 'Reports: new report, generate' },
    { keys: 'Esc', action: 'Close the find bar or dialog, else deselect the session' },
    { keys: 'j / ↓, k / ↑', action: 'Next, previous message' },
    { keys: '], [', action: 'Next, previous session' },
    { keys: 'o', action: 'Toggle sort order' },
    { keys: 'l', action: 'Cycle message layout' },
    { keys: 'r', action: 'Sync sessions' },
    { keys: 'e', action: 'Export the open session' },
    { keys: 'p', action: 'Publish to GitHub Gist' },
    { keys: 's', action: 'Star or unstar the session' },
    { keys: 'c', action: 'Copy the resume command' },
    { keys: 'Delete', action: 'Move the session to the trash' },
    { keys: '?', action: 'Show keyboard shortcuts' },
    { keys: 'b', action: 'Toggle the sidebar' },
  ];
}

/** Whether the focus is somewhere the user types text. */
export function isTextTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
  }
  return el instanceof HTMLElement && el.isContentEditable;
}
