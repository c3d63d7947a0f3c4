// The agent page's rules that need no network: chat titles and lists, the
// page's message model and how the agent's events and a run's terminal
// record fill it, history merged with local messages, and the texts of
// interrupted runs.

import type { AgentChat, AgentEvent, AgentStoredMessage, RunRecord } from '../api/agent';

/** Key of the conversation of a chat not yet created. */
export const newChatKey = '__new__';
export const contextAnalysisPrefix = '[context-analysis]';
const titleLimit = 60;
const traceLimit = 100;
const actionLimit = 6;

export const collapseSpace = (s: string): string => s.replace(/\s+/g, ' ').trim();

/** A new chat's title: the first message, white space collapsed, cut to 60 characters with "…". */
export function chatTitle(message: string): string {
  const chars = Array.from(collapseSpace(message));
  return chars.length > titleLimit ? `${chars.slice(0, titleLimit).join('')}…` : chars.join('');
}

/** The chats the panel lists: no context analyses; newest activity first, ties by id descending. */
export function visibleChats(chats: AgentChat[]): AgentChat[] {
  return chats
    .filter((c) => !(c.title ?? '').startsWith(contextAnalysisPrefix))
    .sort((a, b) => {
      const ta = Date.parse(a.last_activity_at ?? '') || 0;
      const tb = Date.parse(b.last_activity_at ?? '') || 0;
      if (ta !== tb) return tb - ta;
      return a.session_id < b.session_id ? 1 : a.session_id > b.session_id ? -1 : 0;
    });
}

export function searchChats(chats: AgentChat[], query: string): AgentChat[] {
  const q = query.trim().toLowerCase();
  if (!q) return chats;
  return chats.filter((c) => (c.title || 'Untitled chat').toLowerCase().includes(q));
}

/** The title a rename sends, or null when it does nothing (empty or unchanged). */
export function renamedTitle(before: string, input: string): string | null {
  const t = collapseSpace(input);
  return !t || t === collapseSpace(before) ? null : t;
}

export interface TraceStep {
  label: string;
  detail: string;
  success: boolean | null;
  at: number;
}

export interface ArchiveState {
  status: string;
  attempts: number;
  lastError: string;
  nextAttemptAt: string | null;
  retrying: boolean;
  retryError: string | null;
}

export interface Interruption {
  title: string;
  detail: string;
  prompt: string;
}

export interface ChatMessage {
  localId: string;
  id: string | null;
  role: 'user' | 'assistant';
  text: string;
  thinking: string;
  trace: TraceStep[];
  activity: string;
  streaming: boolean;
  stopped: boolean;
  error: string | null;
  errorCode: string | null;
  suggestedActions: string[];
  generatedUi: unknown;
  generatedUiStatus: string | undefined;
  historyWarning: string | null;
  runId: string | null;
  archive: ArchiveState | null;
  interrupted: Interruption | null;
  reconnecting: boolean;
  at: number;
}

let localCounter = 0;

export function newMessage(role: 'user' | 'assistant', text = '', at = Date.now()): ChatMessage {
  return {
    localId: `local-${++localCounter}`,
    id: null,
    role,
    text,
    thinking: '',
    trace: [],
    activity: '',
    streaming: false,
    stopped: false,
    error: null,
    errorCode: null,
    suggestedActions: [],
    generatedUi: undefined,
    generatedUiStatus: undefined,
    historyWarning: null,
    runId: null,
    archive: null,
    interrupted: null,
    reconnecting: false,
    at,
  };
}

function addTrace(m: ChatMessage, label: string, detail = '', success: boolean | null = null): void {
  m.trace.push({ label, detail, success, at: Date.now() });
  if (m.trace.length > traceLimit) m.trace.splice(0, m.trace.length - traceLimit);
}

/** At most 6 distinct non-empty texts. */
export function suggestedActions(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const a of v) {
    if (typeof a !== 'string' || !a.trim() || out.includes(a)) continue;
    out.push(a);
    if (out.length === actionLimit) break;
  }
  return out;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const toolLabel = (v: unknown): string => str(v).replace(/_/g, ' ');

