// What each page is called and what it will show; pages whose data routes
// are not served yet render these in their place.

import type { PageName } from '../lib/router/routes';

export interface PageInfo {
  title: string;
  summary: string;
}

export const pageInfo: Record<PageName, PageInfo> = {
  sessions: { title: 'Sessions', summary: 'Browse, search and read the sessions of your coding agents.' },
  insights: { title: 'Reports', summary: 'Insight reports generated from your sessions.' },
  pinned: { title: 'Saved', summary: 'Messages you saved from transcripts.' },
  trash: { title: 'Trash', summary: 'Sessions moved to the trash, to restore or delete for good.' },
  settings: { title: 'Settings', summary: 'Account, agent directories, appearance, integrations and sync.' },
  context: { title: 'Context', summary: 'The context files your agents read in each project.' },
  governance: { title: 'Governance', summary: 'Tool use, risk and trust signals across sessions.' },
  spend: { title: 'Cost & Usage', summary: 'Token usage and cost by day, project, model and agent.' },
  permissions: { title: 'Permissions', summary: 'What your agents are allowed to do, and scans for risky grants.' },
  tasks: { title: 'Runs', summary: 'Agent runs and background tasks.' },
  agent: { title: 'Ostrel', summary: 'Chat with the agent about your sessions and code.' },
  arena: { title: 'Arena', summary: 'Compare up to three sessions side by side.' },
  artifacts: { title: 'Artifacts', summary: 'Browse, search and read the sessions of your coding agents.' },
  config: { title: 'Config', summary: 'Browse, search and read the sessions of your coding agents.' },
};
