// The agent page's state: the chat list, one conversation per chat (the
// chat not yet created under "__new__"), and the turns in flight, at most
// one per chat. A turn runs as a resumable run of the local server when it
// has the run runtime, else as a prompt stream through the server's proxy
// whose local tool requests the page forwards to the local server. Answers
// for a superseded account or chat list are dropped.

import {
  abortAgentTurn,
  abortRun,
  agentErrorText,
  appendAgentTurn,
  createAgentSession,
  executeLocalTool,
  getAgentMessages,
  getRunArchive,
  isAgentError,
  listAgentSessions,
  listRuns,
  postLocalToolResult,
  recordAgentSessionTask,
  retryRunArchive,
  streamPrompt,
  updateAgentSession,
  type AgentChat,
  type AgentEvent,
  type AgentSessionTask,
  type RunRecord,
} from '../api/agent';
import { isAbortError } from '../api/client';
import { AgentChoices } from './choices';
import {
  applyAgentEvent,
  applyRunRecord,
  chatTitle,
  fromStored,
  mergeHistory,
  newChatKey,
  newMessage,
  renamedTitle,
  runUserMessage,
  visibleChats,
  type ChatMessage,
  type LocalToolRequest,
} from './chat';
import { createChatRun, followRun, isTerminalRun, newIdempotencyKey, sleep, type Sleep } from './runs';

export const waitForHistoryText = "Wait for this chat's history to finish loading before sending.";
export const stoppedText = 'Stopped by you';
const streamEndedText = 'The answer ended before it finished.';

type Execution = {
  owner: 'run' | 'legacy';
  assistant: ChatMessage;
  runId: string | null;
  turnId: string | null;
  cancelRequested: boolean;
  abort: AbortController;
  // Legacy mode: the chat and project scope its tool requests use, and the
  // requests still being forwarded.
  chatId?: string;
  scope?: string;
  pendingTools?: Promise<void>;
};

export class Conversation {
  messages = $state<ChatMessage[]>([]);
  history = $state<'unloaded' | 'loading' | 'loaded'>('unloaded');
  error = $state<string | null>(null);
  errorCode = $state<string | null>(null);
  draft = $state('');
  running = $state(false);
  stopping = $state(false);
  exec: Execution | null = null;

  /** The live (proxied) message with the given local id. */
  find(localId: string): ChatMessage | undefined {
    return this.messages.find((m) => m.localId === localId);
  }

  setError(err: unknown): void {
    if (isAbortError(err)) return;
    this.error = agentErrorText(err);
    this.errorCode = isAgentError(err) ? err.code : null;
  }

  dismissError(): void {
    this.error = null;
    this.errorCode = null;
  }
}

export interface SendOptions {
  project: string;
  repoId: string | null;
  model: string;
}

/** The calls the store makes besides the client's (tests replace the waits). */
export interface StoreDeps {
  wait: Sleep;
  log: (message: string, err: unknown) => void;
}

const defaultDeps: StoreDeps = { wait: sleep, log: (m, e) => console.warn(m, e) };

export class AgentStore {
  chats = $state.raw<AgentChat[]>([]);
  chatsLoaded = $state(false);
  chatsError = $state<string | null>(null);
  selected = $state<string | null>(null);
  creating = $state(false);
  #runMode = $state(false);
  #runModeKnown: (v: boolean) => void = () => undefined;
  // Settled once the start-up probe has said how turns run.
  #runModeReady = new Promise<boolean>((resolve) => (this.#runModeKnown = resolve));
  // Conversations are made by actions (select, send), never while drawing:
  // readers go through peek, which the version makes reactive.
  #convs = new Map<string, Conversation>();
  #convVersion = $state(0);
  #identity: string | null | undefined = undefined;
  #generation = 0;
  #listGeneration = 0;
  #choices = new AgentChoices(null);
  #creation: Promise<string> | null = null;
  #tasks: Promise<unknown> = Promise.resolve();
  #deps: StoreDeps;
  /** Told about a chat that sending created (the page puts it in the address). */
  onCreated: ((chatId: string) => void) | null = null;

