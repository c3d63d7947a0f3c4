// Which dialog is open (one at a time), the command palette and the sidebar.

export type DialogName =
  | 'about'
  | 'shortcuts'
  | 'update'
  | 'signIn'
  | 'resync'
  | 'import'
  | 'confirmDelete'
  | 'publish'
  | 'contextSettings';

export const mobileQuery = '(max-width: 767px)';

export class UiState {
  #dialog = $state<DialogName | null>(null);
  #paletteOpen = $state(false);
  #sidebarOpen = $state(true);
  #mobile = $state(false);
  // A dialog whose work must not be cut short (a running resync or import) holds it open.
  #locked = $state(false);

  get dialog(): DialogName | null {
    return this.#dialog;
  }
  get paletteOpen(): boolean {
    return this.#paletteOpen;
  }
  get sidebarOpen(): boolean {
    return this.#sidebarOpen;
  }
  get mobile(): boolean {
    return this.#mobile;
  }
  /** A dialog or the palette holds the keyboard. */
  get modalOpen(): boolean {
    return this.#dialog !== null || this.#paletteOpen;
  }

  openDialog(name: DialogName): void {
    if (this.#locked) return;
    this.#paletteOpen = false;
    this.#dialog = name;
  }
  closeDialog(): void {
    if (this.#locked) return;
    this.#dialog = null;
  }
  /** While locked, the open dialog cannot be closed (nor another opened). */
  lockDialog(locked: boolean): void {
    this.#locked = locked;
  }
  get dialogLocked(): boolean {
    return this.#locked;
  }
  togglePalette(): void {
    if (this.#locked) return;
    if (!this.#paletteOpen) this.#dialog = null;
    this.#paletteOpen = !this.#paletteOpen;
  }
  closePalette(): void {
    this.#paletteOpen = false;
  }
  setSidebarOpen(open: boolean): void {
    this.#sidebarOpen = open;
  }
  toggleSidebar(): void {
    this.#sidebarOpen = !this.#sidebarOpen;
  }

  /** Follows the viewport width; narrow viewports start with the sidebar closed. */
  watchViewport(): () => void {
    const mq = window.matchMedia?.(mobileQuery);
    if (!mq) return () => undefined;
    const set = (mobile: boolean) => {
      const was = this.#mobile;
      this.#mobile = mobile;
      if (mobile && !was) this.#sidebarOpen = false;
      if (!mobile && was) this.#sidebarOpen = true;
    };
    set(mq.matches);
    const onChange = (e: MediaQueryListEvent) => set(e.matches);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }
}
