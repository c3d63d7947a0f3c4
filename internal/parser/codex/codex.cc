// The Codex session builder and the full parse of a rollout.
//
// A rollout line is {"timestamp": ..., "type": ..., "payload": {...}}. The
// builder dispatches on type: session_meta gives the session's identity and
// working directory, turn_context the model of the turn, response_item the
// conversation (messages and function calls), event_msg lifecycle events and
// token usage. Every line's timestamp moves the session's start and end, also
// for lines that are otherwise ignored or skipped by the fork gate.
//
// Invariants of the builder between lines:
//  1. next_ordinal is above every ordinal handed out so far (messages and
//     notifications waiting in pending_agent_events alike); ordinals may have
//     gaps until normalizeOrdinals() closes them at the end of a full parse.
//  2. Every call_refs entry names a message index and tool-call index that
//     exist (insertMessage shifts them when it inserts before them).
//  3. last_token_usage is the raw text of the last usage object handled, so
//     a repeated token report is never counted twice.
#include "internal/parser/codex/codex.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr int kFirstMessageRunes = 300;

const re2::RE2& GoalSourcePattern() {
  static const re2::RE2 pattern(R"re((?:^|\s)source="goal"(?:\s|/|$))re");
  return pattern;
}

}  // namespace

// ---- Text helpers ----

std::string firstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string_view t = base::TrimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// ---- Message helpers ----

std::string extractCodexContent(JsonValue payload) {
  JsonValue content = payload.Member("content");
  if (!content.IsArray()) return "";
  std::string out;
  bool any = false;
  for (JsonValue part : content.Children()) {
    std::string_view type = part.Member("type").Str();
    if (type != "text" && type != "input_text" && type != "output_text") continue;
    std::string_view text = part.Member("text").Str();
    if (text.empty()) continue;
    if (any) out.push_back('\n');
    out.append(text);
    any = true;
  }
  return out;
}

bool isCodexTurnAbortedMessage(std::string_view text) {
  return base::TrimSpace(text).starts_with("<turn_aborted>");
}

bool isCodexSubagentNotification(std::string_view text) {
  return base::TrimSpace(text).starts_with("<subagent_notification>");
}

bool isCodexGoalContext(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("<goal_context>")) return true;
  if (!t.starts_with("<codex_internal_context")) return false;
  size_t close = t.find('>');
  if (close == std::string_view::npos) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(t.data(), close), GoalSourcePattern());
}

bool isCodexSystemMessage(std::string_view text) {
  // The first three are compared on the untrimmed text: Codex writes them at
  // the very start, and a user who pastes one after a blank is not the agent.
  if (text.starts_with("# AGENTS.md") || text.starts_with("<environment_context>") ||
      text.starts_with("<INSTRUCTIONS>")) {
    return true;
  }
  std::string_view t = base::TrimSpace(text);
  return t.starts_with("<turn_aborted>") || t.starts_with("<skill>") ||
         t.starts_with("<subagent_notification>") || isCodexGoalContext(t);
}

std::string codexPayloadUUID(JsonValue payload) {
  return firstNonBlank(
      {payload.Member("id").Str(), payload.Member("item_id").Str(), payload.Member("message_id").Str()});
}

std::string codexPayloadParentUUID(JsonValue payload) {
  return firstNonBlank({payload.Member("parent_id").Str(), payload.Member("previous_item_id").Str(),
                        payload.Member("parent_uuid").Str()});
}

std::string codexPayloadStopReason(JsonValue payload) {
  return firstNonBlank({payload.Member("stop_reason").Str(), payload.Member("stopReason").Str(),
                        payload.Member("finish_reason").Str()});
}

// ---- Builder ----

CodexSessionBuilder::CodexSessionBuilder(int64_t start_ordinal) : next_ordinal(start_ordinal) {}