  constructor(deps: Partial<StoreDeps> = {}) {
    this.#deps = { ...defaultDeps, ...deps };
    this.conversation(null);
  }

  /** The server runs turns as resumable runs (set by the start-up probe). */
  get runMode(): boolean {
    return this.#runMode;
  }
  set runMode(on: boolean) {
    this.#runMode = on;
    this.#runModeKnown(on);
  }

  get choices(): AgentChoices {
    return this.#choices;
  }

  get identity(): string | null {
    return this.#identity ?? null;
  }

  /** The chat's conversation, made when missing (not to be called while drawing). */
  conversation(chatId: string | null): Conversation {
    const key = chatId ?? newChatKey;
    let c = this.#convs.get(key);
    if (!c) {
      c = new Conversation();
      this.#convs.set(key, c);
      this.#convVersion++;
    }
    return c;
  }

  /** The chat's conversation for display; an empty one (not kept) when it has none yet. */
  peek(chatId: string | null): Conversation {
    void this.#convVersion;
    return this.#convs.get(chatId ?? newChatKey) ?? new Conversation();
  }

  /** Whether the chat has a turn in flight. */
  isRunning(chatId: string): boolean {
    return this.peek(chatId).running;
  }

  get current(): Conversation {
    return this.peek(this.selected);
  }

  get currentChat(): AgentChat | undefined {
    return this.chats.find((c) => c.session_id === this.selected);
  }