/** A local tool request the page is to forward (legacy mode). */
export interface LocalToolRequest {
  callId: string;
  toolName: string;
  args: Record<string, unknown>;
}

/** What an event asks of the caller besides the message's change. */
export interface EventEffect {
  turnId?: string;
  toolRequest?: LocalToolRequest;
  finished?: boolean;
}

/** Applies one agent event to the assistant message it fills. */
export function applyAgentEvent(m: ChatMessage, ev: AgentEvent, legacy: boolean): EventEffect {
  const d = ev.data ?? {};
  switch (ev.event) {
    case 'turn.start':
      addTrace(m, 'Turn started');
      return str(d['message_id']) ? { turnId: str(d['message_id']) } : {};
    case 'text.delta':
      m.text += str(d['text']);
      m.activity = '';
      return {};
    case 'thinking.delta':
      m.thinking += str(d['text']);
      return {};
    case 'tool.call':
      addTrace(m, `Calling ${str(d['name'])}`, str(d['risk']) || 'low');
      return {};
    case 'tool.call.start': {
      const tool = toolLabel(d['tool_name']);
      m.activity = `Running ${tool}…`;
      addTrace(m, `Running ${tool}`);
      return {};
    }
    case 'tool.call.end': {
      const tool = toolLabel(d['tool_name']);
      const ok = d['ok'] === true;
      m.activity = '';
      addTrace(m, ok ? `${tool} completed` : `${tool} failed`, '', ok);
      return {};
    }
    case 'local_tool.request': {
      if (!legacy || (d['target'] !== undefined && d['target'] !== 'local')) return {};
      const callId = str(d['call_id']);
      const toolName = str(d['tool_name']);
      if (!callId || !toolName) return {};
      addTrace(m, `Requested local ${toolLabel(toolName)}`);
      const args = d['args'] && typeof d['args'] === 'object' && !Array.isArray(d['args']) ? { ...(d['args'] as Record<string, unknown>) } : {};
      return { toolRequest: { callId, toolName, args } };
    }
    case 'dspy.trajectory':
      m.activity = str(d['status']);
      addTrace(m, str(d['status']) || 'Step', [str(d['thought']), str(d['action'])].filter(Boolean).join(' — '));
      return {};
    case 'error':
      m.error = str(d['message']) || 'unknown error';
      addTrace(m, 'Error', m.error, false);
      return {};
    case 'aborted':
      m.streaming = false;
      m.stopped = true;
      addTrace(m, 'Aborted');
      return {};
    case 'finish': {
      if (str(d['message_id'])) m.id = str(d['message_id']);
      m.suggestedActions = suggestedActions(d['suggested_actions']);
      if (str(d['error'])) m.error = str(d['error']);
      if (d['generated_ui'] !== undefined && d['generated_ui'] !== null) m.generatedUi = d['generated_ui'];
      m.generatedUiStatus = str(d['generated_ui_status']) || undefined;
      if (d['history_persisted'] === false) m.historyWarning = 'This answer was not saved to the chat history.';
      m.streaming = false;
      m.activity = '';
      if (d['aborted'] === true) m.stopped = true;
      addTrace(m, d['aborted'] === true ? 'Finished after abort' : 'Finished', '', !m.error);
      return { finished: true };
    }
    default:
      return {};
  }
}

const interruptions: Record<string, { title: string; detail: string }> = {
  app_restart: {
    title: 'Response stopped when Tarnwick closed',
    detail: 'Your chat is safe. Tarnwick can’t resume an in-flight response after a full app restart yet.',
  },
  database_maintenance: { title: 'Response stopped during a local refresh', detail: 'Your chat is safe. You can start the prompt again.' },
};
const interruptedOther = { title: 'Response stopped before it finished', detail: 'Your chat is safe. You can start the prompt again.' };

/** The user's message of a run, from its parameters. */
export function runUserMessage(run: RunRecord): string {
  return str(run.params?.['user_message']);
}