void CodexSessionBuilder::processLine(JsonValue line) {
  std::string_view ts_text = line.Member("timestamp").Str();
  Time t = ParseTimestamp(ts_text);
  if (!t.IsZero()) {
    if (started_at.IsZero()) started_at = t;
    ended_at = t;
  } else if (!ts_text.empty()) {
    LogParseError(ts_text);
  }

  JsonValue payload = line.Member("payload");
  std::string_view type = line.Member("type").Str();
  if (type == "session_meta") {
    // While the gate is open the parent's own meta may be replayed; it must
    // not replace the fork's identity.
    if (!fork_gate.active) handleSessionMeta(payload, t);
    return;
  }
  if (type != "turn_context" && type != "response_item" && type != "event_msg") return;
  if (fork_gate.active) {
    if (!fork_gate.isNewForkEvent(type, t, payload)) return;
    fork_gate.active = false;
  }
  if (type == "turn_context") {
    model = std::string(payload.Member("model").Str());
  } else if (type == "response_item") {
    handleResponseItem(payload, t);
  } else {
    handleEventMsg(payload, t);
  }
}

void CodexSessionBuilder::handleSessionMeta(JsonValue payload, Time t) {
  session_id = std::string(payload.Member("id").Str());
  // Codex 0.77 and later write the version as "cli_version".
  version = firstNonBlank({version, payload.Member("version").Str(), payload.Member("codex_version").Str(),
                           payload.Member("cli_version").Str()});
  std::string_view dir = payload.Member("cwd").Str();
  if (!dir.empty()) {
    cwd = std::string(dir);
    git_branch = firstNonBlank({payload.Get("git.branch").Str(), payload.Member("git_branch").Str()});
    project = ExtractProjectFromCwdWithBranch(cwd, git_branch);
    if (project.empty()) project = "unknown";
  }
  fork_gate.armFromMeta(payload, t);
}

void CodexSessionBuilder::handleResponseItem(JsonValue payload, Time t) {
  std::string_view item_type = payload.Member("type").Str();
  // Codex 0.1xx writes every apply_patch edit as a custom tool call: the
  // same call and output pair under other names.
  if (item_type == "function_call" || item_type == "custom_tool_call") {
    handleFunctionCall(payload, t, item_type);
    return;
  }
  if (item_type == "function_call_output" || item_type == "custom_tool_call_output") {
    handleFunctionCallOutput(payload, t);
    return;
  }
  if (item_type == "web_search_call") {
    handleWebSearchCall(payload, t);
    return;
  }
  std::string_view role = payload.Member("role").Str();
  if (role != kRoleUser && role != kRoleAssistant) return;
  std::string content = extractCodexContent(payload);
  if (base::TrimSpace(content).empty()) return;

  if (role == kRoleUser) {
    if (handleSubagentNotification(content, t)) return;
    if (!acceptUserText(content, /*from_event=*/false)) return;
  } else {
    prompt_segment.clear();
  }
  appendConversationMessage(role, std::move(content), t, "response_item", role, codexPayloadUUID(payload),
                            codexPayloadParentUUID(payload), codexPayloadStopReason(payload));
}

bool CodexSessionBuilder::acceptUserText(const std::string& content, bool from_event) {
  if (isCodexTurnAbortedMessage(content) && !first_user_text.empty() && !saw_later_user) {
    pending_abort_replay = true;
  }
  if (isCodexSystemMessage(content)) return false;
  // One prompt may be written twice, as a response item and as an event:
  // the event stands for it only when its turn holds no response item.
  if (from_event) {
    if (prompt_segment.has_response_prompt) return false;
    prompt_segment.event_prompts.push_back(content);
  } else {
    bool echoed = std::find(prompt_segment.event_prompts.begin(), prompt_segment.event_prompts.end(),
                            content) != prompt_segment.event_prompts.end();
    prompt_segment.has_response_prompt = true;
    if (echoed) return false;
  }
  if (first_user_text.empty()) {
    first_user_text = content;
    std::string one_line = content;
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    first_message = TruncateText(one_line, kFirstMessageRunes);
  } else if (content == first_user_text && !saw_later_user && pending_abort_replay) {
    // Codex repeats the first prompt after the first turn was aborted.
    pending_abort_replay = false;
    return false;
  } else {
    saw_later_user = true;
    pending_abort_replay = false;
  }
  return true;
}

