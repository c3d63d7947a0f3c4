// Where each agent's sessions are read from, and how a user points Tarnwick
// at other folders: the agent's list in config.toml and its environment
// variable (which replaces the list). The same names the program's agent
// registry and `tarnwick help` use.

import { agentInfo } from '../agents';

/** Agent id, config.toml key, environment variable; in the registry's order. */
export const agentSettingNames: readonly (readonly [agent: string, configKey: string, envVar: string])[] = [
  ['claude', 'claude_project_dirs', 'CLAUDE_PROJECTS_DIR'],
  ['codex', 'codex_sessions_dirs', 'CODEX_SESSIONS_DIR'],
  ['copilot', 'copilot_dirs', 'COPILOT_DIR'],
  ['gemini', 'gemini_dirs', 'GEMINI_DIR'],
  ['opencode', 'opencode_dirs', 'OPENCODE_DIR'],
  ['cursor', 'cursor_project_dirs', 'CURSOR_PROJECTS_DIR'],
  ['amp', 'amp_dirs', 'AMP_DIR'],
  ['zencoder', 'zencoder_dirs', 'ZENCODER_DIR'],
  ['iflow', 'iflow_dirs', 'IFLOW_DIR'],
  ['vscode-copilot', 'vscode_copilot_dirs', 'VSCODE_COPILOT_DIR'],
  ['pi', 'pi_dirs', 'PI_DIR'],
  ['openclaw', 'openclaw_dirs', 'OPENCLAW_DIR'],
  ['kimi', 'kimi_dirs', 'KIMI_DIR'],
  ['kiro', 'kiro_dirs', 'KIRO_SESSIONS_DIR'],
  ['kiro-ide', 'kiro_ide_dirs', 'KIRO_IDE_DIR'],
  ['cortex', 'cortex_dirs', 'CORTEX_DIR'],
  ['hermes', 'hermes_sessions_dirs', 'HERMES_SESSIONS_DIR'],
  ['warp', 'warp_dirs', 'WARP_DIR'],
  ['positron', 'positron_dirs', 'POSITRON_DIR'],
  ['factory', 'factory_sessions_dirs', 'FACTORY_SESSIONS_DIR'],
  ['cowork', 'claude_cowork_dirs', 'CLAUDE_COWORK_DIR'],
  ['mastracode', 'mastracode_dirs', 'MASTRACODE_DIR'],
  ['devin', 'devin_dirs', 'DEVIN_DIR'],
];

export interface AgentSource {
  agent: string;
  label: string;
  dirs: string[];
  configKey: string;
  envVar: string;
}

/**
 * The folders each agent is read from, from the settings' `agent_dirs`: the
 * registry's agents first in its order, then any other the server names.
 * Agents with no folder are left out.
 */
export function agentSources(agentDirs: Record<string, string[]> | undefined): AgentSource[] {
  const dirs = agentDirs ?? {};
  const out: AgentSource[] = [];
  const named = new Set<string>();
  for (const [agent, configKey, envVar] of agentSettingNames) {
    named.add(agent);
    const list = dirs[agent] ?? [];
    if (list.length > 0) out.push({ agent, label: agentInfo(agent).groupLabel, dirs: list, configKey, envVar });
  }
  for (const [agent, list] of Object.entries(dirs)) {
    if (named.has(agent) || list.length === 0) continue;
    out.push({ agent, label: agentInfo(agent).groupLabel, dirs: list, configKey: '', envVar: '' });
  }
  return out;
}
