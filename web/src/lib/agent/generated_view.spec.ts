import { describe, expect, test } from 'vitest';
import { checkGeneratedView, type GeneratedViewCheck } from './generated_view';

const VERSION = 'This response uses an unsupported generated-view version.';
const CATALOG = 'This response uses an unsupported generated-view catalog.';
const DISPLAY = 'The generated view could not be displayed.';
const RENDER = 'Could not render this dashboard';

type Elements = Record<string, unknown>;
const view = (root: unknown, elements: unknown, extra: Record<string, unknown> = {}) => ({ version: 1, catalog: 'dashboard', spec: { root, elements }, ...extra });
const text = (t: string) => ({ type: 'Text', props: { text: t } });
const layout = (...children: unknown[]) => ({ type: 'Layout', children });

/** A chain of layouts l1 → l2 → … → l<n-1> ending in a text: n levels. */
function chain(levels: number): Elements {
  const els: Elements = {};
  for (let i = 1; i < levels; i++) els[`l${i}`] = layout(i + 1 < levels ? `l${i + 1}` : 'leaf');
  els['leaf'] = text('deep');
  return els;
}

/** One layout over n - 1 texts: n elements. */
function wide(n: number): Elements {
  const els: Elements = { root: layout() };
  const kids: string[] = [];
  for (let i = 1; i < n; i++) {
    els[`t${i}`] = text(`t${i}`);
    if (kids.length < 150) kids.push(`t${i}`);
  }
  els['root'] = layout(...kids);
  return els;
}

