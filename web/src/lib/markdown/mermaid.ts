// Diagrams of fenced "mermaid" blocks, drawn by the diagram library loaded on
// first use. Documents are local files an agent may have written, so the
// library runs in its strict mode: no scripts or click handlers in a diagram,
// labels sanitised.

type Mermaid = (typeof import('mermaid'))['default'];

let loaded: Promise<Mermaid> | null = null;
let counter = 0;

function load(): Promise<Mermaid> {
  loaded ??= import('mermaid').then((m) => m.default);
  return loaded;
}

/** Draws a diagram; resolves with its SVG markup. */
export async function renderDiagram(source: string, scheme: 'light' | 'dark'): Promise<string> {
  const mermaid = await load();
  mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: scheme === 'dark' ? 'dark' : 'default' });
  counter += 1;
  const { svg } = await mermaid.render(`tw-diagram-${counter}`, source);
  return svg;
}
