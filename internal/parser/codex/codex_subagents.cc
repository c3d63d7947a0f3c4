// Codex sub-agents and forks.
//
// Sub-agents: a session starts sub-agents with "spawn_agent" calls (linked to
// the sub-agent's session "codex:<thread id>" by the call's output or a
// "collab_agent_spawn_end" event), waits for them with "wait"/"wait_agent"
// calls, and hears of their outcomes through user texts wrapped in
// <subagent_notification>. Every outcome becomes a result event on the call
// that owns it: the latest wait call naming the agent, else its spawn call.
// A notification is in one of three states:
//   pending   - in pending_agent_events, holding the ordinal it arrived at;
//   attached  - a result event of a call (a wait call read later claims the
//               agent's pending events; at the end of the file the spawn call
//               claims what is left); its reserved ordinal is given up;
//   emitted   - at the end of the file, with no call to claim it, a user
//               message at its reserved ordinal (identical ones only once).
//
// Forks: a forked rollout opens with its own session_meta naming the parent
// in forked_from_id, then replays the parent's history. The gate drops every
// line from that meta on until the first line whose own time (from a UUIDv7
// id or a time field) is at or after the fork, or, for a line without a time
// of its own, whose line time is more than one second after the fork. Without
// it the parent's messages and token usage would be counted again in every
// fork of it.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr std::string_view kNotificationOpen = "<subagent_notification>";
constexpr std::string_view kNotificationClose = "</subagent_notification>";
// A line without a time of its own must be this much younger than the fork.
constexpr int64_t kForkLineSlackMillis = 1000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole trimmed text as a floating-point number.
bool ParseFloatText(std::string_view text, double* out) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  *out = v;
  return true;
}

}  // namespace

// ---- Times ----

int64_t uuidV7Millis(std::string_view text) {
  char hex[32];
  size_t n = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (n == sizeof(hex)) return 0;
    hex[n++] = c;
  }
  if (n != 32 || hex[12] != '7') return 0;
  int64_t ms = 0;
  for (size_t i = 0; i < 12; ++i) {
    int v = HexValue(hex[i]);
    if (v < 0) return 0;
    ms = ms * 16 + v;
  }
  return ms;
}

int64_t codexTimestampFieldMillis(JsonValue value) {
  double number = 0;
  if (value.IsString()) {
    Time t = ParseTimestamp(value.Str());
    if (!t.IsZero()) return t.UnixMillis();
    if (!ParseFloatText(value.Str(), &number)) return 0;
  } else if (value.IsNumber()) {
    number = value.Double();
  } else {
    return 0;
  }
  if (!std::isfinite(number) || number <= 0) return 0;
  // Epoch seconds stay below 1e12 until the year 33658; milliseconds passed
  // it in 2001.
  if (number < 1e12) number *= 1000;
  if (number >= 9.2e18) return 0;
  return static_cast<int64_t>(number);
}

int64_t codexForkEventMillis(std::string_view record_type, JsonValue payload) {
  if (record_type == "turn_context") return uuidV7Millis(payload.Member("turn_id").Str());
  if (record_type == "response_item") {
    int64_t ms = uuidV7Millis(codexPayloadUUID(payload));
    if (ms != 0) return ms;
    return uuidV7Millis(payload.Member("call_id").Str());
  }
  if (record_type == "event_msg") {
    int64_t ms = uuidV7Millis(payload.Member("turn_id").Str());
    if (ms == 0) ms = uuidV7Millis(payload.Member("id").Str());
    if (ms == 0) ms = codexTimestampFieldMillis(payload.Member("started_at"));
    if (ms == 0) ms = codexTimestampFieldMillis(payload.Member("completed_at"));
    if (ms == 0) ms = codexTimestampFieldMillis(payload.Member("timestamp"));
    return ms;
  }
  return 0;
}

// ---- Fork gate ----

void CodexForkGate::armFromMeta(JsonValue payload, Time line_time) {
  if (payload.Member("forked_from_id").Str().empty()) return;
  int64_t t = uuidV7Millis(payload.Member("id").Str());
  if (t == 0) {
    Time meta_time = ParseTimestamp(payload.Member("timestamp").Str());
    if (!meta_time.IsZero()) t = meta_time.UnixMillis();
  }
  if (t == 0 && !line_time.IsZero()) t = line_time.UnixMillis();
  // Without a fork time the replayed history cannot be told from new turns
  // and is kept.
  if (t == 0) return;
  active = true;
  fork_millis = t;
}