describe('generated view checks', () => {
  const errors: [string, unknown, string | undefined, string][] = [
    ['version 2', { version: 2, catalog: 'dashboard', spec: { root: 'a', elements: { a: text('x') } } }, 'accepted', VERSION],
    ['version as text', { version: '1', catalog: 'dashboard', spec: { root: 'a', elements: { a: text('x') } } }, undefined, VERSION],
    ['wrong catalog', { version: 1, catalog: 'chart', spec: { root: 'a', elements: { a: text('x') } } }, 'accepted', CATALOG],
    ['not an object', [1, 2], 'accepted', DISPLAY],
    ['a text', 'dashboard', undefined, DISPLAY],
    ['no spec', { version: 1, catalog: 'dashboard' }, 'accepted', DISPLAY],
    ['missing root', view(undefined, { a: text('x') }), 'accepted', DISPLAY],
    ['blank root', view('  ', { a: text('x') }), 'accepted', DISPLAY],
    ['elements an array', view('a', [text('x')]), 'accepted', DISPLAY],
    ['root not among the elements', view('b', { a: text('x') }), 'accepted', RENDER],
    ['201 elements', view('root', wide(201)), 'accepted', RENDER],
    ['depth 9', view('l1', chain(9)), 'accepted', RENDER],
    ['a cycle', view('a', { a: layout('b'), b: layout('c'), c: layout('a') }), 'accepted', RENDER],
    ['an element inside itself', view('a', { a: layout('a') }), undefined, RENDER],
    ['root of an unknown type', view('a', { a: { type: 'Iframe', props: { src: 'https://example.com' } } }), 'accepted', RENDER],
    ['root text without text', view('a', { a: { type: 'Text', props: {} } }), 'accepted', RENDER],
    // Nine shared children per level, four levels: 9^4 drawn nodes from 5 elements.
    ['shared children multiplying', view('a', { a: layout(...Array(9).fill('b')), b: layout(...Array(9).fill('c')), c: layout(...Array(9).fill('d')), d: layout(...Array(9).fill('e')), e: text('x') }), undefined, RENDER],
    ['rejected by the service', null, 'rejected', 'Dashboard unavailable'],
  ];
  test.each(errors)('%s', (_name, value, status, want) => {
    expect(checkGeneratedView(value, status)).toEqual({ kind: 'error', text: want });
  });

  const hidden: [string, unknown, string | null | undefined][] = [
    ['no value', undefined, undefined],
    ['null value', null, undefined],
    ['accepted without a value', null, 'accepted'],
    ['status absent', view('a', { a: text('x') }), 'absent'],
    ['unknown status', view('a', { a: text('x') }), 'pending'],
  ];
  test.each(hidden)('nothing is shown: %s', (_name, value, status) => {
    expect(checkGeneratedView(value, status)).toEqual({ kind: 'none' });
  });

  test.each([
    ['200 elements', view('root', wide(200))],
    ['depth 8', view('l1', chain(8))],
    ['a status null', view('a', { a: text('x') })],
  ])('at the limit: %s is drawn', (_name, value) => {
    expect(checkGeneratedView(value, null).kind).toBe('view');
  });

  test('a valid view becomes our own component tree; props outside the catalogue are not kept', () => {
    const v = view('main', {
      main: { type: 'Layout', props: { direction: 'row', title: 'Week', style: 'color:red', className: 'evil' }, children: ['head', 'figs', 'map', 'pie', 'tab'] },
      head: { type: 'Text', props: { text: 'Summary', variant: 'heading', href: 'javascript:alert(1)' } },
      figs: {
        type: 'FigureGrid',
        props: {
          items: [
            { label: 'Sessions', value: 42, detail: 'last 7 days', sparkline: [1, 'x', 3, 5] },
            { label: 'Cost', value: '$1.50', sparkline: [2] },
            { label: 'Sessions', value: 1 },
            { label: 'No value' },
          ],
        },
      },
      map: { type: 'Treemap', props: { title: 'By project', items: [{ name: 'web', value: 3 }, { name: 'api', value: 0 }, { label: 'cli', value: 1.5 }] } },
      pie: { type: 'Donut', props: { items: [{ label: 'claude', value: 2 }, { label: 'codex', value: -1 }] } },
      tab: { type: 'Table', props: { columns: ['Tool', 'Calls'], rows: [['Bash', 12, 'extra'], ['Read'], 'not a row'] } },
    });
    const got = checkGeneratedView(v, 'accepted');
    const want: GeneratedViewCheck = {
      kind: 'view',
      notes: [],
      root: {
        kind: 'layout',
        direction: 'row',
        title: 'Week',
        children: [
          { kind: 'text', text: 'Summary', variant: 'heading' },
          {
            kind: 'figures',
            items: [
              { label: 'Sessions', value: '42', detail: 'last 7 days', spark: [1, 3, 5] },
              { label: 'Cost', value: '$1.50' },
            ],
          },
          { kind: 'treemap', title: 'By project', items: [{ name: 'web', value: 3 }, { name: 'cli', value: 1.5 }] },
          { kind: 'donut', title: '', items: [{ name: 'claude', value: 2 }] },
          { kind: 'table', title: '', columns: ['Tool', 'Calls'], rows: [['Bash', '12'], ['Read', '']] },
        ],
      },
    };
    expect(got).toEqual(want);
  });

  test('dangling and undrawable children are dropped with a note; the rest is drawn', () => {
    const v = view('main', { main: layout('a', 'gone', 7, 'odd'), a: text('kept'), odd: { type: 'Script', props: { code: 'x' } } });
    expect(checkGeneratedView(v)).toEqual({
      kind: 'view',
      root: { kind: 'layout', direction: 'column', title: '', children: [{ kind: 'text', text: 'kept', variant: 'body' }] },
      notes: ['Left out a missing element "gone" of "main".', 'Left out a missing element "7" of "main".', 'Left out element "odd": unknown type "Script".'],
    });
  });

  test('an element named like an object built-in is not found through the prototype', () => {
    expect(checkGeneratedView(view('main', { main: layout('constructor', 'toString') }))).toEqual({
      kind: 'view',
      root: { kind: 'layout', direction: 'column', title: '', children: [] },
      notes: ['Left out a missing element "constructor" of "main".', 'Left out a missing element "toString" of "main".'],
    });
    expect(checkGeneratedView(view('toString', {}))).toEqual({ kind: 'error', text: RENDER });
  });

  test('long tables are cut with a note', () => {
    const rows = Array.from({ length: 130 }, (_, i) => [`r${i}`]);
    const got = checkGeneratedView(view('t', { t: { type: 'Table', props: { columns: ['Name'], rows } } }));
    expect(got.kind).toBe('view');
    if (got.kind !== 'view' || got.root.kind !== 'table') throw new Error('not a table');
    expect(got.root.rows).toHaveLength(100);
    expect(got.root.rows[99]).toEqual(['r99']);
    expect(got.notes).toEqual(['Showing the first 100 of 130 rows of element "t".']);
  });
});
