// What a page view must not show, read from what the browser laid out and
// painted: a page wider than the screen, text that runs out of its box,
// chart series or treemap neighbours whose colours are hard to tell apart,
// tile text of too little contrast, and tables whose figures are out of
// sight or whose names break where they did not have to.
import type { Page } from 'playwright-core';

/** The least colour distance of two series on one chart, CIE76 (ΔE*ab, Lab under D65). */
export const minSeriesDistance = 25;
/** The least contrast of a treemap tile's text against its fill (WCAG, normal text). */
export const minTileContrast = 4.5;

/**
 * Every fault of the view, as text; `phone` adds the checks of a narrow
 * screen's tables. Runs in the page, on what is drawn now.
 */
export async function viewFaults(page: Page, phone: boolean): Promise<string[]> {
  return page.evaluate(
    ({ phone, minDistance, minContrast }) => {
      const out: string[] = [];
      const describe = (el: Element) => {
        const id = el.closest('[data-testid]')?.getAttribute('data-testid');
        const text = (el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 60);
        return `${id ? `${id} ` : ''}${el.localName}${text ? ` "${text}"` : ''}`;
      };
      const visible = (el: Element) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
      };

      // ---- Colours as painted ----
      type RGB = [number, number, number];
      const probe = document.createElement('canvas').getContext('2d')!;
      const rgbaOf = (css: string): [number, number, number, number] | null => {
        probe.clearRect(0, 0, 1, 1);
        probe.fillStyle = '#000';
        probe.fillStyle = css;
        probe.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
        return css === 'none' || css === '' ? null : [r!, g!, b!, a! / 255];
      };
      const over = (top: [number, number, number, number], alpha: number, under: RGB): RGB => {
        const a = top[3] * alpha;
        return [0, 1, 2].map((i) => top[i]! * a + under[i]! * (1 - a)) as RGB;
      };
      // The opaque background behind an element: the nearest ancestor's.
      const backdrop = (el: Element): RGB => {
        for (let e: Element | null = el; e; e = e.parentElement) {
          const c = rgbaOf(getComputedStyle(e).backgroundColor);
          if (c && c[3] > 0.99) return [c[0], c[1], c[2]];
        }
        return [255, 255, 255];
      };
      // A shape's colour as painted: its fill (or stroke, for a line
      // without one) with its opacities over what lies behind it.
      const painted = (el: Element): RGB | null => {
        const s = getComputedStyle(el);
        const useStroke = s.fill === 'none';
        const c = rgbaOf(useStroke ? s.stroke : el instanceof SVGElement ? s.fill : s.backgroundColor);
        if (!c) return null;
        const alpha = parseFloat(useStroke ? s.strokeOpacity : s.fillOpacity) * parseFloat(s.opacity);
        return over(c, Number.isFinite(alpha) ? alpha : 1, backdrop(el));
      };
      const linear = (v: number) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      const lab = (rgb: RGB) => {
        const [r, g, b] = rgb.map(linear) as RGB;
        const f = (t: number) => (t > 216 / 24389 ? Math.cbrt(t) : (24389 / 27 * t + 16) / 116);
        const x = f((0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047);
        const y = f(0.2126729 * r + 0.7151522 * g + 0.072175 * b);
        const z = f((0.0193339 * r + 0.119192 * g + 0.9503041 * b) / 1.08883);
        return [116 * y - 16, 500 * (x - y), 200 * (y - z)];
      };
      const deltaE = (a: RGB, b: RGB) => {
        const p = lab(a);
        const q = lab(b);
        return Math.hypot(p[0]! - q[0]!, p[1]! - q[1]!, p[2]! - q[2]!);
      };
      const luminance = (c: RGB) => {
        const [r, g, b] = c.map(linear) as RGB;
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const contrast = (a: RGB, b: RGB) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
        return (hi + 0.05) / (lo + 0.05);
      };
      const hex = (c: RGB) => `#${c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;

      // ---- The page's width and its text ----
      if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push(`the page is ${document.documentElement.scrollWidth}px wide on a ${window.innerWidth}px screen`);
      for (const el of document.querySelectorAll('body *')) {
        if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml' || !visible(el)) continue;
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? '').trim() !== '');
        const s = getComputedStyle(el);
        if (!own || s.display.startsWith('inline') || s.overflowX !== 'visible') continue;
        // Text that runs out of its box: past the box of an element that does not clip it.
        if (el.scrollWidth > el.clientWidth + 1) out.push(`${describe(el)} runs ${el.scrollWidth - el.clientWidth}px past its box`);
      }

      // ---- Charts ----
      for (const chart of document.querySelectorAll('[data-chart]')) {
        const kind = chart.getAttribute('data-chart') ?? '';
        // The heat maps shade one measure; every other chart tells series apart by colour.
        if (kind === 'calendar' || kind === 'hour-grid' || !visible(chart)) continue;
        const where = `${chart.closest('[data-testid^="card-"]')?.getAttribute('data-testid') ?? 'chart'} ${kind}`;
        const colours = new Map<string, RGB>();
        for (const mark of chart.querySelectorAll('[data-series]')) {
          const name = mark.getAttribute('data-series') ?? '';
          const r = mark.getBoundingClientRect();
          if (colours.has(name) || !(r.width > 0 || r.height > 0)) continue;
          const c = painted(mark);
          if (c) colours.set(name, c);
        }
        const named = [...colours];
        // A chart of one colour names its series beside each mark; one of several colours must keep them apart.
        if (new Set(named.map(([, c]) => hex(c))).size > 1) {
          for (let i = 0; i < named.length; i++) {
            for (let j = i + 1; j < named.length; j++) {
              const d = deltaE(named[i]![1], named[j]![1]);
              if (d < minDistance) out.push(`${where}: ${named[i]![0]} ${hex(named[i]![1])} and ${named[j]![0]} ${hex(named[j]![1])} are ΔE ${d.toFixed(1)} apart`);
            }
          }
        }
        if (kind !== 'treemap') continue;
        const tiles = [...chart.querySelectorAll('rect[data-series]')].map((rect) => ({ rect, box: rect.getBoundingClientRect(), colour: painted(rect)! }));
        // Tiles that share an edge (drawn with a 2-pixel gap between them).
        for (let i = 0; i < tiles.length; i++) {
          for (let j = i + 1; j < tiles.length; j++) {
            const [a, b] = [tiles[i]!.box, tiles[j]!.box];
            const side = (Math.abs(a.right - b.left) < 3.5 || Math.abs(b.right - a.left) < 3.5) && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
            const stacked = (Math.abs(a.bottom - b.top) < 3.5 || Math.abs(b.bottom - a.top) < 3.5) && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1;
            const d = deltaE(tiles[i]!.colour, tiles[j]!.colour);
            if ((side || stacked) && d < minDistance) {
              out.push(`${where}: neighbours ${tiles[i]!.rect.getAttribute('data-series')} and ${tiles[j]!.rect.getAttribute('data-series')} are ΔE ${d.toFixed(1)} apart`);
            }
          }
        }
        // Each tile's text inside its tile, readable on its fill.
        for (const t of tiles) {
          for (const text of t.rect.parentElement?.querySelectorAll('text') ?? []) {
            const box = text.getBoundingClientRect();
            const label = `${where}: "${text.textContent}"`;
            if (box.right > t.box.right + 0.5 || box.bottom > t.box.bottom + 0.5) out.push(`${label} runs out of its tile`);
            const fill = rgbaOf(getComputedStyle(text).fill);
            const ratio = fill ? contrast(over(fill, 1, t.colour), t.colour) : 0;
            if (ratio < minContrast) out.push(`${label} has a contrast of ${ratio.toFixed(2)} on its tile`);
          }
        }
      }

      // ---- Tables on a phone: the figures in view, names whole where they fit ----
      if (phone) {
        for (const scroller of document.querySelectorAll<HTMLElement>('[data-testid="table-scroll"]')) {
          const table = scroller.querySelector('table');
          if (!table || !visible(scroller)) continue;
          const where = scroller.closest('[data-testid^="card-"]')?.getAttribute('data-testid') ?? 'table';
          scroller.scrollLeft = 0;
          const box = scroller.getBoundingClientRect();
          const right = Math.min(box.right, window.innerWidth);
          const body = [...table.tBodies].flatMap((b) => [...b.rows]);
          const head = table.tHead?.rows[0];
          // The table's figure column: the first after its names whose every cell is a figure.
          const columns = head ? head.cells.length : 0;
          const figure = [...Array(columns).keys()].slice(1).find((k) => body.length > 0 && body.every((r) => /^[<$€£\d–—-]/.test((r.cells[k]?.textContent ?? '').trim())));
          if (figure !== undefined) {
            const cell = head!.cells[figure]!.getBoundingClientRect();
            if (cell.right > right + 0.5 || cell.left < box.left - 0.5) out.push(`${where}: its figure column "${head!.cells[figure]!.textContent}" is out of view`);
          }
          const range = document.createRange();
          for (const cell of table.querySelectorAll('td')) {
            const name = (cell.textContent ?? '').trim();
            if (!name || /\s/.test(name)) continue;
            // Each character's line, and the width of the name on one line.
            const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
            const tops: number[] = [];
            let width = 0;
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              for (let i = 0; i < (n.textContent ?? '').length; i++) {
                range.setStart(n, i);
                range.setEnd(n, i + 1);
                const r = range.getClientRects()[0];
                if (!r) continue;
                tops.push(Math.round(r.top));
                width += r.width;
              }
            }
            const lines = new Set(tops).size;
            if (lines < 2) continue;
            if (width <= box.width / 2) out.push(`${where}: "${name}" breaks though it fits half the table's width (${Math.round(width)}px of ${Math.round(box.width)}px)`);
            const cut = name.lastIndexOf('-');
            const last = tops.slice(cut + 1).filter((t, i, all) => all.indexOf(t) === i);
            if (cut > 0 && last.length > 1) out.push(`${where}: "${name}" breaks inside its last part "${name.slice(cut + 1)}"`);
          }
        }
      }
      return out;
    },
    { phone, minDistance: minSeriesDistance, minContrast: minTileContrast },
  );
}
