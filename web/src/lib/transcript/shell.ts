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
