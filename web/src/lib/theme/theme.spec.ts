import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import {
  applyVariant,
  effectiveVariantIndex,
  nextColorMode,
  readThemePref,
  saveThemePref,
  variantForScheme,
  withColorMode,
  withVariant,
} from './theme';
import { findTheme, themes, type Scheme } from './themes';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
});

function theme(id: string) {
  const t = findTheme(id);
  if (!t) throw new Error(`no theme ${id}`);
  return t;
}

test('eleven themes, each with a valid default variant', () => {
  expect(themes.map((t) => t.id)).toEqual([
    'tokyo-night',
    'default',
    'solarized',
    'catppuccin',
    'gruvbox',
    'rose-pine',
    'nord',
    'monokai',
    'framer',
    'bubblegum',
    'pierre',
  ]);
  for (const t of themes) expect(t.variants[t.defaultVariant]).toBeDefined();
});

describe('moving to a colour scheme keeps the variant family', () => {
  test.each([
    { id: 'catppuccin', from: 0, scheme: 'dark', want: 1, why: 'Latte -> Frappe' },
    { id: 'catppuccin', from: 3, scheme: 'light', want: 0, why: 'Mocha -> Latte (last light variant)' },
    { id: 'catppuccin', from: 2, scheme: 'dark', want: 2, why: 'already dark: unchanged' },
    { id: 'pierre', from: 3, scheme: 'light', want: 2, why: 'second dark -> second light' },
    { id: 'pierre', from: 2, scheme: 'dark', want: 3, why: 'second light -> second dark' },
    { id: 'tokyo-night', from: 1, scheme: 'light', want: 2, why: 'Night -> Day' },
    { id: 'tokyo-night', from: 2, scheme: 'dark', want: 0, why: 'Day -> Storm' },
    { id: 'monokai', from: 0, scheme: 'light', want: 0, why: 'no light variant: variant 0' },
  ])('$why', ({ id, from, scheme, want }) => {
    expect(variantForScheme(theme(id), from, scheme as Scheme)).toBe(want);
  });

  test('colour mode "system" follows the system setting', () => {
    const pref = withColorMode({ themeId: 'catppuccin', variantIndex: 3, colorMode: 'dark' }, 'system', false);
    expect(pref).toEqual({ themeId: 'catppuccin', variantIndex: 0, colorMode: 'system' });
    expect(effectiveVariantIndex(pref, true)).toBe(1);
  });

  test('choosing a variant sets the colour mode to its scheme', () => {
    expect(withVariant('nord', 1)).toEqual({ themeId: 'nord', variantIndex: 1, colorMode: 'light' });
    expect(withVariant('gone', 1)).toEqual({ themeId: 'tokyo-night', variantIndex: 1, colorMode: 'dark' });
  });

  test('the header toggle cycles light -> dark -> system', () => {
    expect([nextColorMode('light'), nextColorMode('dark'), nextColorMode('system')]).toEqual(['dark', 'system', 'light']);
  });
});

