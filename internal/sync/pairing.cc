/*
 * Converts parsed tool calls into database rows and joins tool results to the calls they answer,
 * matching by tool use id across a session's messages. pairAndFilter runs the joining in order:
 * raw results first, then summaries of result events, then removal of user messages that carried
 * nothing but results. Categories in the blocked set keep the length of a result but not its text.
 * collectOrphanedResults picks out the results whose call is not among the converted messages, so
 * that they are not lost silently.
 */
#include "internal/sync/pairing.h"

#include <unordered_map>
#include <unordered_set>

#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/timeutil/time.h"

namespace tarnwick::sync {

namespace {

// The conversions below, once for a call kept by the caller (its texts
// copied) and once for one the caller is done with (its texts moved: a
// tool's input or a result can be megabytes).
template <typename Call, typename Text>
db::ToolCall convertToolCall(std::string_view session_id, Call&& c, Text&& text) {
  db::ToolCall t;
  t.session_id = std::string(session_id);
  t.tool_name = text(c.tool_name);
  t.category = text(c.category);
  t.tool_use_id = text(c.tool_use_id);
  t.input_json = text(c.input_json);
  t.skill_name = text(c.skill_name);
  t.file_path = text(c.file_path);
  t.subagent_session_id = text(c.subagent_session_id);
  t.result_events.reserve(c.result_events.size());
  int64_t index = 0;
  for (auto& e : c.result_events) {
    db::ToolResultEvent r;
    r.tool_use_id = text(e.tool_use_id);
    r.agent_id = text(e.agent_id);
    r.subagent_session_id = text(e.subagent_session_id);
    r.source = text(e.source);
    r.status = text(e.status);
    // The size must be read before the next line, which may move the content away.
    r.content_length = static_cast<int64_t>(e.content.size());
    r.content = text(e.content);
    r.timestamp = timeutil::Format(e.timestamp);
    // Events are numbered from 0 within their call, in the order they were parsed.
    r.event_index = index++;
    t.result_events.push_back(std::move(r));
  }
  return t;
}

constexpr auto kCopyText = [](const std::string& s) -> const std::string& { return s; };
// Takes a non-const string, so calls held by const reference cannot be moved from by mistake.
constexpr auto kMoveText = [](std::string& s) -> std::string&& { return std::move(s); };

}  // namespace

std::vector<db::ToolCall> convertToolCalls(std::string_view session_id,
                                           const std::vector<parser::ParsedToolCall>& calls) {
  std::vector<db::ToolCall> out;
  out.reserve(calls.size());
  for (const parser::ParsedToolCall& c : calls) out.push_back(convertToolCall(session_id, c, kCopyText));
  return out;
}

std::vector<db::ToolCall> convertToolCalls(std::string_view session_id,
                                           std::vector<parser::ParsedToolCall>&& calls) {
  std::vector<db::ToolCall> out;
  out.reserve(calls.size());
  for (parser::ParsedToolCall& c : calls) out.push_back(convertToolCall(session_id, c, kMoveText));
  // The elements have had their texts moved out, so none is left for the caller to read.
  calls.clear();
  return out;
}

std::vector<db::ToolResultEvent> convertToolResultEvents(
    const std::vector<parser::ParsedToolResultEvent>& events) {
  // The events are copied into a scratch call, which may then be moved from. The empty session id
  // is dropped with the rest of that call.
  parser::ParsedToolCall call;
  call.result_events = events;
  return convertToolCall("", call, kMoveText).result_events;
}

void pairToolResults(std::vector<db::Message>& msgs, const CategorySet& blocked) {
  // Keys view the ids inside msgs and values point at its calls, so neither vector may grow or
  // shrink while the index is in use. If two calls share an id, the later one gets the results.
  std::unordered_map<std::string_view, db::ToolCall*> index;
  for (db::Message& m : msgs) {
    for (db::ToolCall& c : m.tool_calls) {
      if (!c.tool_use_id.empty()) index[c.tool_use_id] = &c;
    }
  }
  if (index.empty()) return;
  // A second pass, so a result is matched even when it comes before its call. With several results
  // for one id, the last one stands.
  for (db::Message& m : msgs) {
    for (const db::ToolResult& r : m.tool_results) {
      auto it = index.find(r.tool_use_id);
      if (it == index.end()) continue;
      db::ToolCall* call = it->second;
      call->result_content_length = r.content_length;
      if (!blocked.contains(call->category)) call->result_content = parser::DecodeContent(r.content_raw);
    }
  }
}

std::string summarizeToolResultEvents(const std::vector<db::ToolResultEvent>& events) {
  if (events.empty()) return "";
  std::string unattributed;
  bool has_unattributed = false;
  std::vector<std::string> agents;
  std::unordered_map<std::string, std::string> content;
  for (const db::ToolResultEvent& e : events) {
    // Blank events are skipped, so a late empty one does not wipe out an agent's earlier text.
    if (base::TrimSpace(e.content).empty()) continue;
    std::string agent(base::TrimSpace(e.agent_id));
    if (agent.empty()) {
      unattributed = e.content;
      has_unattributed = true;
      continue;
    }
    // Each agent keeps its first-seen place but its latest content. Events a:"1", b:"2", a:"3" and
    // an unattributed "4" give "a:\n3\n\nb:\n2\n\n4".
    auto [it, inserted] = content.try_emplace(agent, e.content);
    if (inserted) {
      agents.push_back(agent);
    } else {
      it->second = e.content;
    }
  }
  if (agents.empty()) return unattributed;
  // A lone agent needs no label to tell it from others.
  if (agents.size() == 1) {
    std::string out = content[agents[0]];
    if (has_unattributed) out += "\n\n" + unattributed;
    return out;
  }
  std::string out;
  for (const std::string& agent : agents) {
    if (!out.empty()) out += "\n\n";
    out += agent + ":\n" + content[agent];
  }
  if (has_unattributed) out += "\n\n" + unattributed;
  return out;
}

void pairToolResultEventSummaries(std::vector<db::Message>& msgs, const CategorySet& blocked) {
  for (db::Message& m : msgs) {
    for (db::ToolCall& c : m.tool_calls) {
      if (c.result_events.empty()) continue;
      // The summary replaces any text and length pairToolResults stored for this call, even when
      // every event is blank and the summary is empty.
      std::string summary = summarizeToolResultEvents(c.result_events);
      c.result_content_length = static_cast<int64_t>(summary.size());
      if (blocked.contains(c.category)) {
        c.result_content.clear();
        c.result_events.clear();
      } else {
        c.result_content = std::move(summary);
      }
    }
  }
}

std::vector<db::Message> pairAndFilter(std::vector<db::Message> msgs, const CategorySet& blocked) {
  // Filtering has to come last, since the messages it removes hold the results paired here.
  pairToolResults(msgs, blocked);
  pairToolResultEventSummaries(msgs, blocked);
  // Filtered in place: a second array of a large session's messages would
  // be fresh memory, a page fault a page.
  std::erase_if(msgs, [](const db::Message& m) {
    return m.role == parser::kRoleUser && !m.tool_results.empty() && base::TrimSpace(m.content).empty();
  });
  return msgs;
}

std::vector<db::ToolResult> collectOrphanedResults(const std::vector<parser::ParsedMessage>& parsed,
                                                   const std::vector<db::Message>& converted) {
  std::vector<db::ToolResult> out;
  if (parsed.empty()) return out;
  std::unordered_set<std::string_view> ids;
  for (const db::Message& m : converted) {
    for (const db::ToolCall& c : m.tool_calls) {
      if (!c.tool_use_id.empty()) ids.insert(c.tool_use_id);
    }
  }
  for (const parser::ParsedMessage& m : parsed) {
    for (const parser::ParsedToolResult& r : m.tool_results) {
      // A result without an id cannot be matched to a call, so it is not reported as orphaned.
      if (r.tool_use_id.empty() || ids.contains(r.tool_use_id)) continue;
      out.push_back(db::ToolResult{r.tool_use_id, r.content_length, r.content_raw});
    }
  }
  return out;
}

}  // namespace tarnwick::sync
