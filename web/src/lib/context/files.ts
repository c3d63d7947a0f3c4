// What the context page knows about file kinds: type labels, which files a
// rewrite may be proposed for, how a file is shown, and the filters.

import type { ContextFile } from '../api/context';

export const typeLabels: Record<string, string> = {
  context: 'Context',
  'agent-definition': 'Agent Definition',
  skill: 'Skill',
  command: 'Command',
  architecture: 'Architecture',
  rules: 'Rules',
  standard: 'Standard',
  plan: 'Plan',
  config: 'Config',
  custom: 'Custom',
};

const rewriteTypes = new Set(['context', 'agent-definition', 'skill', 'command', 'architecture', 'rules', 'standard', 'plan']);

export function typeLabel(type: string): string {
  return typeLabels[type] ?? type;
}

/** Instruction-style Markdown documents: a rewrite may be proposed for these only. */
export function canSuggestRewrite(f: Pick<ContextFile, 'name' | 'type'>): boolean {
  const name = f.name.toLowerCase();
  return (name.endsWith('.md') || name.endsWith('.mdc')) && rewriteTypes.has(f.type);
}

export type ViewKind = 'markdown' | 'json' | 'html' | 'code';

function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function viewKind(name: string): ViewKind {
  const ext = extension(name);
  if (ext === 'md' || ext === 'mdc' || ext === 'markdown') return 'markdown';
  if (ext === 'json') return 'json';
  if (ext === 'html' || ext === 'htm') return 'html';
  return 'code';
}

const codeLanguages: Record<string, string> = {
  toml: 'toml',
  yaml: 'yaml',
  yml: 'yaml',
  sh: 'bash',
  py: 'python',
  ts: 'typescript',
  js: 'javascript',
  json: 'json',
  html: 'html',
  htm: 'html',
  txt: 'text',
};

/** The highlighter's language for a file, or null for plain text. */
export function codeLanguage(name: string): string | null {
  const lang = codeLanguages[extension(name)] ?? extension(name);
  return lang && lang !== 'text' ? lang : null;
}

/** JSON re-indented by two spaces when it parses; the text as it is otherwise. */
export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export interface FileFilter {
  agents: string[];
  types: string[];
  text: string;
}

export function filterFiles(files: readonly ContextFile[], f: FileFilter): ContextFile[] {
  const text = f.text.trim().toLowerCase();
  return files.filter(
    (file) =>
      (f.agents.length === 0 || f.agents.includes(file.agent ?? '')) &&
      (f.types.length === 0 || f.types.includes(file.type)) &&
      (!text || file.name.toLowerCase().includes(text) || file.path.toLowerCase().includes(text)),
  );
}

/** The directory of an absolute path ("/" for a file at the root). */
export function dirName(path: string): string {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

/** The permission findings are kept for Claude settings files and MCP configurations. */
export function isPermissionSource(f: Pick<ContextFile, 'path'>): boolean {
  const parts = f.path.split('/');
  const n = parts[parts.length - 1] ?? '';
  if (n === 'settings.json' || n === 'settings.local.json') return parts[parts.length - 2] === '.claude';
  return n === '.mcp.json';
}

/** The modification time as a date: the list gives Unix seconds (older servers an RFC 3339 text). */
export function modTime(v: number | string | null | undefined): Date | null {
  if (v === null || v === undefined || v === '' || v === 0) return null;
  const d = typeof v === 'number' ? new Date(v * 1000) : new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The file's own name, without the folders the list may put before it. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}