describe('reading the stored theme', () => {
  test.each([
    { name: 'nothing stored, dark system', stored: {}, dark: true, want: { themeId: 'tokyo-night', variantIndex: 0, colorMode: 'system' } },
    { name: 'nothing stored, light system', stored: {}, dark: false, want: { themeId: 'tokyo-night', variantIndex: 2, colorMode: 'system' } },
    {
      name: 'valid entry',
      stored: { 'tarnwick-theme': '{"themeId":"gruvbox","variantIndex":0,"colorMode":"light"}' },
      dark: true,
      want: { themeId: 'gruvbox', variantIndex: 0, colorMode: 'light' },
    },
    {
      name: 'theme that no longer exists',
      stored: { 'tarnwick-theme': '{"themeId":"vaporwave","variantIndex":1,"colorMode":"dark"}' },
      dark: false,
      want: { themeId: 'tokyo-night', variantIndex: 2, colorMode: 'system' },
    },
    {
      name: 'variant out of range and bad mode',
      stored: { 'tarnwick-theme': '{"themeId":"solarized","variantIndex":7,"colorMode":"sepia"}' },
      dark: false,
      want: { themeId: 'solarized', variantIndex: 1, colorMode: 'system' },
    },
    {
      name: 'legacy dark',
      stored: { theme: 'dark' },
      dark: false,
      want: { themeId: 'tokyo-night', variantIndex: 0, colorMode: 'dark' },
    },
    {
      name: 'legacy light',
      stored: { theme: 'light' },
      dark: true,
      want: { themeId: 'tokyo-night', variantIndex: 2, colorMode: 'light' },
    },
    {
      name: 'malformed entry falls back to the legacy key',
      stored: { 'tarnwick-theme': '{oops', theme: 'light' },
      dark: true,
      want: { themeId: 'tokyo-night', variantIndex: 2, colorMode: 'light' },
    },
  ])('$name', ({ stored, dark, want }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(readThemePref(dark)).toEqual(want);
  });

  test('saving removes the legacy key', () => {
    localStorage.setItem('theme', 'dark');
    saveThemePref({ themeId: 'nord', variantIndex: 0, colorMode: 'dark' });
    expect(localStorage.getItem('theme')).toBeNull();
    expect(JSON.parse(localStorage.getItem('tarnwick-theme')!)).toEqual({ themeId: 'nord', variantIndex: 0, colorMode: 'dark' });
  });
});

test('applying a variant sets the style variables, colour scheme and dark class', () => {
  const root = document.documentElement;
  applyVariant(root, theme('catppuccin').variants[3]!);
  expect(root.classList.contains('dark')).toBe(true);
  expect(root.style.getPropertyValue('--bg-primary')).toBe('#1e1e2e');
  expect(root.style.getPropertyValue('--accent-green')).toBe('#a6e3a1');
  applyVariant(root, theme('catppuccin').variants[0]!);
  expect(root.classList.contains('dark')).toBe(false);
  expect(root.style.colorScheme).toBe('light');
});

describe('early theme script', () => {
  // Tests run from the web/ directory.
  const script = readFileSync(join(process.cwd(), 'public', 'fouc.js'), 'utf8');

  function runScript(systemDark: boolean): void {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: systemDark && q.includes('dark'), media: q }));
    try {
      new Function(script)();
    } finally {
      vi.unstubAllGlobals();
    }
  }

  // Its own table of dark variants must agree with the theme list.
  test.each(themes.flatMap((t) => t.variants.map((v, i) => ({ id: t.id, i, label: v.label, dark: v.scheme === 'dark' }))))(
    '$id $label',
    ({ id, i, dark }) => {
      localStorage.setItem('tarnwick-theme', JSON.stringify({ themeId: id, variantIndex: i, colorMode: 'light' }));
      runScript(!dark);
      expect(document.documentElement.classList.contains('dark')).toBe(dark);
    },
  );

  test.each([
    { stored: {}, system: true, want: true },
    { stored: {}, system: false, want: false },
    { stored: { theme: 'dark' }, system: false, want: true },
    { stored: { 'tarnwick-theme': '{"themeId":"nord"}' }, system: false, want: true },
    { stored: { 'tarnwick-theme': 'broken', theme: 'dark' }, system: false, want: true },
  ])('without a full entry: $stored, system dark $system', ({ stored, system, want }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    runScript(system);
    expect(document.documentElement.classList.contains('dark')).toBe(want);
  });

  test('the Atkinson choice links its web fonts', () => {
    localStorage.setItem('tarnwick-font', 'atkinson');
    runScript(false);
    const link = document.getElementById('tarnwick-atkinson-fonts') as HTMLLinkElement | null;
    expect(link?.href).toContain('Atkinson+Hyperlegible+Next');
    expect(document.documentElement.style.getPropertyValue('--font-mono')).toContain('Atkinson Hyperlegible Mono');
    link?.remove();
  });
});
