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
