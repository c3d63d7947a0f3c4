// The session header's resume, copy and open actions, as outcomes to show.

import { copyText } from '../clipboard';
import type { Session } from '../api/endpoints';
import { openSessionIn, resumeSession, sessionDirectory, type Opener } from '../api/sessions';
import { copyKeyCommand, hasResumeCommand, resumeCommand } from './resume';

/** Resumes in a terminal opener (or the default one); copies the command when nothing launched. */
export async function resumeIn(s: Session, opener: Opener | null): Promise<string> {
  try {
    const answer = await resumeSession(s.id, opener ? { opener_id: opener.id } : {});
    if (answer.launched) return `Resumed in ${answer.terminal || opener?.name || 'terminal'}`;
    if (answer.command) return (await copyText(answer.command)) ? 'Command copied!' : 'Failed';
    return 'Failed';
  } catch (err) {
    console.warn('resume failed', err);
    const cmd = resumeCommand(s.agent, s.id);
    if (cmd && (await copyText(cmd))) return 'Command copied!';
    return 'Failed';
  }
}

/** "Copy command": the server's command as it is, else the page's. */
export async function copyResumeCommand(s: Session): Promise<string> {
  let cmd: string | null = null;
  try {
    cmd = (await resumeSession(s.id, { command_only: true })).command ?? null;
  } catch (err) {
    console.warn('resume command failed', err);
  }
  cmd ??= resumeCommand(s.agent, s.id);
  if (!cmd) return 'Not supported';
  return (await copyText(cmd)) ? 'Command copied!' : 'Failed';
}

/** The c key: silent; only for agents with a resume command. */
export async function copyResumeKey(s: Session): Promise<void> {
  if (!hasResumeCommand(s.agent)) return;
  let answer: { command?: string; cwd?: string } | null = null;
  try {
    answer = await resumeSession(s.id, { command_only: true });
  } catch {
    answer = null; // the page's own command below
  }
  const cmd = copyKeyCommand(s.agent, s.id, answer);
  if (cmd) await copyText(cmd);
}

export async function openIn(s: Session, opener: Opener): Promise<string> {
  try {
    await openSessionIn(s.id, opener.id);
    return `Opened in ${opener.name}`;
  } catch (err) {
    console.warn('open failed', err);
    return 'Failed to open';
  }
}

export async function copyDirectory(s: Session): Promise<string> {
  let path = '';
  try {
    path = await sessionDirectory(s.id);
  } catch {
    path = s.cwd ?? '';
  }
  if (!path) return 'No path available';
  return (await copyText(path)) ? 'Path copied!' : 'Failed';
}
