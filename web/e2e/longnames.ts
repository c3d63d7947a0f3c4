// Claude Code sessions written for the browser tests, with the names real
// homes hold: projects, models, tools and files of 40 characters and more
// without a space, so that every place that has to cut, wrap or fit a name
// is exercised. `writeClaudeSession` writes one session of user prompts and
// assistant turns; `writeLongNamesHome` a home of 26 projects, more than a
// chart has colours for.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

/** One tool call of an assistant turn, answered in the next user record unless `pending`. */
export interface FixtureCall {
  name: string;
  input: Record<string, unknown>;
  pending?: boolean;
}

/** One prompt and the assistant's answer to it. */
export interface FixtureTurn {
  prompt: string;
  model: string;
  calls?: FixtureCall[];
  /** How the answer ended: "end_turn" (the default) or null for a turn cut off. */
  stop?: 'end_turn' | null;
  input?: number;
  output?: number;
}

export interface FixtureSession {
  id: string;
  /** The working folder; the index names the project after its last part. */
  cwd: string;
  /** When the first prompt was written; each record a second after the one before. */
  start: Date;
  turns: FixtureTurn[];
}

/** Writes the session where Claude Code keeps it below `home`; returns the file's path. */
export function writeClaudeSession(home: string, s: FixtureSession): string {
  const dir = join(home, '.claude/projects', s.cwd.replace(/[/_.]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const base = { isSidechain: false, userType: 'external', cwd: s.cwd, sessionId: s.id, version: '1.0.51' };
  const records: unknown[] = [];
  let parent: string | null = null;
  let tick = 0;
  const at = () => new Date(s.start.getTime() + 1000 * tick++).toISOString();
  const push = (uuid: string, rec: Record<string, unknown>) => {
    records.push({ ...base, parentUuid: parent, uuid, timestamp: at(), ...rec });
    parent = uuid;
  };
  s.turns.forEach((t, i) => {
    push(`${s.id}-u${i}`, { type: 'user', message: { role: 'user', content: t.prompt } });
    const calls = t.calls ?? [];
    const content = [
      { type: 'text', text: `Working on it: step ${i + 1}.` },
      ...calls.map((c, k) => ({ type: 'tool_use', id: `toolu_${s.id.slice(0, 8)}_${i}_${k}`, name: c.name, input: c.input })),
    ];
    push(`${s.id}-a${i}`, {
      type: 'assistant',
      message: {
        id: `msg_${s.id.slice(0, 8)}_${i}`,
        type: 'message',
        role: 'assistant',
        model: t.model,
        content,
        stop_reason: calls.length > 0 ? 'tool_use' : t.stop === undefined ? 'end_turn' : t.stop,
        stop_sequence: null,
        usage: { input_tokens: t.input ?? 12_000, cache_creation_input_tokens: 0, cache_read_input_tokens: 24_000, output_tokens: t.output ?? 8000 },
      },
    });
    const answered = calls.map((c, k) => ({ c, k })).filter(({ c }) => !c.pending);
    if (answered.length > 0) {
      push(`${s.id}-r${i}`, {
        type: 'user',
        message: { role: 'user', content: answered.map(({ k }) => ({ tool_use_id: `toolu_${s.id.slice(0, 8)}_${i}_${k}`, type: 'tool_result', content: 'done' })) },
      });
    }
  });
  const file = join(dir, `${s.id}.jsonl`);
  writeFileSync(file, records.map((r) => JSON.stringify(r)).join('\n') + '\n');
  return file;
}

// Parts the long names are made of; each name joins enough of them to pass 40 characters.
const words = [
  'payments', 'reconciliation', 'ledger', 'gateway', 'inventory', 'forecasting', 'warehouse', 'telemetry',
  'ingestion', 'pipeline', 'notification', 'dispatcher', 'customer', 'onboarding', 'analytics', 'exporter',
  'scheduler', 'migration', 'identity', 'federation', 'billing', 'settlement', 'catalogue', 'indexer',
  'document', 'renderer',
];

/** Twenty-six project names of 40 to 50 characters, without a space, each of its own words. */
export const longProjects: string[] = words.map((w, i) => {
  let name = `${w}_${words[(i + 7) % words.length]}_${words[(i + 13) % words.length]}`;
  for (let k = 17; name.length < 40; k += 5) name += `_${words[(i + k) % words.length]}`;
  return name;
});

/** Models the fixture's turns use: priced ones, one of 40 characters. */
export const longModel = 'nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B';
export const fixtureModels = ['claude-sonnet-4-20250514', 'claude-opus-4-6', 'claude-opus-4-7', 'claude-haiku-4-5-20251001', 'claude-sonnet-4-6', longModel];

/** A tool and a file of long names. */
export const longTool = 'mcp__payments_gateway_server__refund_charge_with_audit';
export const longFile = 'reconciliation_ledger_snapshot_exporter_v2.ts';

/** The id of the session of `longProjects[i]` in `writeLongNamesHome`. */
export const longNamesSessionId = (i: number) => `1a2b3c4d-0000-4000-8000-${String(i).padStart(12, '0')}`;

/**
 * A home of 26 projects of long names, one session each, all within the last
 * 20 days, the first project's the largest; the turns use every model of
 * `fixtureModels`, a shell command, a file read and the long MCP tool.
 */
export function writeLongNamesHome(home: string, now = new Date()): void {
  longProjects.forEach((name, i) => {
    const cwd = `/home/tester/work/${name}`;
    const prompts = Math.max(2, 28 - i);
    const turns: FixtureTurn[] = Array.from({ length: prompts }, (_, k) => {
      const model = fixtureModels[(i + k) % fixtureModels.length]!;
      const calls: FixtureCall[] =
        k % 3 === 0
          ? [{ name: 'Bash', input: { command: k % 2 === 0 ? 'npm test' : 'git status' } }]
          : k % 3 === 1
            ? [{ name: 'Read', input: { file_path: `${cwd}/src/${longFile}` } }]
            : [{ name: longTool, input: { charge_id: `ch_${i}_${k}` } }];
      return { prompt: `Continue with the ${name} work, part ${k + 1}`, model, calls, output: 4000 + 500 * k };
    });
    // Files of one name in four folders, and a risky command.
    if (i < 2) turns[0]!.calls!.push({ name: 'Read', input: { file_path: `${cwd}/services/${i === 0 ? 'api' : 'web'}/.env` } }, { name: 'Read', input: { file_path: `${cwd}/.env` } });
    if (i === 2) turns[0]!.calls!.push({ name: 'Bash', input: { command: 'rm -rf build/cache' } });
    // The last turn answers in words, so that the session waits for its
    // user; the fourth ends on a call never answered, the fifth cut off.
    const model = fixtureModels[i % fixtureModels.length]!;
    if (i === 3) turns.push({ prompt: 'Run the migrations', model, calls: [{ name: 'Bash', input: { command: 'make migrate' }, pending: true }] });
    else turns.push({ prompt: 'Summarise what changed', model, stop: i === 4 ? null : 'end_turn' });
    const day = new Date(now.getTime() - (1 + (i % 20)) * 86_400_000);
    day.setUTCHours(9, i, 0, 0);
    writeClaudeSession(home, { id: longNamesSessionId(i), cwd, start: day, turns });
  });
}
