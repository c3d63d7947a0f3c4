// The page's preference store: appearance and layout choices, saved on every
// change and applied to the document. One instance per page (see app.svelte.ts).
//
// Invariants:
// 1. `#theme` is always a valid preference (known theme, variant in range).
// 2. The document shows `variant`, the variant of `#theme` moved to the scheme
//    its colour mode asks for; `#systemDark` follows the system setting.
// 3. Zoom is applied to the document only in desktop mode.

import { putLoadingTheme } from '../api/endpoints';
import {
  applyVariant,
  loadingThemeBody,
  nextColorMode,
  readThemePref,
  saveThemePref,
  themeOf,
  variantOf,
  withColorMode,
  withVariant,
  type ColorMode,
  type ThemePref,
} from '../theme/theme';
import type { Theme, ThemeVariant } from '../theme/themes';
import {
  blockTypes,
  clampSidebarWidth,
  readActivityMinimap,
  readBlockFilters,
  readTranscriptMode,
  writeActivityMinimap,
  writeBlockFilters,
  writeTranscriptMode,
  type BlockType,
  type TranscriptMode,
  nextMessageLayout,
  readFont,
  readMessageLayout,
  readSidebarWidth,
  readSortNewestFirst,
  readZoomLevel,
  stepZoom,
  defaultZoom,
  writeFont,
  writeMessageLayout,
  writeSidebarWidth,
  writeSortNewestFirst,
  writeZoomLevel,
  type FontChoice,
  type MessageLayout,
} from './preferences';

const fontStacks: Record<FontChoice, { sans: string; mono: string }> = {
  atkinson: {
    sans: "'Atkinson Hyperlegible Next', system-ui, -apple-system, 'Segoe UI', sans-serif",
    mono: "'Atkinson Hyperlegible Mono', ui-monospace, 'SF Mono', Menlo, Consolas, monospace",
  },
  default: {
    sans: "'Inter', system-ui, -apple-system, 'Segoe UI', sans-serif",
    mono: "'JetBrains Mono', ui-monospace, 'SF Mono', Menlo, Consolas, monospace",
  },
};

function prefersDark(): MediaQueryList | null {
  return typeof window !== 'undefined' && window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
}

export class PreferenceStore {
  #systemDark = $state(false);
  #theme = $state<ThemePref>({ themeId: 'tokyo-night', variantIndex: 0, colorMode: 'system' });
  #font = $state<FontChoice>('atkinson');
  #zoom = $state(defaultZoom);
  #sidebarWidth = $state(260);
  #layout = $state<MessageLayout>('default');
  #newestFirst = $state(false);
  #blockFilters = $state.raw<ReadonlySet<BlockType>>(new Set(blockTypes));
  #transcriptMode = $state<TranscriptMode>('normal');
  #activityPanel = $state(false);
  #desktop = false;

