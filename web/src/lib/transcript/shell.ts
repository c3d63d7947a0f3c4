// Shell commands as a person reads them. Some agents record a command as its
// argument vector ("["bash","-lc","rg --files"]"); the transcript shows the
// command line that the vector runs instead.

// Shells whose "-c" form runs the next argument as a command line.
const shells = new Set(['bash', 'sh', 'zsh', 'dash', 'ksh', 'fish']);

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// One argument as it would be typed: bare when it holds only safe
// characters, else in single quotes.
function quoteArg(arg: string): string {
  if (arg !== '' && /^[\w@%+=:,./-]+$/.test(arg)) return arg;
  return `'${arg.replace(/'/g, `'\\''`)}'`;
}

/**
 * The command line that an argument vector runs: for `bash -lc CMD` and
 * `sh -c CMD` (any shell, any flag cluster holding "c") the command CMD
 * itself, else the arguments joined, quoted where needed.
 */
export function argvCommand(argv: readonly string[]): string {
  const shell = argv[0] === undefined ? '' : baseName(argv[0]);
  if (shells.has(shell)) {
    for (let i = 1; i < argv.length - 1; i++) {
      const flag = argv[i]!;
      if (!/^-[a-zA-Z]+$/.test(flag)) break;
      if (flag.includes('c')) return argv[i + 1]!;
    }
  }
  return argv.map(quoteArg).join(' ');
}

/** An argument vector written as JSON ("["ls","-la"]"); null for any other text. */
export function parseArgv(text: string): string[] | null {
  const t = text.trim();
  if (!t.startsWith('[') || !t.endsWith(']')) return null;
  try {
    const v: unknown = JSON.parse(t);
    if (Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'string')) return v as string[];
  } catch {
    return null; // not JSON after all: the text stays as written
  }
  return null;
}

/**
 * A tool block's "$ ..." lines with every argument vector read as the
 * command it runs; other text is kept as it is.
 */
export function readableShellLines(content: string): string {
  return content
    .split('\n')
    .map((line) => {
      if (!line.startsWith('$ ')) return line;
      const argv = parseArgv(line.slice(2));
      return argv ? `$ ${argvCommand(argv)}` : line;
    })
    .join('\n');
}

/**
 * The start of an argument vector written as JSON that was cut short (the
 * shell-pattern report keeps a command's first 80 bytes): the arguments
 * up to the cut, the last one as far as it got; null for any other text.
 */
function parseArgvStart(text: string): string[] | null {
  const t = text.trimStart();
  if (!t.startsWith('[')) return null;
  const args: string[] = [];
  let i = 1;
  const space = () => {
    while (i < t.length && /\s/.test(t[i]!)) i++;
  };
  for (;;) {
    space();
    if (i >= t.length) return args.length > 0 ? args : null;
    if (t[i] !== '"') return null;
    let arg = '';
    for (i++; i < t.length && t[i] !== '"'; i++) {
      if (t[i] !== '\\') {
        arg += t[i];
        continue;
      }
      const next = t[i + 1];
      // An escape cut in two ends the argument where the cut is.
      if (next === undefined) break;
      if (next === 'u') {
        const hex = t.slice(i + 2, i + 6);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) break;
        arg += String.fromCharCode(parseInt(hex, 16));
        i += 5;
        continue;
      }
      const simple: Record<string, string> = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
      if (simple[next] === undefined) return null;
      arg += simple[next];
      i++;
    }
    args.push(arg);
    if (i >= t.length) return args;
    i++;
    space();
    if (i >= t.length || t[i] === ']') return args;
    if (t[i] !== ',') return null;
    i++;
  }
}

/**
 * A counted shell command as the user typed it: an argument vector
 * (whole, or cut short by the report) as the command line it runs, its
 * first line only, as the other agents' commands are counted; any other
 * text as it is.
 */
export function readableCommand(text: string): string {
  const argv = parseArgv(text) ?? parseArgvStart(text);
  if (!argv || argv.length === 0 || argv.every((a) => a === '')) return text;
  return argvCommand(argv).split('\n')[0]!;
}