/** Fills the assistant message from a run's terminal record. */
export function applyRunRecord(m: ChatMessage, run: RunRecord): void {
  const r = run.result ?? {};
  m.runId = run.id;
  m.streaming = false;
  m.activity = '';
  m.reconnecting = false;
  if (str(r['assistantText'])) m.text = str(r['assistantText']);
  const persisted = r['historyPersisted'] !== false;
  m.id = persisted && str(r['messageId']) ? str(r['messageId']) : null;
  if (!persisted) m.historyWarning = 'This answer was not saved to the chat history.';
  if (typeof r['historyWarning'] === 'string' && r['historyWarning']) m.historyWarning = r['historyWarning'];
  const actions = suggestedActions(r['suggestedActions']);
  if (actions.length) m.suggestedActions = actions;
  if (r['generatedUi'] !== undefined && r['generatedUi'] !== null) m.generatedUi = r['generatedUi'];
  if (str(r['generatedUIStatus'])) m.generatedUiStatus = str(r['generatedUIStatus']);
  if (run.status === 'failed') {
    m.error = run.error || 'Run did not complete';
    m.errorCode = str(r['errorCode']) || null;
  } else if (run.status === 'aborted') {
    m.stopped = true;
  } else if (run.status === 'interrupted') {
    const t = interruptions[run.interruption_reason ?? ''] ?? interruptedOther;
    m.interrupted = { ...t, prompt: runUserMessage(run) };
  }
}

/** A stored message of the service as the page shows it. */
export function fromStored(s: AgentStoredMessage, index: number): ChatMessage {
  const role = s.role === 'user' ? 'user' : 'assistant';
  let text = typeof s.text === 'string' ? s.text : '';
  if (!text && typeof s.content === 'string') text = s.content;
  else if (!text && Array.isArray(s.content)) {
    text = s.content
      .map((p: unknown) => (p && typeof p === 'object' && typeof (p as { text?: unknown }).text === 'string' ? (p as { text: string }).text : ''))
      .join('');
  }
  const m = newMessage(role, text, Date.parse(s.created_at ?? '') || index);
  m.id = s.id ?? s.message_id ?? null;
  m.suggestedActions = suggestedActions(s.suggested_actions);
  if (s.generated_ui !== undefined && s.generated_ui !== null) m.generatedUi = s.generated_ui;
  m.generatedUiStatus = s.generated_ui_status;
  return m;
}

/**
 * A chat's loaded history with the local messages that are still streaming,
 * belong to a run or are not yet persisted (those the history already holds,
 * by id, are left out), in time order.
 */
export function mergeHistory(history: ChatMessage[], local: ChatMessage[]): ChatMessage[] {
  const ids = new Set(history.map((m) => m.id).filter((id): id is string => !!id));
  const keep = local.filter((m) => (m.streaming || m.runId !== null || m.id === null) && !(m.id && ids.has(m.id)));
  return [...history, ...keep].map((m, i) => ({ m, i })).sort((a, b) => a.m.at - b.m.at || a.i - b.i).map((x) => x.m);
}

// ---- Starter prompts ----------------------------------------------------------------

export interface Starter {
  title: string;
  prompt: string;
}

const starters: Starter[] = [
  { title: 'Recap my recent work', prompt: 'Recap what I worked on in my recent coding-agent sessions: the main tasks, what got done and what is still open.' },
  { title: 'Spot patterns in my work', prompt: 'Look across my sessions for patterns: recurring tasks, where I lose time, and habits worth changing.' },
  { title: 'Review my harness config', prompt: 'Review my coding-agent configuration (instructions, context files, tools and permissions) and suggest improvements.' },
  { title: 'Audit my agent trust posture', prompt: 'Audit how much my agents are trusted: permissions granted, risky commands they ran, and what I should tighten.' },
  { title: 'Check for data exfiltration', prompt: 'Check my sessions for signs of data exfiltration: secrets in prompts or outputs, uploads and unexpected network calls.' },
];

/** The starter prompts; the last one depends on whether a repository is attached. */
export function starterPrompts(hasRepo: boolean): Starter[] {
  return [
    ...starters,
    hasRepo
      ? { title: 'Tour the connected repo', prompt: 'Give me a tour of the connected repository: its layout, main components and how they fit together.' }
      : { title: 'What can you help with?', prompt: 'What can you help me with, using my local sessions and tools?' },
  ];
}
