import { beforeEach, expect, test, vi } from 'vitest';
import * as api from '../api/endpoints';
import { PreferenceStore } from './preferences.svelte';

vi.mock('../api/endpoints', () => ({ putLoadingTheme: vi.fn() }));

function systemScheme(dark: boolean): void {
  vi.stubGlobal('matchMedia', (q: string) => ({
    matches: dark && q.includes('dark'),
    media: q,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  }));
}

beforeEach(() => {
  vi.clearAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
  vi.mocked(api.putLoadingTheme).mockResolvedValue(undefined);
});

const zoomOf = () => (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom;

test.each([
  { desktop: false, stored: '150', wantZoom: '', wantAfterIn: '' },
  { desktop: true, stored: '150', wantZoom: '1.5', wantAfterIn: '1.75' },
  { desktop: true, stored: '85', wantZoom: '1', wantAfterIn: '1.1' },
])('zoom in desktop mode $desktop from stored $stored', ({ desktop, stored, wantZoom, wantAfterIn }) => {
  systemScheme(false);
  localStorage.setItem('tarnwick-zoom-level', stored);
  const prefs = new PreferenceStore();
  prefs.load(desktop);
  expect(zoomOf()).toBe(wantZoom);
  prefs.zoomIn();
  expect(zoomOf()).toBe(wantAfterIn);
  expect(localStorage.getItem('tarnwick-zoom-level')).toBe(desktop ? String(Math.round(Number(wantAfterIn) * 100)) : stored);
});

test('a colour-mode change saves the theme, and in desktop mode reports the loading colours', async () => {
  systemScheme(true);
  localStorage.setItem('tarnwick-theme', JSON.stringify({ themeId: 'catppuccin', variantIndex: 0, colorMode: 'light' }));
  localStorage.setItem('theme', 'light');
  const prefs = new PreferenceStore();
  prefs.load(true);
  expect(document.documentElement.classList.contains('dark')).toBe(false);
  expect(api.putLoadingTheme).not.toHaveBeenCalled();

  prefs.setColorMode('dark');
  expect(document.documentElement.classList.contains('dark')).toBe(true);
  expect(JSON.parse(localStorage.getItem('tarnwick-theme')!)).toEqual({ themeId: 'catppuccin', variantIndex: 1, colorMode: 'dark' });
  expect(localStorage.getItem('theme')).toBeNull();
  expect(api.putLoadingTheme).toHaveBeenCalledWith({
    body: expect.objectContaining({ color_scheme: 'dark', bg_primary: '#303446', accent_green: '#a6d189' }),
  });
});

test('outside desktop mode theme changes are not reported', () => {
  systemScheme(false);
  const prefs = new PreferenceStore();
  prefs.load(false);
  prefs.cycleColorMode();
  expect(prefs.colorMode).toBe('light');
  expect(api.putLoadingTheme).not.toHaveBeenCalled();
});

test('fonts set the sans and mono families', () => {
  systemScheme(false);
  const prefs = new PreferenceStore();
  prefs.load(false);
  expect(document.documentElement.style.getPropertyValue('--font-sans')).toContain('Atkinson Hyperlegible Next');
  prefs.setFont('default');
  expect(document.documentElement.style.getPropertyValue('--font-mono')).toContain('JetBrains Mono');
  expect(localStorage.getItem('tarnwick-font')).toBe('default');
});
