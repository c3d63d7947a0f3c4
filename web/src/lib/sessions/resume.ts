// Resume commands of the agents that can pick a session up again in a
// terminal, quoted for a POSIX shell.

/** Agents with a resume command; Cursor's only comes from the server. */
export const resumeAgents = ['claude', 'codex', 'copilot', 'cursor', 'gemini', 'opencode', 'amp'] as const;

export function hasResumeCommand(agent: string): boolean {
  return (resumeAgents as readonly string[]).includes(agent);
}

const bareWord = /^[a-zA-Z0-9_][\w-]*$/;

/** The id as is when it is a plain word, else in single quotes (each ' written as '"'"'). */
export function shellQuote(text: string): string {
  if (bareWord.test(text)) return text;
  return `'${text.replaceAll("'", `'"'"'`)}'`;
}

export interface ClaudeResumeOptions {
  skipPermissions?: boolean;
  forkSession?: boolean;
  print?: boolean;
}

/** The command the page builds itself; null for agents without one (and for Cursor). */
export function resumeCommand(agent: string, sessionId: string, opts: ClaudeResumeOptions = {}): string | null {
  const raw = sessionId.startsWith(`${agent}:`) ? sessionId.slice(agent.length + 1) : sessionId;
  const id = shellQuote(raw);
  switch (agent) {
    case 'claude': {
      let cmd = `claude --resume ${id}`;
      if (opts.skipPermissions) cmd += ' --dangerously-skip-permissions';
      if (opts.forkSession) cmd += ' --fork-session';
      if (opts.print) cmd += ' --print';
      return cmd;
    }
    case 'codex':
      return `codex resume ${id}`;
    case 'copilot':
      return `copilot --resume=${id}`;
    case 'gemini':
      return `gemini --resume ${id}`;
    case 'opencode':
      return `opencode --session ${id}`;
    case 'amp':
      return `amp --resume ${id}`;
    default:
      return null;
  }
}

/** What the c key copies: the server's command (Cursor's behind "cd <cwd> && "), else the page's. */
export function copyKeyCommand(
  agent: string,
  sessionId: string,
  answer: { command?: string; cwd?: string } | null,
): string | null {
  if (answer?.command) {
    if (agent === 'cursor' && answer.cwd) return `cd ${shellQuote(answer.cwd)} && ${answer.command}`;
    return answer.command;
  }
  return resumeCommand(agent, sessionId);
}
