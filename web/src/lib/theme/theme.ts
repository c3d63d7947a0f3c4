// Theme preference rules: reading the stored choice (with the legacy key),
// moving between light and dark while keeping the user's variant family, and
// applying a variant to the document.

import { Keys } from '../prefs/preferences';
import { readJson, readString, removeKey, writeJson } from '../prefs/storage';
import { defaultThemeId, findTheme, paletteVariables, themes, type Palette, type Scheme, type Theme, type ThemeVariant } from './themes';

export type ColorMode = 'light' | 'dark' | 'system';
export const colorModes: readonly ColorMode[] = ['light', 'dark', 'system'];

export interface ThemePref {
  themeId: string;
  variantIndex: number;
  colorMode: ColorMode;
}

function tokyoNight(): Theme {
  const t = findTheme(defaultThemeId);
  if (!t) throw new Error('theme table lacks its default theme');
  return t;
}

export function defaultThemePref(systemDark: boolean): ThemePref {
  return { themeId: defaultThemeId, variantIndex: systemDark ? 0 : 2, colorMode: 'system' };
}

/**
 * Reads the stored theme. A missing or malformed entry falls back to the
 * legacy "theme" key, then to the default; an unknown theme id falls back to
 * the default theme, an out-of-range variant to the theme's default variant.
 */
export function readThemePref(systemDark: boolean): ThemePref {
  const stored = readJson(Keys.theme);
  if (stored && typeof stored === 'object' && typeof (stored as { themeId?: unknown }).themeId === 'string') {
    const s = stored as { themeId: string; variantIndex?: unknown; colorMode?: unknown };
    const theme = findTheme(s.themeId);
    if (!theme) return defaultThemePref(systemDark);
    const idx = s.variantIndex;
    const variantIndex =
      typeof idx === 'number' && Number.isInteger(idx) && idx >= 0 && idx < theme.variants.length ? idx : theme.defaultVariant;
    const colorMode = colorModes.includes(s.colorMode as ColorMode) ? (s.colorMode as ColorMode) : 'system';
    return { themeId: theme.id, variantIndex, colorMode };
  }
  const legacy = readString(Keys.legacyTheme);
  if (legacy === 'dark') return { themeId: defaultThemeId, variantIndex: 0, colorMode: 'dark' };
  if (legacy === 'light') return { themeId: defaultThemeId, variantIndex: 2, colorMode: 'light' };
  return defaultThemePref(systemDark);
}

/** Saves the preference and drops the legacy key it replaces. */
export function saveThemePref(pref: ThemePref): void {
  writeJson(Keys.theme, pref);
  removeKey(Keys.legacyTheme);
}

export function themeOf(pref: ThemePref): Theme {
  return findTheme(pref.themeId) ?? tokyoNight();
}

/**
 * The variant of `scheme` that holds the same place among that scheme's
 * variants as `current` holds among its own (the second dark variant maps to
 * the second light one); else the last variant of the scheme; else 0.
 */
export function variantForScheme(theme: Theme, current: number, scheme: Scheme): number {
  const cur = theme.variants[current];
  if (cur?.scheme === scheme) return current;
  const indicesOf = (s: Scheme) => theme.variants.flatMap((v, i) => (v.scheme === s ? [i] : []));
  const wanted = indicesOf(scheme);
  if (wanted.length === 0) return 0;
  const position = cur ? indicesOf(cur.scheme).indexOf(current) : 0;
  return wanted[position] ?? wanted[wanted.length - 1] ?? 0;
}

export function schemeForMode(mode: ColorMode, systemDark: boolean): Scheme {
  if (mode === 'system') return systemDark ? 'dark' : 'light';
  return mode;
}

/** The variant actually shown: the stored one moved to the scheme the mode asks for. */
export function effectiveVariantIndex(pref: ThemePref, systemDark: boolean): number {
  return variantForScheme(themeOf(pref), pref.variantIndex, schemeForMode(pref.colorMode, systemDark));
}

export function withColorMode(pref: ThemePref, mode: ColorMode, systemDark: boolean): ThemePref {
  const theme = themeOf(pref);
  return {
    themeId: theme.id,
    variantIndex: variantForScheme(theme, pref.variantIndex, schemeForMode(mode, systemDark)),
    colorMode: mode,
  };
}

/** Choosing a theme and variant also sets the colour mode to that variant's scheme. */
export function withVariant(themeId: string, variantIndex: number): ThemePref {
  const theme = findTheme(themeId) ?? tokyoNight();
  const index = variantIndex >= 0 && variantIndex < theme.variants.length ? variantIndex : theme.defaultVariant;
  return { themeId: theme.id, variantIndex: index, colorMode: theme.variants[index]?.scheme ?? 'dark' };
}

export function nextColorMode(mode: ColorMode): ColorMode {
  return mode === 'light' ? 'dark' : mode === 'dark' ? 'system' : 'light';
}

export function variantOf(pref: ThemePref, systemDark: boolean): ThemeVariant {
  const theme = themeOf(pref);
  const v = theme.variants[effectiveVariantIndex(pref, systemDark)] ?? theme.variants[0];
  if (!v) throw new Error(`theme ${theme.id} has no variants`);
  return v;
}

/** Sets the style variables, colour scheme and "dark" class for a variant. */
export function applyVariant(root: HTMLElement, variant: ThemeVariant): void {
  for (const [key, name] of Object.entries(paletteVariables) as [keyof Palette, string][]) {
    root.style.setProperty(name, variant.colors[key]);
  }
  root.style.colorScheme = variant.scheme;
  root.classList.toggle('dark', variant.scheme === 'dark');
}

/** The colours the desktop wrapper paints its loading page with. */
export function loadingThemeBody(variant: ThemeVariant): Record<string, string> {
  const c = variant.colors;
  return {
    color_scheme: variant.scheme,
    bg_primary: c.bgPrimary,
    bg_surface: c.bgSurface,
    border_default: c.borderDefault,
    text_primary: c.textPrimary,
    text_secondary: c.textSecondary,
    text_muted: c.textMuted,
    accent_blue: c.accentBlue,
    accent_green: c.accentGreen,
  };
}

export { themes };
