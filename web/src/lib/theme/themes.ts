// The colour themes. Each variant carries the fourteen base colours that the
// shell sets as style variables; the stylesheet derives the remaining shades
// (chart series, heat-map steps, role backgrounds, code and shadows) from them
// and from the variant's scheme. public/fouc.js keeps a copy of which variants
// are dark so the first paint already has the right background.

export type Scheme = 'light' | 'dark';

export interface Palette {
  bgPrimary: string;
  bgSurface: string;
  bgSurfaceHover: string;
  bgInset: string;
  borderDefault: string;
  borderMuted: string;
  textPrimary: string;
  textSecondary: string;
  textMuted: string;
  accentBlue: string;
  accentRose: string;
  accentPurple: string;
  accentAmber: string;
  accentGreen: string;
}

export interface ThemeVariant {
  label: string;
  scheme: Scheme;
  colors: Palette;
}

export interface Theme {
  id: string;
  name: string;
  defaultVariant: number;
  variants: ThemeVariant[];
}

/** Style variable for each palette entry, in the order they are applied. */
export const paletteVariables: Record<keyof Palette, string> = {
  bgPrimary: '--bg-primary',
  bgSurface: '--bg-surface',
  bgSurfaceHover: '--bg-surface-hover',
  bgInset: '--bg-inset',
  borderDefault: '--border-default',
  borderMuted: '--border-muted',
  textPrimary: '--text-primary',
  textSecondary: '--text-secondary',
  textMuted: '--text-muted',
  accentBlue: '--accent-blue',
  accentRose: '--accent-rose',
  accentPurple: '--accent-purple',
  accentAmber: '--accent-amber',
  accentGreen: '--accent-green',
};

// Compact constructor: surfaces, borders, texts, then the five accents.
function p(
  [bgPrimary, bgSurface, bgSurfaceHover, bgInset]: [string, string, string, string],
  [borderDefault, borderMuted]: [string, string],
  [textPrimary, textSecondary, textMuted]: [string, string, string],
  [accentBlue, accentRose, accentPurple, accentAmber, accentGreen]: [string, string, string, string, string],
): Palette {
  return {
    bgPrimary,
    bgSurface,
    bgSurfaceHover,
    bgInset,
    borderDefault,
    borderMuted,
    textPrimary,
    textSecondary,
    textMuted,
    accentBlue,
    accentRose,
    accentPurple,
    accentAmber,
    accentGreen,
  };
}

const tokyoAccents: [string, string, string, string, string] = ['#7aa2f7', '#f7768e', '#bb9af7', '#e0af68', '#9ece6a'];
const solarizedAccents: [string, string, string, string, string] = ['#268bd2', '#d33682', '#6c71c4', '#b58900', '#859900'];