void CodexSessionBuilder::appendConversationMessage(std::string_view role, std::string content, Time t,
                                                    std::string_view source_type,
                                                    std::string_view source_subtype, std::string source_uuid,
                                                    std::string source_parent_uuid, std::string stop_reason) {
  ParsedMessage m;
  m.ordinal = next_ordinal++;
  m.role = std::string(role);
  m.content_length = static_cast<int64_t>(content.size());
  m.content = std::move(content);
  m.timestamp = t;
  m.model = model;
  m.source_type = std::string(source_type);
  m.source_subtype = std::string(source_subtype);
  m.source_uuid = std::move(source_uuid);
  m.source_parent_uuid = std::move(source_parent_uuid);
  m.stop_reason = std::move(stop_reason);
  messages.push_back(std::move(m));
}

void CodexSessionBuilder::handleEventMsg(JsonValue payload, Time t) {
  std::string_view type = payload.Member("type").Str();
  if (type == "user_message") {
    // Codex Desktop 0.128 records some prompts only in this form.
    std::string content(payload.Member("message").Str());
    if (base::TrimSpace(content).empty() || !acceptUserText(content, /*from_event=*/true)) return;
    appendConversationMessage(kRoleUser, std::move(content), t, "event_msg", "user_message", "", "", "");
  } else if (type == "token_count") {
    handleTokenCountEvent(payload);
  } else if (type == "task_started" || type == "task_complete") {
    last_lifecycle_event = std::string(type);
  } else if (type == "turn_aborted") {
    last_lifecycle_event = "turn_aborted";
    if (!first_user_text.empty() && !saw_later_user) pending_abort_replay = true;
  } else if (type == "collab_agent_spawn_end") {
    handleCollabAgentSpawnEnd(payload);
  }
}

void CodexSessionBuilder::handleTokenCountEvent(JsonValue payload) {
  JsonValue usage = payload.Get("info.last_token_usage");
  std::string_view raw = usage.Raw();
  if (raw.empty() || raw == last_token_usage) return;
  last_token_usage = std::string(raw);
  for (size_t i = messages.size(); i-- > 0;) {
    ParsedMessage& m = messages[i];
    if (m.role == kRoleUser) break;
    if (m.role == kRoleAssistant && m.token_usage.empty()) {
      applyCodexTokenUsage(&m, usage);
      return;
    }
  }
  unattached_token_count = true;
}

void applyCodexTokenUsage(ParsedMessage* m, JsonValue usage) {
  int64_t input = usage.Member("input_tokens").Int();
  int64_t cached = usage.Member("cached_input_tokens").Int();
  int64_t output = usage.Member("output_tokens").Int();
  int64_t adjusted = 0;
  if (__builtin_sub_overflow(input, cached, &adjusted) || adjusted < 0)
    adjusted = input > cached ? INT64_MAX : 0;
  int64_t context = 0;
  if (__builtin_add_overflow(cached, adjusted, &context)) context = INT64_MAX;
  m->token_usage = "{\"cache_read_input_tokens\":" + std::to_string(cached) +
                   ",\"input_tokens\":" + std::to_string(adjusted) +
                   ",\"output_tokens\":" + std::to_string(output) + "}";
  m->output_tokens = output;
  m->context_tokens = context;
  m->has_output_tokens = output > 0;
  m->has_context_tokens = input > 0 || cached > 0;
}

size_t CodexSessionBuilder::insertMessage(ParsedMessage m) {
  size_t i = 0;
  for (; i < messages.size(); ++i) {
    const ParsedMessage& at = messages[i];
    if (at.ordinal > m.ordinal) break;
    if (at.ordinal == m.ordinal && !m.timestamp.IsZero() &&
        (at.timestamp.IsZero() || m.timestamp.Before(at.timestamp))) {
      break;
    }
  }
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i), std::move(m));
  for (auto& [id, ref] : call_refs) {
    if (ref.message_index >= static_cast<int64_t>(i)) ++ref.message_index;
  }
  return i;
}

