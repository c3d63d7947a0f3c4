// Checks on the dashboards the hosted agent generates for an answer.
//
// A turn's `generated_ui` comes from the hosted service, so nothing in it is
// trusted: it is checked here and turned into a small tree of our own
// component descriptions, and only those reach the page. No HTML, style,
// class name or address from the value is kept; every text stays text.
//
// Accepted form:
//   { "version": 1, "catalog": "dashboard",
//     "spec": { "root": "<id>", "elements": { "<id>": <element>, … } } }
// an element being { "type": <type>, "props": {…}, "children": ["<id>", …] }
// with one of these types and props:
//   "Layout"     direction ("row" | "column", default "column"), title
//   "Text"       text, variant ("title" | "heading" | "body" | "caption")
//   "FigureGrid" items: [{ label, value, detail, sparkline: [numbers] }]
//   "Treemap"    title, items: [{ name, value }]
//   "Donut"      title, items: [{ label, value }]
//   "Table"      title, columns: [texts], rows: [[cells]]
// Only a layout has children.

export interface ViewFigure {
  label: string;
  value: string;
  detail?: string;
  spark?: number[];
}

export interface ViewSlice {
  name: string;
  value: number;
}

export type ViewNode =
  | { kind: 'layout'; direction: 'row' | 'column'; title: string; children: ViewNode[] }
  | { kind: 'text'; text: string; variant: 'title' | 'heading' | 'body' | 'caption' }
  | { kind: 'figures'; items: ViewFigure[] }
  | { kind: 'treemap'; title: string; items: ViewSlice[] }
  | { kind: 'donut'; title: string; items: ViewSlice[] }
  | { kind: 'table'; title: string; columns: string[]; rows: string[][] };

/** What to show for a turn's generated view. */
export type GeneratedViewCheck =
  | { kind: 'none' }
  | { kind: 'error'; text: string }
  | { kind: 'view'; root: ViewNode; notes: string[] };

export const maxViewElements = 200;
export const maxViewDepth = 8;
// A view may name one element from several places; drawn nodes are capped
// too so that shared children cannot multiply into a huge page.
const maxDrawnNodes = 200;
const maxFigures = 24;
const maxSparkPoints = 200;
const maxTreemapItems = 60;
const maxDonutItems = 12;
const maxTableColumns = 12;
const maxTableRows = 100;

export const unsupportedVersionText = 'This response uses an unsupported generated-view version.';
export const unsupportedCatalogText = 'This response uses an unsupported generated-view catalog.';
export const undisplayableText = 'The generated view could not be displayed.';
export const unrenderableText = 'Could not render this dashboard';
export const unavailableTitle = 'Dashboard unavailable';

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const numberText = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

/** A text or a finite number as display text; null for anything else. */
function textOf(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return numberText.format(v);
  return null;
}

function optText(v: unknown): string {
  return textOf(v) ?? '';
}

function quoted(id: string): string {
  return JSON.stringify(id.length > 60 ? `${id.slice(0, 60)}…` : id);
}

class Unrenderable extends Error {}

/**
 * Turns one element's props into a leaf node, or says why it cannot be
 * drawn. Lists longer than the page shows are cut, with a note.
 */
function leaf(type: string, props: Json, notes: string[], id: string): ViewNode | string {
  const cut = <T>(list: T[], max: number, what: string): T[] => {
    if (list.length <= max) return list;
    notes.push(`Showing the first ${max} of ${list.length} ${what} of element ${quoted(id)}.`);
    return list.slice(0, max);
  };
  switch (type) {
    case 'Text': {
      const text = textOf(props['text']);
      if (text === null) return 'a text needs "text"';
      const v = props['variant'];
      const variant = v === 'title' || v === 'heading' || v === 'caption' ? v : 'body';
      return { kind: 'text', text, variant };
    }
    case 'FigureGrid': {
      const raw = props['items'];
      if (!Array.isArray(raw)) return 'a figure grid needs "items"';
      const seen = new Set<string>();
      const items: ViewFigure[] = [];
      for (const it of raw) {
        if (!isObject(it)) continue;
        const label = textOf(it['label']);
        const value = textOf(it['value']);
        // The grid keys its cards by label.
        if (label === null || value === null || seen.has(label)) continue;
        seen.add(label);
        const f: ViewFigure = { label, value };
        const detail = textOf(it['detail']);
        if (detail) f.detail = detail;
        const spark = it['sparkline'];
        if (Array.isArray(spark)) {
          const points = spark.filter((p): p is number => typeof p === 'number' && Number.isFinite(p)).slice(0, maxSparkPoints);
          if (points.length >= 2) f.spark = points;
        }
        items.push(f);
      }
      if (items.length === 0) return 'a figure grid needs figures with a label and a value';
      return { kind: 'figures', items: cut(items, maxFigures, 'figures') };
    }
    case 'Treemap':
    case 'Donut': {
      const raw = props['items'];
      if (!Array.isArray(raw)) return `a ${type.toLowerCase()} needs "items"`;
      const seen = new Set<string>();
      const items: ViewSlice[] = [];
      for (const it of raw) {
        if (!isObject(it)) continue;
        const name = textOf(it['name'] ?? it['label']);
        const value = it['value'];
        if (name === null || seen.has(name) || typeof value !== 'number' || !Number.isFinite(value) || value <= 0) continue;
        seen.add(name);
        items.push({ name, value });
      }
      if (items.length === 0) return `a ${type.toLowerCase()} needs items with a name and a positive value`;
      const title = optText(props['title']);
      return type === 'Treemap'
        ? { kind: 'treemap', title, items: cut(items, maxTreemapItems, 'items') }
        : { kind: 'donut', title, items: cut(items, maxDonutItems, 'items') };
    }
    case 'Table': {
      const cols = props['columns'];
      const rows = props['rows'];
      if (!Array.isArray(cols) || !Array.isArray(rows)) return 'a table needs "columns" and "rows"';
      const columns = cut(cols.map(optText), maxTableColumns, 'columns');
      if (columns.length === 0) return 'a table needs columns';
      const body = rows.filter(Array.isArray).map((r: unknown[]) => columns.map((_, i) => optText(r[i])));
      return { kind: 'table', title: optText(props['title']), columns, rows: cut(body, maxTableRows, 'rows') };
    }
    default:
      return `unknown type ${quoted(type)}`;
  }
}