export const themes: Theme[] = [
  {
    id: 'tokyo-night',
    name: 'Tokyo Night',
    defaultVariant: 0,
    variants: [
      {
        label: 'Storm',
        scheme: 'dark',
        colors: p(['#24283b', '#1f2335', '#292e42', '#1b1e2d'], ['#3b4261', '#2f3549'], ['#c0caf5', '#a9b1d6', '#999ebc'], tokyoAccents),
      },
      {
        label: 'Night',
        scheme: 'dark',
        colors: p(['#1a1b26', '#16161e', '#232433', '#13131a'], ['#2f334d', '#24263a'], ['#c0caf5', '#a9b1d6', '#8d93ac'], tokyoAccents),
      },
      {
        label: 'Day',
        scheme: 'light',
        colors: p(
          ['#e1e2e7', '#e9e9ed', '#d5d6db', '#d0d1d8'],
          ['#c4c8da', '#d2d4de'],
          ['#343b58', '#54586c', '#545871'],
          ['#2058a3', '#ac1d47', '#703eb2', '#6f5531', '#48602f'],
        ),
      },
    ],
  },
  {
    id: 'default',
    name: 'High Contrast',
    defaultVariant: 0,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#ffffff', '#f6f8fa', '#eaeef2', '#eff2f5'],
          ['#8c959f', '#d0d7de'],
          ['#000000', '#1f2328', '#424a53'],
          ['#0349b4', '#a0111f', '#622cbc', '#702c00', '#055d20'],
        ),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#0a0c10', '#151a21', '#1f2630', '#010409'],
          ['#7a828e', '#3d444d'],
          ['#ffffff', '#f0f3f6', '#9ea7b3'],
          ['#71b7ff', '#ff9492', '#dbb7ff', '#f0b72f', '#26cd4d'],
        ),
      },
    ],
  },
  {
    id: 'solarized',
    name: 'Solarized',
    defaultVariant: 1,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(['#fdf6e3', '#eee8d5', '#e6dfc8', '#f5efdc'], ['#d3cbb7', '#e4ddc8'], ['#073642', '#586e75', '#839496'], solarizedAccents),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(['#002b36', '#073642', '#0d4351', '#00212b'], ['#2a525e', '#164452'], ['#eee8d5', '#93a1a1', '#718a91'], solarizedAccents),
      },
    ],
  },
  {
    id: 'catppuccin',
    name: 'Catppuccin',
    defaultVariant: 3,
    variants: [
      {
        label: 'Latte',
        scheme: 'light',
        colors: p(
          ['#eff1f5', '#e6e9ef', '#dce0e8', '#dce0e8'],
          ['#bcc0cc', '#ccd0da'],
          ['#4c4f69', '#5c5f77', '#7c7f93'],
          ['#1e66f5', '#d20f39', '#8839ef', '#df8e1d', '#40a02b'],
        ),
      },
      {
        label: 'Frappe',
        scheme: 'dark',
        colors: p(
          ['#303446', '#292c3c', '#414559', '#232634'],
          ['#51576d', '#414559'],
          ['#c6d0f5', '#b5bfe2', '#838ba7'],
          ['#8caaee', '#e78284', '#ca9ee6', '#e5c890', '#a6d189'],
        ),
      },
      {
        label: 'Macchiato',
        scheme: 'dark',
        colors: p(
          ['#24273a', '#1e2030', '#363a4f', '#181926'],
          ['#494d64', '#363a4f'],
          ['#cad3f5', '#b8c0e0', '#8087a2'],
          ['#8aadf4', '#ed8796', '#c6a0f6', '#eed49f', '#a6da95'],
        ),
      },
      {
        label: 'Mocha',
        scheme: 'dark',
        colors: p(
          ['#1e1e2e', '#181825', '#313244', '#11111b'],
          ['#45475a', '#313244'],
          ['#cdd6f4', '#bac2de', '#7f849c'],
          ['#89b4fa', '#f38ba8', '#cba6f7', '#f9e2af', '#a6e3a1'],
        ),
      },
    ],
  },
  {
    id: 'gruvbox',
    name: 'Gruvbox',
    defaultVariant: 1,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#fbf1c7', '#f2e5bc', '#ebdbb2', '#f9f5d7'],
          ['#d5c4a1', '#e5d5ad'],
          ['#3c3836', '#504945', '#7c6f64'],
          ['#076678', '#9d0006', '#8f3f71', '#b57614', '#79740e'],
        ),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#282828', '#32302f', '#3c3836', '#1d2021'],
          ['#504945', '#3c3836'],
          ['#ebdbb2', '#d5c4a1', '#a89984'],
          ['#83a598', '#fb4934', '#d3869b', '#fabd2f', '#b8bb26'],
        ),
      },
    ],
  },
  {
    id: 'rose-pine',
    name: 'Rose Pine',
    defaultVariant: 1,
    variants: [
      {
        label: 'Dawn',
        scheme: 'light',
        colors: p(
          ['#faf4ed', '#fffaf3', '#f2e9e1', '#f4ede8'],
          ['#dfdad9', '#f2e9e1'],
          ['#575279', '#797593', '#8f8aa0'],
          ['#286983', '#b4637a', '#907aa9', '#ea9d34', '#56949f'],
        ),
      },
      {
        label: 'Moon',
        scheme: 'dark',
        colors: p(
          ['#232136', '#2a273f', '#393552', '#201e33'],
          ['#44415a', '#393552'],
          ['#e0def4', '#908caa', '#7a7691'],
          ['#3e8fb0', '#eb6f92', '#c4a7e7', '#f6c177', '#9ccfd8'],
        ),
      },
    ],
  },
  {
    id: 'nord',
    name: 'Nord',
    defaultVariant: 0,
    variants: [
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#2e3440', '#3b4252', '#434c5e', '#272c36'],
          ['#4c566a', '#434c5e'],
          ['#eceff4', '#d8dee9', '#8c96a8'],
          ['#88c0d0', '#bf616a', '#b48ead', '#ebcb8b', '#a3be8c'],
        ),
      },
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#eceff4', '#e5e9f0', '#d8dee9', '#dfe4ec'],
          ['#c5cdd9', '#d8dee9'],
          ['#2e3440', '#3b4252', '#5f6a7e'],
          ['#5e81ac', '#bf616a', '#9a6f94', '#c4743a', '#6b8a4e'],
        ),
      },
    ],
  },
  {
    id: 'monokai',
    name: 'Monokai',
    defaultVariant: 0,
    variants: [
      {
        label: 'Pro',
        scheme: 'dark',
        colors: p(
          ['#2d2a2e', '#221f22', '#403e41', '#19181a'],
          ['#5b595c', '#403e41'],
          ['#fcfcfa', '#c1c0c0', '#939293'],
          ['#78dce8', '#ff6188', '#ab9df2', '#ffd866', '#a9dc76'],
        ),
      },
    ],
  },
  {
    id: 'framer',
    name: 'Framer',
    defaultVariant: 1,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#ffffff', '#f7f7f7', '#eeeeee', '#f2f2f2'],
          ['#e0e0e0', '#ececec'],
          ['#111111', '#555555', '#7a7a7a'],
          ['#0077dd', '#e62e5c', '#7744ee', '#c98200', '#12a36b'],
        ),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#111111', '#181818', '#222222', '#0a0a0a'],
          ['#2a2a2a', '#1f1f1f'],
          ['#ffffff', '#aaaaaa', '#777777'],
          ['#0099ff', '#ff4477', '#9966ff', '#ffbb33', '#33dd99'],
        ),
      },
    ],
  },
  {
    id: 'bubblegum',
    name: 'Bubblegum',
    defaultVariant: 0,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#fff5fa', '#ffeaf4', '#ffdcec', '#fff0f7'],
          ['#f5c2da', '#fad6e7'],
          ['#4a1d3a', '#7a3d63', '#9c6688'],
          ['#3f74e0', '#e8367f', '#9a45e8', '#d98a1c', '#23a072'],
        ),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#2a1b28', '#332131', '#3f293c', '#22151f'],
          ['#5a3a55', '#442c40'],
          ['#ffe6f3', '#e8b8d4', '#a9809b'],
          ['#8ab4ff', '#ff7ab8', '#d19bff', '#ffcc80', '#7ee0b5'],
        ),
      },
    ],
  },
  {
    id: 'pierre',
    name: 'Pierre',
    defaultVariant: 1,
    variants: [
      {
        label: 'Light',
        scheme: 'light',
        colors: p(
          ['#ffffff', '#f8f8f8', '#f0f0f0', '#f4f4f4'],
          ['#dcdcdc', '#ebebeb'],
          ['#070707', '#4a4a4a', '#767676'],
          ['#0077dd', '#e0202f', '#7b43f8', '#c27c00', '#0a9e40'],
        ),
      },
      {
        label: 'Dark',
        scheme: 'dark',
        colors: p(
          ['#070707', '#101010', '#1a1a1a', '#000000'],
          ['#2b2b2b', '#1c1c1c'],
          ['#fbfbfb', '#adadad', '#737373'],
          ['#009fff', '#ff6762', '#9d6afb', '#ffca00', '#5ecc71'],
        ),
      },
      {
        label: 'Light Vibrant',
        scheme: 'light',
        colors: p(
          ['#ffffff', '#f8f8f8', '#f0f0f0', '#f4f4f4'],
          ['#dcdcdc', '#ebebeb'],
          ['#070707', '#4a4a4a', '#767676'],
          [
            'color(display-p3 0 0.45 0.9)',
            'color(display-p3 0.88 0.1 0.2)',
            'color(display-p3 0.47 0.25 0.98)',
            'color(display-p3 0.78 0.5 0)',
            'color(display-p3 0 0.62 0.24)',
          ],
        ),
      },
      {
        label: 'Dark Vibrant',
        scheme: 'dark',
        colors: p(
          ['#070707', '#101010', '#1a1a1a', '#000000'],
          ['#2b2b2b', '#1c1c1c'],
          ['#fbfbfb', '#adadad', '#737373'],
          [
            'color(display-p3 0 0.64 1)',
            'color(display-p3 1 0.38 0.36)',
            'color(display-p3 0.62 0.42 1)',
            'color(display-p3 1 0.8 0)',
            'color(display-p3 0.3 0.85 0.42)',
          ],
        ),
      },
    ],
  },
];

export const defaultThemeId = 'tokyo-night';

export function findTheme(id: string): Theme | undefined {
  return themes.find((t) => t.id === id);
}
