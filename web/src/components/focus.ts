// Attachments shared by the components.

/** Moves the focus into the element when it mounts. */
export function focusOnMount(el: HTMLElement): void {
  queueMicrotask(() => el.focus());
}

/** Calls `onOutside` for pointer presses outside the element (closing menus). */
export function clickOutside(onOutside: () => void) {
  return (el: HTMLElement) => {
    const onDown = (e: PointerEvent) => {
      if (e.target instanceof Node && !el.contains(e.target)) onOutside();
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  };
}

const tabbableSelector = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]',
  '[contenteditable="true"]',
].join(',');

/** The elements inside `root` that Tab reaches, in order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(tabbableSelector)].filter((el) => {
    if (el.tabIndex < 0 || el.hidden || el.closest('[inert]')) return false;
    // Not drawn (display: none on it or an ancestor): no box at all.
    return el.getClientRects().length > 0;
  });
}

/**
 * The keys that close a popup list whose keyboard is inside it: Escape,
 * which puts the focus back on the list's button, and Tab, which lets it
 * move on. Returns whether `e` was one of them.
 */
export function closingKey(e: KeyboardEvent, close: (opts: { refocus: boolean }) => void): boolean {
  if (e.key === 'Escape') {
    close({ refocus: true });
    e.stopPropagation();
    e.preventDefault();
    return true;
  }
  if (e.key === 'Tab') {
    close({ refocus: false });
    return true;
  }
  return false;
}

/** Where the focus goes when what had it before is gone: the page's main content. */
export function focusMainContent(): void {
  const main = document.getElementById('main-content');
  main?.focus({ preventScroll: true });
}

/**
 * Once an element that had the focus has left the page (so that the focus
 * fell to the body), gives the focus back: to `target` when given and still
 * in the page, else to `before` (what had it before the element came), else
 * to the main content. A focus that has gone elsewhere meanwhile stays.
 */
function returnFocus(before: HTMLElement | null, target?: HTMLElement | null): void {
  queueMicrotask(() => {
    if (target?.isConnected) {
      target.focus({ preventScroll: true });
      return;
    }
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    if (before && before.isConnected && before !== document.body) before.focus({ preventScroll: true });
    else focusMainContent();
  });
}

/**
 * For an element that takes the focus while it is shown (a find bar): when
 * it goes away, the focus returns to where it was before it came.
 */
export function restoreFocus() {
  return (_el: HTMLElement) => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => returnFocus(before);
  };
}

/**
 * Keeps the keyboard inside a modal element: Tab and Shift+Tab wrap around
 * its controls, a focus that lands outside (a click on the page behind) is
 * taken back, and when the element goes away the focus returns to where it
 * was before it opened, or to the main content when that is gone too.
 * `initial` names the element to focus first (default: the element itself);
 * `returnTo`, asked on close, may name another place to return to.
 */
export function trapFocus(opts: { initial?: () => HTMLElement | null | undefined; returnTo?: () => HTMLElement | null | undefined } = {}) {
  return (el: HTMLElement) => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    queueMicrotask(() => (opts.initial?.() ?? el).focus());
    const onKeydown = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.defaultPrevented) return;
      const list = tabbables(el);
      if (list.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const first = list[0]!;
      const last = list[list.length - 1]!;
      const at = document.activeElement;
      if (e.shiftKey && (at === first || at === el || !el.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !el.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !el.contains(e.target)) (tabbables(el)[0] ?? el).focus();
    };
    document.addEventListener('keydown', onKeydown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeydown, true);
      document.removeEventListener('focusin', onFocusIn);
      // After the element has left the page, so that the focus does not
      // fall to the body behind it.
      returnFocus(before, opts.returnTo?.());
    };
  };
}

/**
 * Lets the keyboard reach an element whose content may scroll in it (a wide
 * table on a narrow screen, a long dialog): while the content is larger than
 * the element's box, the element is a region named `label` in the tab order,
 * so that it can take the focus and the arrow keys scroll it; while it all
 * fits, it is none of these and Tab passes it by.
 */
export function scrollableRegion(label: string) {
  return (el: HTMLElement) => {
    const update = () => {
      const scrolls = el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
      if (scrolls) {
        el.tabIndex = 0;
        el.setAttribute('role', 'region');
        el.setAttribute('aria-label', label);
      } else {
        el.removeAttribute('tabindex');
        el.removeAttribute('role');
        el.removeAttribute('aria-label');
      }
    };
    update();
    if (typeof ResizeObserver === 'undefined') return;
    // The box changes with the screen, the content with what it holds.
    const sizes = new ResizeObserver(update);
    const watch = () => {
      sizes.disconnect();
      sizes.observe(el);
      for (const child of el.children) sizes.observe(child);
    };
    watch();
    const children = new MutationObserver(() => {
      watch();
      update();
    });
    children.observe(el, { childList: true });
    return () => {
      sizes.disconnect();
      children.disconnect();
    };
  };
}