/** Builds the drawn tree from the root, or throws Unrenderable. */
function build(elements: Json, rootId: string, notes: string[]): ViewNode {
  let drawn = 0;
  const path = new Set<string>();
  const visit = (id: string, depth: number): ViewNode | string => {
    if (depth > maxViewDepth) throw new Unrenderable(`nested deeper than ${maxViewDepth}`);
    if (path.has(id)) throw new Unrenderable(`element ${quoted(id)} contains itself`);
    if (++drawn > maxDrawnNodes) throw new Unrenderable('too many elements to draw');
    const el = elements[id];
    if (!isObject(el)) return 'not an object';
    const type = el['type'];
    if (typeof type !== 'string') return 'no type';
    const props = isObject(el['props']) ? el['props'] : {};
    if (type !== 'Layout') return leaf(type, props, notes, id);
    path.add(id);
    const children: ViewNode[] = [];
    const refs = Array.isArray(el['children']) ? el['children'] : [];
    for (const ref of refs) {
      if (typeof ref !== 'string' || !Object.hasOwn(elements, ref)) {
        notes.push(`Left out a missing element ${quoted(typeof ref === 'string' ? ref : String(JSON.stringify(ref)))} of ${quoted(id)}.`);
        continue;
      }
      const child = visit(ref, depth + 1);
      if (typeof child === 'string') notes.push(`Left out element ${quoted(ref)}: ${child}.`);
      else children.push(child);
    }
    path.delete(id);
    const d = props['direction'];
    return { kind: 'layout', direction: d === 'row' ? 'row' : 'column', title: optText(props['title']), children };
  };
  const root = visit(rootId, 1);
  if (typeof root === 'string') throw new Unrenderable(`the root ${root}`);
  return root;
}

/**
 * Decides what a turn shows for its generated view: nothing, an error text,
 * or a checked tree with notes on what was left out. `status` is the turn's
 * `generated_ui_status`; without one a present value counts as accepted.
 */
export function checkGeneratedView(value: unknown, status?: string | null): GeneratedViewCheck {
  if (status === 'rejected') return { kind: 'error', text: unavailableTitle };
  const present = value !== undefined && value !== null;
  if (!present || (status !== undefined && status !== null && status !== 'accepted')) return { kind: 'none' };
  if (!isObject(value)) return { kind: 'error', text: undisplayableText };
  if (value['version'] !== 1) return { kind: 'error', text: unsupportedVersionText };
  if (value['catalog'] !== 'dashboard') return { kind: 'error', text: unsupportedCatalogText };
  const spec = value['spec'];
  if (!isObject(spec)) return { kind: 'error', text: undisplayableText };
  const root = spec['root'];
  const elements = spec['elements'];
  if (typeof root !== 'string' || root.trim() === '' || !isObject(elements)) return { kind: 'error', text: undisplayableText };
  if (Object.keys(elements).length > maxViewElements || !Object.hasOwn(elements, root)) return { kind: 'error', text: unrenderableText };
  const notes: string[] = [];
  try {
    return { kind: 'view', root: build(elements, root, notes), notes };
  } catch (e) {
    if (e instanceof Unrenderable) return { kind: 'error', text: unrenderableText };
    throw e;
  }
}