bool CodexForkGate::isNewForkEvent(std::string_view record_type, Time line_time, JsonValue payload) const {
  int64_t e = codexForkEventMillis(record_type, payload);
  if (e != 0) return e >= fork_millis;
  if (line_time.IsZero()) return false;
  return line_time.UnixMillis() > fork_millis + kForkLineSlackMillis;
}

// ---- Sub-agent texts ----

std::string codexSubagentSessionID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return "";
  if (t.substr(0, 6) == "codex:") return std::string(t);
  return "codex:" + std::string(t);
}

CodexOutcome codexTerminalSubagentEvent(JsonValue value) {
  for (std::string_view key : {"completed", "errored", "running"}) {
    std::string_view t = base::TrimSpace(value.Member(key).Str());
    if (!t.empty()) return {std::string(key), std::string(t)};
  }
  return {};
}

CodexSubagentNotification parseCodexSubagentNotification(std::string_view text, JsonDoc* scratch) {
  std::string_view t = base::TrimSpace(text);
  if (t.substr(0, kNotificationOpen.size()) != kNotificationOpen) return {};
  t.remove_prefix(kNotificationOpen.size());
  if (t.size() >= kNotificationClose.size() &&
      t.substr(t.size() - kNotificationClose.size()) == kNotificationClose) {
    t.remove_suffix(kNotificationClose.size());
  }
  t = base::TrimSpace(t);
  if (!scratch->Parse(t)) return {};
  JsonValue root = scratch->Root();
  CodexSubagentNotification n;
  n.agent_id = firstNonBlank({root.Member("agent_id").Str(), root.Member("agent_path").Str()});
  CodexOutcome outcome = codexTerminalSubagentEvent(root.Member("status"));
  n.status = std::move(outcome.status);
  n.text = std::move(outcome.text);
  return n;
}

std::vector<std::string> codexWaitAgentIDs(JsonValue args) {
  std::vector<std::string> ids;
  if (!args.Exists()) return ids;
  JsonValue list = args.Member("ids");
  if (!list.Exists()) list = args.Member("targets");
  if (!list.IsArray()) return ids;
  for (JsonValue element : list.Children()) {
    std::string_view t = base::TrimSpace(element.Str());
    if (!t.empty()) ids.emplace_back(t);
  }
  return ids;
}

bool isCodexSubagentFunctionOutput(JsonValue output) {
  if (!output.Exists()) return false;
  if (!base::TrimSpace(output.Member("agent_id").Str()).empty()) return true;
  JsonValue status = output.Member("status");
  if (!status.IsObject() || status.Size() == 0) return false;
  for (JsonValue member : status.Children()) {
    if (base::TrimSpace(member.Key()).empty() || !member.IsObject()) return false;
    if (codexTerminalSubagentEvent(member).status.empty() &&
        base::TrimSpace(member.Member("running").Str()).empty()) {
      return false;
    }
  }
  return true;
}

// ---- Builder operations ----

ParsedToolCall* CodexSessionBuilder::toolCallFor(const std::string& call_id) {
  auto it = call_refs.find(call_id);
  if (it == call_refs.end()) return nullptr;
  const CodexToolCallRef& ref = it->second;
  if (ref.message_index < 0 || ref.message_index >= static_cast<int64_t>(messages.size())) return nullptr;
  ParsedMessage& m = messages[static_cast<size_t>(ref.message_index)];
  if (ref.call_index < 0 || ref.call_index >= static_cast<int64_t>(m.tool_calls.size())) return nullptr;
  return &m.tool_calls[static_cast<size_t>(ref.call_index)];
}

void CodexSessionBuilder::setSubagentSessionID(const std::string& call_id, const std::string& session_id) {
  if (ParsedToolCall* call = toolCallFor(call_id)) call->subagent_session_id = session_id;
}

