/*
 * Serializes stored records by appending keys and values to a caller's JsonWriter, one WriteJson
 * overload per record type that has a JSON form. The small helpers above the overloads decide what
 * becomes of a missing value: null, or no key at all. Nesting follows the data: a message writes
 * its tool calls through WriteJsonArray, and each call writes its result events the same way. No
 * state is kept between calls, and the order of the statements is the order of the keys, so moving
 * a line changes what clients receive.
 */
#include "internal/db/records.h"

namespace tarnwick::db {

namespace {

using base::JsonWriter;

// The key goes out before the test, so a reader finds it either way. A string that is present but
// empty comes out as "", not null.
void NullWhenAbsent(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// Key and value are written under one test, because a key left without a value would break the
// object. A present empty string is still written.
void OmitWhenAbsent(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Key(key).String(*v);
}

// Tests presence, not the number: a file_size of 0 is written as 0, where OmitWhenZero would drop
// it.
void OmitWhenAbsent(JsonWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Key(key).Int(*v);
}

// For plain strings, which have no absent state: empty stands for absent.
void OmitWhenEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void OmitWhenZero(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

void OmitWhenFalse(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

}  // namespace

// Passes both the raw usage text and the stored counts and flags to the parser's inference.
// WriteJson does not use this; it writes the stored flags as they are.
parser::MessageTokenPresence TokenPresence(const Message& m) {
  return parser::InferTokenPresence(m.token_usage, m.context_tokens, m.output_tokens, m.has_context_tokens,
                                    m.has_output_tokens);
}

// Token totals are written even when 0; the has_ flags beside them tell a known 0 from an unknown
// count. subagents_project is left out, as it only steers a write.
void WriteJson(JsonWriter& w, const Session& s) {
  w.BeginObject();
  w.KV("id", s.id);
  w.KV("project", s.project);
  w.KV("machine", s.machine);
  w.KV("agent", s.agent);
  NullWhenAbsent(w, "first_message", s.first_message);
  OmitWhenAbsent(w, "display_name", s.display_name);
  NullWhenAbsent(w, "started_at", s.started_at);
  NullWhenAbsent(w, "ended_at", s.ended_at);
  w.KV("message_count", s.message_count);
  w.KV("user_message_count", s.user_message_count);
  OmitWhenAbsent(w, "parent_session_id", s.parent_session_id);
  OmitWhenEmpty(w, "relationship_type", s.relationship_type);
  OmitWhenAbsent(w, "git_branch", s.git_branch);
  OmitWhenAbsent(w, "source_session_id", s.source_session_id);
  OmitWhenAbsent(w, "source_version", s.source_version);
  w.KV("malformed_lines", s.malformed_lines);
  w.KV("is_truncated", s.is_truncated);
  w.KV("total_output_tokens", s.total_output_tokens);
  w.KV("peak_context_tokens", s.peak_context_tokens);
  w.KV("has_total_output_tokens", s.has_total_output_tokens);
  w.KV("has_peak_context_tokens", s.has_peak_context_tokens);
  w.KV("is_automated", s.is_automated);
  w.KV("tool_call_count", s.tool_call_count);
  w.KV("total_cost", s.total_cost);
  OmitWhenAbsent(w, "cwd", s.cwd);
  OmitWhenAbsent(w, "termination_status", s.termination_status);
  OmitWhenAbsent(w, "deleted_at", s.deleted_at);
  OmitWhenAbsent(w, "file_path", s.file_path);
  OmitWhenAbsent(w, "file_size", s.file_size);
  OmitWhenAbsent(w, "file_mtime", s.file_mtime);
  OmitWhenAbsent(w, "file_hash", s.file_hash);
  OmitWhenAbsent(w, "local_modified_at", s.local_modified_at);
  w.KV("created_at", s.created_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ToolResultEvent& e) {
  w.BeginObject();
  OmitWhenEmpty(w, "tool_use_id", e.tool_use_id);
  OmitWhenEmpty(w, "agent_id", e.agent_id);
  OmitWhenEmpty(w, "subagent_session_id", e.subagent_session_id);
  w.KV("source", e.source);
  w.KV("status", e.status);
  w.KV("content", e.content);
  w.KV("content_length", e.content_length);
  OmitWhenEmpty(w, "timestamp", e.timestamp);
  w.KV("event_index", e.event_index);
  w.EndObject();
}

// input_json goes out as a string, so {"a":1} reaches the client as "{\"a\":1}". A length of 120
// with empty result_content gives the length key alone.
void WriteJson(JsonWriter& w, const ToolCall& c) {
  w.BeginObject();
  w.KV("tool_name", c.tool_name);
  w.KV("category", c.category);
  OmitWhenEmpty(w, "tool_use_id", c.tool_use_id);
  OmitWhenEmpty(w, "input_json", c.input_json);
  OmitWhenEmpty(w, "skill_name", c.skill_name);
  OmitWhenEmpty(w, "file_path", c.file_path);
  OmitWhenZero(w, "result_content_length", c.result_content_length);
  OmitWhenEmpty(w, "result_content", c.result_content);
  OmitWhenEmpty(w, "subagent_session_id", c.subagent_session_id);
  // WriteJsonArray would write [] for an empty list, so this test is what leaves the key out.
  if (!c.result_events.empty()) {
    w.Key("result_events");
    WriteJsonArray(w, c.result_events);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.KV("id", m.id);
  w.KV("session_id", m.session_id);
  w.KV("ordinal", m.ordinal);
  w.KV("role", m.role);
  w.KV("content", m.content);
  OmitWhenEmpty(w, "thinking_text", m.thinking_text);
  w.KV("timestamp", m.timestamp);
  w.KV("has_thinking", m.has_thinking);
  w.KV("has_tool_use", m.has_tool_use);
  w.KV("content_length", m.content_length);
  w.KV("model", m.model);
  if (!m.token_usage.empty()) {
    w.Key("token_usage");
    // The stored text is the agent's own; a value that is not JSON must not
    // break the whole document, so it is written as null.
    if (base::IsValidJson(m.token_usage)) {
      // Raw text is inserted unescaped, hence the validity check first: {"n":5} becomes a nested
      // object, not a string.
      w.Raw(m.token_usage);
    } else {
      // The key is already written, so some value has to follow it.
      w.Null();
    }
  }
  w.KV("context_tokens", m.context_tokens);
  w.KV("output_tokens", m.output_tokens);
  w.KV("has_context_tokens", m.has_context_tokens);
  w.KV("has_output_tokens", m.has_output_tokens);
  OmitWhenEmpty(w, "claude_message_id", m.claude_message_id);
  OmitWhenEmpty(w, "claude_request_id", m.claude_request_id);
  OmitWhenEmpty(w, "source_type", m.source_type);
  OmitWhenEmpty(w, "source_subtype", m.source_subtype);
  OmitWhenEmpty(w, "source_uuid", m.source_uuid);
  OmitWhenEmpty(w, "source_parent_uuid", m.source_parent_uuid);
  OmitWhenFalse(w, "is_sidechain", m.is_sidechain);
  OmitWhenFalse(w, "is_compact_boundary", m.is_compact_boundary);
  OmitWhenEmpty(w, "stop_reason", m.stop_reason);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls");
    WriteJsonArray(w, m.tool_calls);
  }
  w.KV("is_system", m.is_system);
  w.EndObject();
}

// Unlike the form nested in messages, tool_use_id and input_json are written here even when empty.
void WriteJson(JsonWriter& w, const SessionToolCall& c) {
  w.BeginObject();
  w.KV("ordinal", c.ordinal);
  w.KV("timestamp", c.timestamp);
  w.KV("tool_use_id", c.tool_use_id);
  w.KV("tool_name", c.tool_name);
  w.KV("category", c.category);
  w.KV("input_json", c.input_json);
  OmitWhenEmpty(w, "skill_name", c.skill_name);
  OmitWhenEmpty(w, "subagent_session_id", c.subagent_session_id);
  w.Key("result_length");
  // Tests presence, so a result of length 0 gives 0 and only a missing one gives null.
  if (c.result_length) {
    w.Int(*c.result_length);
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace tarnwick::db