  /**
   * Takes the signed-in account's identity key. A change from one known
   * identity to another drops every chat, conversation and remembered choice
   * of the previous account, and stops its turns.
   */
  setIdentity(identity: string | null): boolean {
    if (this.#identity === identity) return false;
    const before = this.#identity;
    this.#identity = identity;
    this.#choices = new AgentChoices(identity);
    if (before === undefined) return true;
    this.#generation++;
    new AgentChoices(before).forget();
    for (const c of this.#convs.values()) c.exec?.abort.abort();
    this.#convs = new Map();
    this.conversation(null);
    this.chats = [];
    this.chatsLoaded = false;
    this.chatsError = null;
    this.selected = null;
    this.#creation = null;
    this.creating = false;
    return true;
  }

  async loadChats(): Promise<void> {
    const gen = this.#generation;
    const list = ++this.#listGeneration;
    // Signed out there are no chats to list. Asking anyway could be answered
    // for the old account: a sign-out clears the page before the server has
    // dropped the session.
    if (this.#identity === null) {
      this.chats = [];
      this.chatsError = null;
      this.chatsLoaded = true;
      return;
    }
    try {
      const chats = await listAgentSessions({ limit: 100 });
      if (gen !== this.#generation || list !== this.#listGeneration) return;
      this.chats = visibleChats(chats);
      this.chatsError = null;
    } catch (err) {
      if (gen !== this.#generation || list !== this.#listGeneration) return;
      this.chatsError = agentErrorText(err);
    } finally {
      if (gen === this.#generation) this.chatsLoaded = true;
    }
  }

  async #refreshChats(): Promise<void> {
    const before = this.chatsError;
    await this.loadChats();
    // A failed refresh after a turn is logged, not shown.
    if (this.chatsError && this.chatsError !== before) {
      this.#deps.log('refreshing agent sessions after turn failed', this.chatsError);
      this.chatsError = before;
    }
  }

  /** Opens a chat (null: a new one): loads its history once and, in run mode, resumes its run. */
  select(chatId: string | null): void {
    this.selected = chatId;
    if (!chatId) return;
    const conv = this.conversation(chatId);
    if (conv.history === 'unloaded') void this.#loadHistory(chatId, conv);
  }

  async #loadHistory(chatId: string, conv: Conversation): Promise<void> {
    const gen = this.#generation;
    conv.history = 'loading';
    try {
      const stored = await getAgentMessages(chatId);
      if (gen !== this.#generation) return;
      conv.messages = mergeHistory(stored.map(fromStored), conv.messages);
      conv.history = 'loaded';
    } catch (err) {
      if (gen !== this.#generation) return;
      conv.history = 'loaded';
      conv.setError(err);
    }
    if ((await this.#runModeReady) && !conv.running && gen === this.#generation) await this.#resume(chatId, conv, gen);
  }

  async #resume(chatId: string, conv: Conversation, gen: number): Promise<void> {
    let runs: RunRecord[];
    try {
      runs = (await listRuns({ kind: 'chat', agent_session_ref: chatId, limit: 10 })).runs;
    } catch (err) {
      this.#deps.log('looking up the chat runs failed', err);
      return;
    }
    if (gen !== this.#generation || conv.running) return;
    const mine = runs
      .filter((r) => r.params?.['session_id'] === chatId)
      .sort((a, b) => (Date.parse(b.created_at ?? '') || 0) - (Date.parse(a.created_at ?? '') || 0));
    const run = mine.find((r) => !isTerminalRun(r.status)) ?? mine[0];
    if (!run) return;
    if (this.#choices.scope(chatId) === undefined && run.project) this.#choices.setScope(chatId, run.project);
    const resultId = typeof run.result?.['messageId'] === 'string' ? run.result['messageId'] : null;
    if (conv.messages.some((m) => m.runId === run.id || (resultId && m.id === resultId))) return;
    const active = !isTerminalRun(run.status);
    const at = Date.parse(run.created_at ?? '') || Date.now();
    conv.messages.push(newMessage('user', runUserMessage(run), at));
    const a = newMessage('assistant', '', at + 1);
    a.runId = run.id;
    a.streaming = active;
    a.reconnecting = active;
    conv.messages.push(a);
    const live = conv.messages[conv.messages.length - 1]!;
    if (!active) {
      applyRunRecord(live, run);
      void this.#pollArchive(conv, live.localId, run.id);
      return;
    }
    const exec: Execution = { owner: 'run', assistant: live, runId: run.id, turnId: null, cancelRequested: false, abort: new AbortController() };
    conv.exec = exec;
    conv.running = true;
    try {
      await this.#follow(conv, exec, run.id, true);
    } catch (err) {
      if (!isAbortError(err)) {
        live.error = agentErrorText(err);
        conv.setError(err);
      }
    } finally {
      this.#endExec(conv, exec);
    }
  }

  // ---- Sending ------------------------------------------------------------------

  /** Sends a message in the open chat (creating it when none is open). False when refused. */
  async send(text: string, opts: SendOptions): Promise<boolean> {
    const message = text.trim();
    if (!message) return false;
    const gen = this.#generation;
    let chatId = this.selected;
    if (!chatId) {
      const draft = this.conversation(null);
      try {
        chatId = await this.#createChat(message, opts);
      } catch (err) {
        draft.setError(err);
        return false;
      }
      if (gen !== this.#generation) return false;
      const conv = this.conversation(chatId);
      conv.history = 'loaded'; // a new chat has no history to load
      draft.draft = '';
      draft.dismissError();
      this.selected = chatId;
      this.onCreated?.(chatId);
    }
    const conv = this.conversation(chatId);
    if (conv.running) return false;
    if (conv.history === 'loading') {
      conv.error = waitForHistoryText;
      conv.errorCode = null;
      return false;
    }
    conv.dismissError();
    conv.running = true; // taken before the wait below, so a second send is refused
    const runMode = await this.#runModeReady;
    if (gen !== this.#generation) return false;
    conv.messages.push(newMessage('user', message));
    conv.messages.push({ ...newMessage('assistant'), streaming: true });
    const assistant = conv.messages[conv.messages.length - 1]!;
    const project = opts.project;
    this.#choices.setScope(chatId, project);
    this.#choices.lastProject = project;
    if (opts.repoId !== undefined) this.#choices.lastRepo = opts.repoId;
    const exec: Execution = {
      owner: runMode ? 'run' : 'legacy',
      assistant,
      runId: null,
      turnId: null,
      cancelRequested: false,
      abort: new AbortController(),
    };
    conv.exec = exec;
    conv.running = true;
    conv.stopping = false;
    const title = this.chats.find((c) => c.session_id === chatId)?.title || chatTitle(message);
    const taskId = this.#recordTask({
      status: 'running',
      session_id: chatId,
      title,
      project,
      model: opts.model,
      user_prompt_length: message.length,
    });
    let status: AgentSessionTask['status'] = 'succeeded';
    let error = '';
    try {
      if (exec.owner === 'run') {
        status = await this.#runTurn(conv, exec, chatId, { title, project, model: opts.model, message });
      } else {
        status = await this.#legacyTurn(conv, exec, chatId, { project, model: opts.model, message });
      }
    } catch (err) {
      if (isAbortError(err) || exec.cancelRequested) {
        status = 'canceled';
      } else {
        status = 'failed';
        error = agentErrorText(err);
        assistant.error = error;
        assistant.errorCode = isAgentError(err) ? err.code : null;
        if (gen === this.#generation) conv.setError(err);
      }
    } finally {
      this.#endExec(conv, exec);
    }
    // A run that failed for want of a sign-in says so on the page, with its button.
    if ((assistant.errorCode === 'session_expired' || assistant.errorCode === 'not_authenticated') && gen === this.#generation) {
      conv.error = assistant.error;
      conv.errorCode = assistant.errorCode;
    }
    if (assistant.error && status === 'succeeded') {
      status = 'failed';
      error = assistant.error;
    }
    this.#recordTask(
      {
        status,
        session_id: chatId,
        title,
        project,
        model: opts.model,
        message_count: conv.messages.length,
        last_activity_at: new Date().toISOString(),
        assistant_message_id: assistant.id ?? '',
        error,
      },
      taskId,
    );
    if (gen !== this.#generation) return true;
    await this.#refreshChats();
    if (exec.owner === 'legacy' && assistant.text) {
      const user = conv.messages[conv.messages.indexOf(assistant) - 1];
      appendAgentTurn({
        sessionId: chatId,
        title,
        userText: message,
        assistantText: assistant.text,
        userMessageId: user?.id ?? user?.localId ?? '',
        assistantMessageId: assistant.id ?? assistant.localId,
        model: opts.model,
        suggestedActions: [...assistant.suggestedActions],
        trajectory: assistant.trace.map((t) => ({ ...t })),
        generatedUi: assistant.generatedUi ?? null,
      }).catch((err: unknown) => this.#deps.log('appending the turn to the local archive failed', err));
    }
    return true;
  }

  async #createChat(message: string, opts: SendOptions): Promise<string> {
    if (this.#creation) return this.#creation;
    this.creating = true;
    const creation = (async () => {
      const gen = this.#generation;
      const chat = await createAgentSession({ title: chatTitle(message), repo_id: opts.repoId ?? this.#choices.lastRepo });
      // A chat the previous account created is not listed for the next one.
      if (gen === this.#generation) {
        this.chats = visibleChats([chat, ...this.chats.filter((c) => c.session_id !== chat.session_id)]);
      }
      return chat.session_id;
    })();
    this.#creation = creation;
    try {
      return await creation;
    } finally {
      if (this.#creation === creation) {
        this.#creation = null;
        this.creating = false;
      }
    }
  }

  // Task records go out one after another, so the end never overtakes the start.
  #recordTask(body: AgentSessionTask, idOf?: Promise<number | null>): Promise<number | null> {
    const next = this.#tasks.then(async () => {
      const id = idOf ? await idOf : undefined;
      return recordAgentSessionTask(id ? { ...body, id } : body);
    });
    const settled = next.catch((err: unknown) => {
      this.#deps.log('recording the agent chat task failed', err);
      return null;
    });
    this.#tasks = settled;
    return settled;
  }

  #endExec(conv: Conversation, exec: Execution): void {
    exec.assistant.streaming = false;
    exec.assistant.reconnecting = false;
    exec.assistant.activity = '';
    if (conv.exec === exec) {
      conv.exec = null;
      conv.running = false;
      conv.stopping = false;
    }
  }

  async #runTurn(
    conv: Conversation,
    exec: Execution,
    chatId: string,
    p: { title: string; project: string; model: string; message: string },
  ): Promise<AgentSessionTask['status']> {
    const key = newIdempotencyKey();
    const created = await createChatRun(
      { title: p.title, project: p.project, session_id: chatId, user_message: p.message, model: p.model },
      key,
      { signal: exec.abort.signal, wait: this.#deps.wait },
    );
    exec.runId = created.id;
    exec.assistant.runId = created.id;
    if (exec.cancelRequested) await abortRun(created.id).catch((err: unknown) => this.#deps.log('aborting the run failed', err));
    const run = await this.#follow(conv, exec, created.id);
    if (run.status === 'completed') return 'succeeded';
    if (run.status === 'aborted') return 'canceled';
    return 'failed';
  }

  // A resumed run (opened after a reload) shows "Reconnecting…" until it ends;
  // a reconnect within the page only until the next event.
  async #follow(conv: Conversation, exec: Execution, runId: string, resumed = false): Promise<RunRecord> {
    const m = exec.assistant;
    const run = await followRun(runId, {
      signal: exec.abort.signal,
      wait: this.#deps.wait,
      onEvent: (ev) => {
        if (!resumed) m.reconnecting = false;
        this.#onEvent(conv, exec, ev);
      },
      onReconnect: () => (m.reconnecting = true),
    });
    applyRunRecord(m, run);
    if (exec.cancelRequested && run.status === 'aborted') m.error = null;
    void this.#pollArchive(conv, m.localId, runId);
    return run;
  }

  #onEvent(conv: Conversation, exec: Execution, ev: AgentEvent): void {
    const effect = applyAgentEvent(exec.assistant, ev, exec.owner === 'legacy');
    if (effect.turnId) exec.turnId = effect.turnId;
    const req = effect.toolRequest;
    if (req) exec.pendingTools = (exec.pendingTools ?? Promise.resolve()).then(() => this.#runTool(exec, req));
  }

  async #legacyTurn(
    conv: Conversation,
    exec: Execution,
    chatId: string,
    p: { project: string; model: string; message: string },
  ): Promise<AgentSessionTask['status']> {
    let finished = false;
    exec.chatId = chatId;
    exec.scope = p.project;
    try {
      await streamPrompt(
        { session_id: chatId, user_message: p.message, agent_context: '{}', project: p.project, model: p.model, is_analysis: false },
        {
          signal: exec.abort.signal,
          onEvent: (ev) => {
            if (ev.data === null && ev.event !== 'aborted') return; // unparsable data is ignored
            if (ev.event === 'finish') finished = true;
            this.#onEvent(conv, exec, ev);
          },
        },
      );
    } catch (err) {
      if (!(isAbortError(err) && exec.cancelRequested)) throw err;
    }
    await exec.pendingTools;
    if (exec.cancelRequested || exec.assistant.stopped) return 'canceled';
    if (!finished) throw new Error(streamEndedText);
    return 'succeeded';
  }

  async #runTool(exec: Execution, req: LocalToolRequest): Promise<void> {
    const args = { ...req.args };
    if (exec.scope) args['_project_scope'] = exec.scope;
    else delete args['_project_scope'];
    const answer = await executeLocalTool(req.callId, req.toolName, args);
    try {
      await postLocalToolResult(exec.chatId ?? '', req.callId, answer);
    } catch (err) {
      exec.assistant.error = err instanceof Error ? err.message : String(err);
    }
  }

  /** Stop: aborts the chat's turn (run or prompt stream) and marks its answer stopped. */
  async stop(chatId: string): Promise<void> {
    const conv = this.#convs.get(chatId);
    const exec = conv?.exec;
    if (!conv || !exec || exec.cancelRequested) return;
    exec.cancelRequested = true;
    conv.stopping = true;
    const m = exec.assistant;
    m.stopped = true;
    m.activity = stoppedText;
    try {
      if (exec.owner === 'run') {
        // Without a run yet, the abort follows its creation.
        if (exec.runId) await abortRun(exec.runId);
      } else {
        if (exec.turnId) await abortAgentTurn(chatId, exec.turnId);
        exec.abort.abort();
      }
    } catch (err) {
      this.#deps.log('stopping the turn failed', err);
      exec.abort.abort();
    }
  }

  // ---- Archive delivery ------------------------------------------------------------

  async #pollArchive(conv: Conversation, localId: string, runId: string): Promise<void> {
    const gen = this.#generation;
    for (;;) {
      const m = conv.find(localId);
      if (!m || gen !== this.#generation) return;
      let a;
      try {
        a = await getRunArchive(runId);
      } catch (err) {
        if (isAgentError(err) && err.status === 404 && err.code === 'run_archive_not_found') {
          m.archive = null;
          return;
        }
        this.#deps.log('reading the run archive failed', err);
        return;
      }
      if (a.status === 'completed') {
        m.archive = null;
        return;
      }
      m.archive = {
        status: a.status,
        attempts: a.attempts ?? 0,
        lastError: a.last_error ?? '',
        nextAttemptAt: a.next_attempt_at ?? null,
        retrying: false,
        retryError: m.archive?.retryError ?? null,
      };
      if (a.status !== 'pending') return;
      const due = a.next_attempt_at ? Date.parse(a.next_attempt_at) - Date.now() : NaN;
      const ms = Number.isFinite(due) ? Math.min(30_000, Math.max(1_000, due)) : 1_000;
      await this.#deps.wait(ms);
    }
  }

  /** "Retry now" of a failed archive delivery. */
  async retryArchive(chatId: string, localId: string): Promise<void> {
    const conv = this.#convs.get(chatId);
    const m = conv?.find(localId);
    if (!conv || !m?.runId || !m.archive) return;
    m.archive.retrying = true;
    m.archive.retryError = null;
    try {
      await retryRunArchive(m.runId);
      void this.#pollArchive(conv, localId, m.runId);
    } catch (err) {
      m.archive.retryError = `Retry unavailable: ${agentErrorText(err)}`;
    } finally {
      if (m.archive) m.archive.retrying = false;
    }
  }

  // ---- Chats ------------------------------------------------------------------------

  /** Renames a chat; an empty or unchanged title does nothing; a failure restores the old title. */
  async rename(chatId: string, input: string): Promise<void> {
    const chat = this.chats.find((c) => c.session_id === chatId);
    if (!chat) return;
    const before = chat.title ?? '';
    const title = renamedTitle(before, input);
    if (title === null) return;
    this.chats = this.chats.map((c) => (c.session_id === chatId ? { ...c, title } : c));
    try {
      await updateAgentSession(chatId, { title });
    } catch (err) {
      this.chats = this.chats.map((c) => (c.session_id === chatId ? { ...c, title: before } : c));
      this.conversation(chatId).setError(err);
    }
  }

  /** Attaches a repository to the open chat (or remembers it for the next). */
  async setRepo(repoId: string | null): Promise<void> {
    this.#choices.lastRepo = repoId;
    const chatId = this.selected;
    if (!chatId) return;
    const before = this.chats;
    this.chats = this.chats.map((c) => (c.session_id === chatId ? { ...c, repo_id: repoId } : c));
    try {
      await updateAgentSession(chatId, { repo_id: repoId });
    } catch (err) {
      this.chats = before;
      this.conversation(chatId).setError(err);
    }
  }

  /** "Try prompt again" of an interrupted run. */
  retryPrompt(prompt: string, opts: SendOptions): Promise<boolean> {
    return this.send(prompt, opts);
  }

  /** The open chat's project scope (remembered, else the last used project). */
  scopeOf(chatId: string | null): string {
    if (chatId) {
      const s = this.#choices.scope(chatId);
      if (s !== undefined) return s;
    }
    return this.#choices.lastProject;
  }

  /** The open chat's repository (its own, else the last used one). */
  repoOf(chatId: string | null): string | null {
    const chat = chatId ? this.chats.find((c) => c.session_id === chatId) : undefined;
    if (chat) return chat.repo_id ?? null;
    return this.#choices.lastRepo;
  }
}

