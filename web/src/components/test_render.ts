// Mounting components in the component specs: `render` mounts into a fresh
// element of the document and flushes; `cleanup` (each spec's afterEach)
// unmounts everything rendered since and empties the document.
import { flushSync, mount, unmount } from 'svelte';

let mounted: Record<string, unknown>[] = [];

export function render<P extends Record<string, unknown>>(
  c: Parameters<typeof mount<P, Record<string, unknown>>>[0],
  props: P,
): HTMLElement {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(c, { target, props }));
  flushSync();
  return target;
}

export function cleanup(): void {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
}