void CodexSessionBuilder::handleCollabAgentSpawnEnd(JsonValue payload) {
  std::string call_id(payload.Member("call_id").Str());
  std::string thread(base::TrimSpace(payload.Member("new_thread_id").Str()));
  if (call_id.empty() || thread.empty()) return;
  spawn_calls[thread] = call_id;
  setSubagentSessionID(call_id, codexSubagentSessionID(thread));
}

bool CodexSessionBuilder::handleSubagentNotification(std::string_view text, Time t) {
  if (!isCodexSubagentNotification(text)) return false;
  CodexSubagentNotification n = parseCodexSubagentNotification(text, &notification_doc_);
  if (n.agent_id.empty() || n.text.empty()) return false;
  auto wait = wait_calls.find(n.agent_id);
  if (wait != wait_calls.end()) {
    ParsedToolResultEvent event;
    event.agent_id = n.agent_id;
    event.subagent_session_id = codexSubagentSessionID(n.agent_id);
    event.source = "subagent_notification";
    event.status = std::move(n.status);
    event.content = std::move(n.text);
    event.timestamp = t;
    appendCallResultEvent(wait->second, std::move(event));
    return true;
  }
  CodexPendingEvent pending;
  pending.agent_id = n.agent_id;
  pending.source = "subagent_notification";
  pending.status = std::move(n.status);
  pending.text = std::move(n.text);
  pending.timestamp = t;
  // The notification keeps its place in the conversation should it end up
  // as a message of its own.
  pending.ordinal = next_ordinal++;
  pending_agent_events[n.agent_id].push_back(std::move(pending));
  return true;
}

void CodexSessionBuilder::appendCallResultEvent(const std::string& call_id, ParsedToolResultEvent event) {
  if (call_id.empty()) return;
  ParsedToolCall* call = toolCallFor(call_id);
  if (call == nullptr) return;
  if (event.tool_use_id.empty()) event.tool_use_id = call->tool_use_id;
  if (event.subagent_session_id.empty() && !event.agent_id.empty()) {
    event.subagent_session_id = codexSubagentSessionID(event.agent_id);
  }
  // The same outcome often arrives twice (a wait output and a notification).
  for (const ParsedToolResultEvent& e : call->result_events) {
    if (e.agent_id == event.agent_id && e.status == event.status && e.content == event.content) return;
  }
  call->result_events.push_back(std::move(event));
}

void CodexSessionBuilder::claimPendingAgentEvents(const std::string& call_id, const std::string& agent_id) {
  auto it = pending_agent_events.find(agent_id);
  if (it == pending_agent_events.end()) return;
  std::vector<CodexPendingEvent> events = std::move(it->second);
  pending_agent_events.erase(it);
  for (CodexPendingEvent& p : events) {
    ParsedToolResultEvent event;
    event.agent_id = std::move(p.agent_id);
    event.source = std::move(p.source);
    event.status = std::move(p.status);
    event.content = std::move(p.text);
    event.timestamp = p.timestamp;
    appendCallResultEvent(call_id, std::move(event));
  }
}

void CodexSessionBuilder::flushPendingAgentResults() {
  if (pending_agent_events.empty()) return;
  // std::map visits the agent ids in ascending byte order.
  auto pending = std::move(pending_agent_events);
  pending_agent_events.clear();
  for (auto& [agent, events] : pending) {
    auto spawn = spawn_calls.find(agent);
    if (spawn != spawn_calls.end()) {
      pending_agent_events[agent] = std::move(events);
      claimPendingAgentEvents(spawn->second, agent);
      continue;
    }
    for (CodexPendingEvent& p : events) {
      std::string key = agent;
      key.push_back('\0');
      key += p.status;
      key.push_back('\0');
      key += p.text;
      if (emitted_agent_events.count(key) != 0) continue;
      ParsedMessage m;
      m.ordinal = p.ordinal;
      m.role = std::string(kRoleUser);
      m.content_length = static_cast<int64_t>(p.text.size());
      m.content = p.text;
      m.timestamp = p.timestamp;
      m.model = model;
      m.source_type = "subagent_notification";
      m.source_subtype = p.status;
      m.source_uuid = agent;
      size_t index = insertMessage(std::move(m));
      emitted_agent_events[key] = static_cast<int64_t>(index);
    }
  }
  pending_agent_events.clear();
}

}  // namespace tarnwick::parser
