// The context file tree: files grouped by their folders, with a folder that
// holds nothing but one other folder shown as one entry ("a/b/c").

export interface TreeFile {
  path: string;
}

export interface TreeNode<F extends TreeFile> {
  /** The shown name: one folder or file name, or a flattened chain "a/b". */
  name: string;
  /** The folder's or file's full path. */
  path: string;
  file: F | null;
  children: TreeNode<F>[];
}

function folder<F extends TreeFile>(name: string, path: string): TreeNode<F> {
  return { name, path, file: null, children: [] };
}

function flatten<F extends TreeFile>(node: TreeNode<F>): TreeNode<F> {
  node.children = node.children.map(flatten);
  while (node.file === null && node.children.length === 1 && node.children[0]!.file === null) {
    const only = node.children[0]!;
    node.name = node.name ? `${node.name}/${only.name}` : only.name;
    node.path = only.path;
    node.children = only.children;
  }
  return node;
}

function sortTree<F extends TreeFile>(node: TreeNode<F>): void {
  // Folders before files, each by name.
  node.children.sort((x, y) => Number(x.file !== null) - Number(y.file !== null) || x.name.localeCompare(y.name));
  for (const c of node.children) sortTree(c);
}

/**
 * The top-level entries of the tree of `files`. A top-level folder of
 * absolute paths is named by its whole path, written "~/..." below `home`
 * ("/home/u/.claude" shows as "~/.claude").
 */
export function buildTree<F extends TreeFile>(files: readonly F[], home: string | null = null): TreeNode<F>[] {
  const root = folder<F>('', '');
  const folders = new Map<string, TreeNode<F>>([['', root]]);
  for (const f of files) {
    const absolute = f.path.startsWith('/');
    const parts = f.path.split('/').filter((p) => p !== '');
    const name = parts.pop();
    if (name === undefined) continue;
    let parent = root;
    let at = '';
    for (const part of parts) {
      at = at || absolute ? `${at}/${part}` : part;
      let next = folders.get(at);
      if (!next) {
        next = folder<F>(part, at);
        folders.set(at, next);
        parent.children.push(next);
      }
      parent = next;
    }
    parent.children.push({ name, path: f.path, file: f, children: [] });
  }
  sortTree(root);
  const top = root.children.map(flatten);
  const h = home ? home.replace(/\/+$/, '') : '';
  for (const node of top) {
    if (node.file !== null || !node.path.startsWith('/')) continue;
    if (h && node.path === h) node.name = '~';
    else if (h && node.path.startsWith(`${h}/`)) node.name = `~${node.path.slice(h.length)}`;
    else node.name = node.path;
  }
  return top;
}