void CodexSessionBuilder::normalizeOrdinals() {
  auto by_ordinal = [](const ParsedMessage& a, const ParsedMessage& b) { return a.ordinal < b.ordinal; };
  // Messages are built in ordinal order unless notifications were inserted;
  // moving every message through a sort would cost more than the check.
  if (!std::is_sorted(messages.begin(), messages.end(), by_ordinal)) {
    std::stable_sort(messages.begin(), messages.end(), by_ordinal);
  }
  for (size_t i = 0; i < messages.size(); ++i) messages[i].ordinal = static_cast<int64_t>(i);
}

// ---- Full parse ----

base::Result<std::optional<ParseResult>> ParseCodexSession(const std::string& path, std::string_view machine,
                                                           bool include_exec, CodexSessionIndexCache* index) {
  (void)include_exec;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  const base::UniqueFd closer = std::move(opened.fd);
  const int fd = closer.get();

  CodexSessionBuilder b;
  LineReader reader(fd);
  JsonDoc doc;
  int64_t malformed = 0;
  bool last_blank = true;
  bool last_valid = true;
  std::string_view line;
  while (reader.Next(&line)) {
    bool valid = doc.Parse(line);
    bool blank = base::TrimSpace(line).empty();
    if (valid) {
      JsonValue root = doc.Root();
      if (b.version.empty()) b.version = std::string(root.Member("version").Str());
      b.processLine(root);
    } else if (!blank) {
      ++malformed;
    }
    last_blank = blank;
    last_valid = valid;
  }
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading codex {}", path);

  b.flushPendingAgentResults();
  b.normalizeOrdinals();
  if (b.messages.empty()) return std::optional<ParseResult>();

  ParseResult r;
  ParsedSession& s = r.session;
  if (!b.session_id.empty()) {
    s.id = "codex:" + b.session_id;
  } else {
    std::string base_name = base::BaseName(path);
    constexpr std::string_view kExt = ".jsonl";
    if (base_name.size() >= kExt.size() &&
        base_name.compare(base_name.size() - kExt.size(), kExt.size(), kExt) == 0) {
      base_name.resize(base_name.size() - kExt.size());
    }
    s.id = "codex:" + base_name;
  }
  s.project = b.project;
  s.machine = std::string(machine);
  s.agent = "codex";
  s.cwd = b.cwd;
  s.git_branch = b.git_branch;
  s.source_session_id = b.session_id;
  s.source_version = b.version;
  s.malformed_lines = malformed;
  // The bytes read, which are what was parsed: more than the status said
  // when the agent wrote on while the file was read.
  const int64_t read = reader.offset();
  s.is_truncated = !last_blank && !last_valid && !FileEndsWithNewline(fd, read);
  s.first_message = b.first_message;
  s.session_name =
      index != nullptr ? index->ThreadName(path, b.session_id) : LookupCodexThreadName(path, b.session_id);
  s.started_at = b.started_at;
  s.ended_at = b.ended_at;
  s.message_count = static_cast<int64_t>(b.messages.size());
  for (const ParsedMessage& m : b.messages) {
    if (m.role == kRoleUser && !m.content.empty()) ++s.user_message_count;
    if (m.has_output_tokens) {
      s.total_output_tokens += m.output_tokens;
      s.has_total_output_tokens = true;
    }
    if (m.has_context_tokens) {
      if (!s.has_peak_context_tokens || m.context_tokens > s.peak_context_tokens)
        s.peak_context_tokens = m.context_tokens;
      s.has_peak_context_tokens = true;
    }
  }
  s.aggregate_token_presence_known = true;
  if (b.last_lifecycle_event == "task_started" || b.last_lifecycle_event == "turn_aborted") {
    s.termination_status = std::string(kTerminationToolCallPending);
  } else if (b.last_lifecycle_event == "task_complete") {
    s.termination_status = std::string(kTerminationAwaitingUser);
  }
  s.file.path = path;
  s.file.size = read;
  int64_t index_mtime = index != nullptr ? index->IndexMtime(path) : CodexSessionIndexMtime(path);
  s.file.mtime = std::max(base::MtimeOfRead(fd, static_cast<int64_t>(st.st_size), MtimeNS(st), read), index_mtime);
  r.messages = std::move(b.messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