  readonly variant: ThemeVariant = $derived(variantOf(this.#theme, this.#systemDark));
  readonly themeDef: Theme = $derived(themeOf(this.#theme));

  get theme(): ThemePref {
    return this.#theme;
  }
  get colorMode(): ColorMode {
    return this.#theme.colorMode;
  }
  get font(): FontChoice {
    return this.#font;
  }
  get zoom(): number {
    return this.#zoom;
  }
  get sidebarWidth(): number {
    return this.#sidebarWidth;
  }
  get messageLayout(): MessageLayout {
    return this.#layout;
  }
  get sortNewestFirst(): boolean {
    return this.#newestFirst;
  }
  get blockFilters(): ReadonlySet<BlockType> {
    return this.#blockFilters;
  }
  get transcriptMode(): TranscriptMode {
    return this.#transcriptMode;
  }
  get activityPanel(): boolean {
    return this.#activityPanel;
  }

  setBlockFilters(filters: Iterable<BlockType>): void {
    const set = new Set(filters);
    this.#blockFilters = set;
    writeBlockFilters(blockTypes.filter((t) => set.has(t)));
  }
  toggleBlockFilter(t: BlockType): void {
    const next = new Set(this.#blockFilters);
    if (next.has(t)) next.delete(t);
    else next.add(t);
    this.setBlockFilters(next);
  }
  setTranscriptMode(mode: TranscriptMode): void {
    this.#transcriptMode = mode;
    writeTranscriptMode(mode);
  }
  setActivityPanel(on: boolean): void {
    this.#activityPanel = on;
    writeActivityMinimap(on);
  }

  /** Reads every preference and applies the appearance; returns a function that stops following the system scheme. */
  load(desktop: boolean): () => void {
    this.#desktop = desktop;
    const mq = prefersDark();
    this.#systemDark = mq?.matches ?? false;
    // In system mode the stored variant is kept on the scheme shown, so the
    // early theme script paints the next load the same way.
    const stored = readThemePref(this.#systemDark);
    this.#theme = stored.colorMode === 'system' ? withColorMode(stored, 'system', this.#systemDark) : stored;
    this.#font = readFont();
    this.#zoom = readZoomLevel();
    this.#sidebarWidth = readSidebarWidth();
    this.#layout = readMessageLayout();
    this.#newestFirst = readSortNewestFirst();
    this.#blockFilters = new Set(readBlockFilters());
    this.#transcriptMode = readTranscriptMode();
    this.#activityPanel = readActivityMinimap();
    this.#applyTheme(false);
    this.#applyFont();
    this.#applyZoom();
    const onChange = (e: MediaQueryListEvent) => {
      this.#systemDark = e.matches;
      if (this.#theme.colorMode !== 'system') return;
      this.#theme = withColorMode(this.#theme, 'system', e.matches);
      this.#applyTheme(true);
    };
    mq?.addEventListener('change', onChange);
    return () => mq?.removeEventListener('change', onChange);
  }

  setColorMode(mode: ColorMode): void {
    this.#theme = withColorMode(this.#theme, mode, this.#systemDark);
    this.#applyTheme(true);
  }

  /** Light -> dark -> system, as the header's toggle does. */
  cycleColorMode(): void {
    this.setColorMode(nextColorMode(this.#theme.colorMode));
  }

  setTheme(themeId: string, variantIndex: number): void {
    this.#theme = withVariant(themeId, variantIndex);
    this.#applyTheme(true);
  }

  setFont(font: FontChoice): void {
    this.#font = font;
    writeFont(font);
    this.#applyFont();
  }

  zoomIn(): void {
    this.#setZoom(stepZoom(this.#zoom, 1));
  }
  zoomOut(): void {
    this.#setZoom(stepZoom(this.#zoom, -1));
  }
  zoomReset(): void {
    this.#setZoom(defaultZoom);
  }

  setSidebarWidth(width: number): void {
    this.#sidebarWidth = clampSidebarWidth(width);
  }
  /** Saves the width once a drag ends rather than on every pointer move. */
  saveSidebarWidth(): void {
    writeSidebarWidth(this.#sidebarWidth);
  }

  cycleMessageLayout(): void {
    this.#layout = nextMessageLayout(this.#layout);
    writeMessageLayout(this.#layout);
  }

  setMessageLayout(layout: MessageLayout): void {
    this.#layout = layout;
    writeMessageLayout(layout);
  }

  setSortNewestFirst(on: boolean): void {
    this.#newestFirst = on;
    writeSortNewestFirst(on);
  }

  toggleSortOrder(): void {
    this.#newestFirst = !this.#newestFirst;
    writeSortNewestFirst(this.#newestFirst);
  }

  #setZoom(level: number): void {
    if (!this.#desktop) return;
    this.#zoom = level;
    writeZoomLevel(level);
    this.#applyZoom();
  }

  #applyTheme(save: boolean): void {
    const variant = variantOf(this.#theme, this.#systemDark);
    applyVariant(document.documentElement, variant);
    if (!save) return;
    saveThemePref(this.#theme);
    if (this.#desktop) {
      // The wrapper paints its loading page in these colours next time; a
      // failure only costs a differently coloured splash.
      putLoadingTheme({ body: loadingThemeBody(variant) }).catch((err: unknown) =>
        console.warn('could not report the loading theme', err),
      );
    }
  }

  #applyFont(): void {
    const stack = fontStacks[this.#font];
    const style = document.documentElement.style;
    style.setProperty('--font-sans', stack.sans);
    style.setProperty('--font-mono', stack.mono);
  }

  #applyZoom(): void {
    if (!this.#desktop) return;
    (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(this.#zoom / 100);
  }
}
