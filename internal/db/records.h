// The stored records the index hands out: sessions, messages, tool calls,
// tool-result events, and the flat tool-call timeline of a session.
//
// The API writes these records to its clients as they are, so their JSON
// form (key order, and which keys are always written, written as null,
// or left out) is part of the external interface; WriteJson is that form.
// Plain values: copy freely; no shared state.
#ifndef TARNWICK_INTERNAL_DB_RECORDS_H_
#define TARNWICK_INTERNAL_DB_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/parser/model.h"

namespace tarnwick::db {

// One row of `sessions` plus two derived values.
struct Session {
  std::string id = {};
  std::string project = {};
  std::string machine = {};
  std::string agent = {};
  std::optional<std::string> first_message = {};  // JSON: null when absent
  std::optional<std::string> display_name = {};   // omitted when absent
  std::optional<std::string> started_at = {};     // null when absent
  std::optional<std::string> ended_at = {};       // null when absent
  int64_t message_count = 0;
  int64_t user_message_count = 0;
  std::optional<std::string> parent_session_id = {};  // omitted when absent
  std::string relationship_type = {};                 // omitted when empty
  std::optional<std::string> git_branch = {};         // omitted when absent
  std::optional<std::string> source_session_id = {};  // omitted when absent
  std::optional<std::string> source_version = {};     // omitted when absent
  int64_t malformed_lines = 0;
  bool is_truncated = false;
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  bool has_total_output_tokens = false;
  bool has_peak_context_tokens = false;
  // Computed by UpsertSession from the first message; the stored value wins
  // on read, the record's own value is ignored on write.
  bool is_automated = false;
  // Derived, not columns: filled by the session list and single-session
  // lookups only, 0 elsewhere.
  int64_t tool_call_count = 0;
  double total_cost = 0;
  std::optional<std::string> cwd = {};                 // omitted when absent
  std::optional<std::string> termination_status = {};  // omitted when absent
  std::optional<std::string> deleted_at = {};          // omitted when absent
  // The source file facts; read back only by the full single-session lookup.
  std::optional<std::string> file_path = {};
  std::optional<int64_t> file_size = {};
  std::optional<int64_t> file_mtime = {};  // Unix nanoseconds
  std::optional<std::string> file_hash = {};
  std::optional<std::string> local_modified_at = {};
  std::string created_at = {};
  // Not a column, never read back: when set, the write of this session
  // also files its stored sub-agent sessions (Claude Code's, of this file)
  // under this project, which a sub-agent stored before its parent's file
  // existed did not get.
  std::optional<std::string> subagents_project = {};
};

// One reported outcome of a tool call.
struct ToolResultEvent {
  std::string tool_use_id = {};          // omitted when empty
  std::string agent_id = {};             // omitted when empty
  std::string subagent_session_id = {};  // omitted when empty
  std::string source = {};
  std::string status = {};
  std::string content = {};
  int64_t content_length = 0;
  std::string timestamp = {};  // omitted when empty
  int64_t event_index = 0;
};

// One row of `tool_calls`.
struct ToolCall {
  int64_t message_id = 0;       // never in JSON
  std::string session_id = {};  // never in JSON
  std::string tool_name = {};
  std::string category = {};
  std::string tool_use_id = {};  // omitted when empty (and so on below)
  std::string input_json = {};   // JSON text, carried as a JSON string
  std::string skill_name = {};
  std::string file_path = {};
  int64_t result_content_length = 0;
  std::string result_content = {};
  std::string subagent_session_id = {};
  std::vector<ToolResultEvent> result_events = {};
};

// A tool result as a message carries it before pairing, and the input of the
// late-result back-fill. No JSON form.
struct ToolResult {
  std::string tool_use_id = {};
  int64_t content_length = 0;
  std::string content_raw = {};  // raw JSON of the result's content
};

// One row of `messages` with its tool calls.
struct Message {
  int64_t id = 0;  // 0 until written
  std::string session_id = {};
  int64_t ordinal = 0;
  std::string role = {};
  std::string content = {};
  std::string thinking_text = {};  // omitted when empty
  std::string timestamp = {};      // "" when unknown; always written
  bool has_thinking = false;
  bool has_tool_use = false;
  int64_t content_length = 0;
  std::string model = {};
  // The agent's usage object as raw JSON text, "" when unknown. Written into
  // JSON as a value; text that is not valid JSON is written as null.
  std::string token_usage = {};
  int64_t context_tokens = 0;
  int64_t output_tokens = 0;
  bool has_context_tokens = false;
  bool has_output_tokens = false;
  std::string claude_message_id = {};  // omitted when empty (and so on below)
  std::string claude_request_id = {};
  std::string source_type = {};
  std::string source_subtype = {};
  std::string source_uuid = {};
  std::string source_parent_uuid = {};
  bool is_sidechain = false;
  bool is_compact_boundary = false;
  std::string stop_reason = {};
  std::vector<ToolCall> tool_calls = {};      // omitted when empty
  std::vector<ToolResult> tool_results = {};  // never in JSON; never filled by reads
  bool is_system = false;
};

// Whether the message's context and output token counts are known.
parser::MessageTokenPresence TokenPresence(const Message& m);

// One tool call of a session in the flat timeline of GetSessionToolCalls.
struct SessionToolCall {
  int64_t ordinal = 0;
  std::string timestamp = {};
  std::string tool_use_id = {};
  std::string tool_name = {};
  std::string category = {};
  std::string input_json = {};
  std::string skill_name = {};           // omitted when empty
  std::string subagent_session_id = {};  // omitted when empty
  // The length of the call's result; null when the call has none (the
  // messages' form omits its length then).
  std::optional<int64_t> result_length = {};
};

// The JSON forms. Each writes one object at the writer's current position.
void WriteJson(base::JsonWriter& w, const Session& s);
void WriteJson(base::JsonWriter& w, const Message& m);
void WriteJson(base::JsonWriter& w, const ToolCall& c);
void WriteJson(base::JsonWriter& w, const ToolResultEvent& e);
void WriteJson(base::JsonWriter& w, const SessionToolCall& c);

// A list as a JSON array ([] when empty).
template <typename T>
void WriteJsonArray(base::JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

// One record as a JSON document.
template <typename T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_RECORDS_H_
