import { afterEach, describe, expect, test } from 'vitest';
import { cleanup, render } from '../test_render';
import GeneratedView from './GeneratedView.svelte';

const show = (props: { value: unknown; status?: string }): HTMLElement => render(GeneratedView, props);
afterEach(cleanup);

const markup = '<img src=x onerror="alert(1)"><b>bold</b>';
const evil = {
  version: 1,
  catalog: 'dashboard',
  spec: {
    root: 'main',
    elements: {
      main: { type: 'Layout', props: { title: markup, style: 'background:url(https://evil.test/x)', class: 'x' }, children: ['t', 'f', 'm', 'd', 'tab', 'gone'] },
      t: { type: 'Text', props: { text: markup, href: 'https://evil.test/', onclick: 'alert(1)' } },
      f: { type: 'FigureGrid', props: { items: [{ label: '<i>Sessions</i>', value: '<script>x()</script>', sparkline: [1, 4, 2] }] } },
      m: { type: 'Treemap', props: { title: 'By project', items: [{ name: '<a href="https://evil.test">web</a>', value: 5 }] } },
      d: { type: 'Donut', props: { title: 'Agents', items: [{ label: '<u>claude</u>', value: 2 }, { label: 'codex', value: 1 }] } },
      tab: { type: 'Table', props: { columns: ['<th>Tool</th>'], rows: [['<a href="javascript:alert(1)">Bash</a>']] } },
    },
  },
};

describe('generated view', () => {
  test("a view's texts containing markup stay text, and nothing of the view loads, links or styles", () => {
    const root = show({ value: evil, status: 'accepted' });
    const view = root.querySelector('[data-testid="generated-view"]')!;
    expect(view).toBeTruthy();
    // Not one element the markup names was made.
    expect(view.querySelectorAll('img, b, i, u, a, script, iframe')).toHaveLength(0);
    expect(view.querySelector('h4')!.textContent).toBe(markup);
    expect(view.querySelector('p.text')!.textContent).toBe(markup);
    expect(view.querySelector('dt')!.textContent).toBe('<i>Sessions</i>');
    expect(view.querySelector('dd')!.textContent).toBe('<script>x()</script>');
    expect(view.querySelector('.spark svg path')).toBeTruthy();
    expect(view.querySelector('[data-kind="treemap"] title')!.textContent).toBe('<a href="https://evil.test">web</a>: 5');
    expect([...view.querySelectorAll('[data-kind="donut"] .legend .name')].map((n) => n.textContent)).toEqual(['<u>claude</u>', 'codex']);
    expect(view.querySelector('th')!.textContent).toBe('<th>Tool</th>');
    expect(view.querySelector('td')!.textContent).toBe('<a href="javascript:alert(1)">Bash</a>');
    // No element carries an address, a style or a handler (texts of the view
    // may appear in labels such as aria-label or title, as text).
    const addressing = new Set(['href', 'xlink:href', 'src', 'srcset', 'action', 'formaction', 'poster', 'data', 'style']);
    for (const el of view.querySelectorAll('*')) {
      for (const a of el.getAttributeNames()) {
        expect(a.startsWith('on') || addressing.has(a), `${el.tagName} ${a}`).toBe(false);
      }
      expect(el.classList.contains('x'), el.tagName).toBe(false);
    }
    expect(view.querySelector('.notes li')!.textContent).toBe('Left out a missing element "gone" of "main".');
  });

  test.each([
    [{ version: 2, catalog: 'dashboard', spec: {} }, 'accepted', 'This response uses an unsupported generated-view version.'],
    [{ version: 1, catalog: 'dashboard', spec: { root: 'a', elements: { a: { type: 'Layout', children: ['a'] } } } }, undefined, 'Could not render this dashboard'],
  ])('an unusable view shows its error text beside the heading', (value, status, text) => {
    const root = show({ value, status });
    expect(root.querySelector('[data-testid="generated-view"]')).toBeNull();
    const err = root.querySelector('[data-testid="generated-view-error"]')!;
    expect(err.querySelector('strong')!.textContent).toBe('Dashboard unavailable');
    expect(err.querySelector('span')!.textContent).toBe(text);
  });

  test('a turn without a view draws nothing', () => {
    expect(show({ value: null }).innerHTML.replace(/<!---->/g, '').trim()).toBe('');
  });
});
