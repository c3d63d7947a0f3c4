// Runs before the first paint: puts the "dark" class on the document when the
// stored theme is dark, so the page does not flash light while the bundle
// loads, and starts loading the Atkinson fonts when they are chosen. Any
// failure leaves the page to the application's own theme code.
(function () {
  try {
    // Dark variants of each theme, by variant index (keep in step with src/lib/theme/themes.ts).
    var dark = {
      'tokyo-night': [0, 1],
      default: [1],
      solarized: [1],
      catppuccin: [1, 2, 3],
      gruvbox: [1],
      'rose-pine': [1],
      nord: [0],
      monokai: [0],
      framer: [1],
      bubblegum: [1],
      pierre: [1, 3],
    };
    var root = document.documentElement;
    var ls = window.localStorage;
    var systemDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    var pref = null;
    try {
      pref = JSON.parse(ls.getItem('tarnwick-theme') || 'null');
    } catch (e) {
      pref = null;
    }
    var isDark;
    if (pref && typeof pref === 'object' && typeof pref.themeId === 'string') {
      var idx = typeof pref.variantIndex === 'number' ? pref.variantIndex : 0;
      var list = dark[pref.themeId];
      isDark = !!list && list.indexOf(idx) >= 0;
    } else if (ls.getItem('theme') === 'dark') {
      isDark = true;
    } else {
      isDark = systemDark;
    }
    if (isDark) root.classList.add('dark');

    if (ls.getItem('tarnwick-font') === 'atkinson') {
      var link = document.createElement('link');
      link.id = 'tarnwick-atkinson-fonts';
      link.rel = 'stylesheet';
      link.href =
        'https://fonts.googleapis.com/css2?family=Atkinson+Hyperlegible+Next:wght@400..800&family=Atkinson+Hyperlegible+Mono:wght@400;700&display=swap';
      document.head.appendChild(link);
      root.style.setProperty('--font-sans', "'Atkinson Hyperlegible Next', system-ui, sans-serif");
      root.style.setProperty('--font-mono', "'Atkinson Hyperlegible Mono', ui-monospace, monospace");
    }
  } catch (e) {
    // Storage or media queries unavailable: the application applies its defaults.
  }
})();
