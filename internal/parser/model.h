// The session model every agent parser produces: one ParsedSession with an
// ordered list of ParsedMessages, whose messages carry ParsedToolCalls and
// ParsedToolResults, and whose calls may carry ParsedToolResultEvents.
//
// All records are plain values: a parse builds them and hands them to its
// caller, which then owns them; nothing refers to shared state, and records
// are copied freely. The free functions below are pure and safe to call from
// any number of threads at once.
//
// Raw JSON fields (tool input, token usage, raw result content) hold the JSON
// text of one value exactly as the source wrote it, or "" when absent.
#ifndef TARNWICK_INTERNAL_PARSER_MODEL_H_
#define TARNWICK_INTERNAL_PARSER_MODEL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// The author of a message. Parsers produce exactly kRoleUser or
// kRoleAssistant; consumers compare by exact text, so any other role counts
// as neither.
using RoleType = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

// How a session relates to the session named by its parent_session_id.
using RelationshipType = std::string;
// No relation, or the parent is only a link.
inline constexpr std::string_view kRelNone = "";
// A branch of a conversation tree, split off into a session of its own.
inline constexpr std::string_view kRelFork = "fork";
// A session that continues an earlier one.
inline constexpr std::string_view kRelContinuation = "continuation";
// A sub-agent session started by another session (set by the sync engine and
// the store, never by a parser).
inline constexpr std::string_view kRelSubagent = "subagent";

// How the recorded conversation ended.
using TerminationStatus = std::string;
// Unknown: nothing to judge.
inline constexpr std::string_view kTerminationUnknown = "";
// The conversation ended normally.
inline constexpr std::string_view kTerminationClean = "clean";
// The source was cut short (its last record is incomplete).
inline constexpr std::string_view kTerminationTruncated = "truncated";
// A requested tool result never came, or a turn started/aborted without
// completing.
inline constexpr std::string_view kTerminationToolCallPending = "tool_call_pending";
// The assistant finished its turn; the next move is the user's.
inline constexpr std::string_view kTerminationAwaitingUser = "awaiting_user";

// The agent identifier text ("claude", "codex", ...). The same alias may also
// be declared by the agent registry; both name std::string.
using AgentType = std::string;

// Facts of the source a session came from.
struct FileInfo {
  // The source file's path; for sessions inside a database the virtual source
  // path ("<db path>#<raw id>"); for an S3 object its S3 URI.
  std::string path;
  // Size in bytes.
  int64_t size = 0;
  // Modification time in Unix nanoseconds (a parser may raise it to a later
  // time it knows belongs to the session).
  int64_t mtime = 0;
  // Inode and device numbers as the source's fingerprint reports them, else 0.
  int64_t inode = 0;
  int64_t device = 0;
  // Content hash, as a rule lower-case hex SHA-256; file parsers leave it empty.
  std::string hash;
};

// A later report about a tool call (a sub-agent's completion notice, the
// output of waiting on a sub-agent).
struct ParsedToolResultEvent {
  // The call the report belongs to.
  std::string tool_use_id{};
  // The sub-agent's id as the agent names it, or "".
  std::string agent_id{};
  // Index identifier of the sub-agent's session, or "".
  std::string subagent_session_id{};
  // Kind of record that carried the report (e.g. "wait_output",
  // "subagent_notification").
  std::string source{};
  // Reported state: "completed", "errored", "running", ...
  std::string status{};
  // The report's text.
  std::string content{};
  // Time of the report; zero when unknown.
  timeutil::Time timestamp{};
};

// One tool call.
struct ParsedToolCall {
  // The call's id, which its result and events name; may be empty.
  std::string tool_use_id;
  // The tool's name as the agent records it.
  std::string tool_name;
  // NormalizeToolCategory(tool_name).
  std::string category;
  // The call's input as raw JSON text.
  std::string input_json;
  // The file the call works on, from its input, or "".
  std::string file_path;
  // For skill calls the skill's name, or "".
  std::string skill_name;
  // Index identifier of the sub-agent session the call started, or "".
  std::string subagent_session_id;
  // Later reports about this call, in order.
  std::vector<ParsedToolResultEvent> result_events;
};

// One tool result inside a message.
struct ParsedToolResult {
  // The id of the call it answers (never empty when made by the block decoder).
  std::string tool_use_id;
  // Byte length of the result's text (equals DecodeContent(content_raw).size()).
  int64_t content_length = 0;
  // Raw JSON text of the result's content value, "" when missing.
  std::string content_raw;
};

// One message.
struct ParsedMessage {
  // Position in its session, from 0 without gaps.
  int64_t ordinal = 0;
  // kRoleUser or kRoleAssistant.
  RoleType role;
  // Display text: text parts, thinking and tool calls rendered as text.
  std::string content;
  // The model's reasoning text alone, or "".
  std::string thinking_text;
  // Zero when unknown.
  timeutil::Time timestamp;
  bool has_thinking = false;
  bool has_tool_use = false;
  // Written by the agent's machinery (compaction summary, a record of another
  // role filed under "assistant"); never counted as a user message.
  bool is_system = false;
  // Byte length of content.
  int64_t content_length = 0;
  std::vector<ParsedToolCall> tool_calls;
  std::vector<ParsedToolResult> tool_results;
  // The model that wrote the message, or "".
  std::string model;
  // The agent's usage record for the message as raw JSON, unchanged, or "".
  std::string token_usage;
  // Context tokens the model read (Claude-style: input + cache creation +
  // cache read input tokens).
  int64_t context_tokens = 0;
  // Tokens the model wrote.
  int64_t output_tokens = 0;
  // context_tokens / output_tokens are real counts.
  bool has_context_tokens = false;
  bool has_output_tokens = false;
  // Claude-style response message id and API request id, or "".
  std::string claude_message_id;
  std::string claude_request_id;
  // Type and subtype (e.g. "compact_boundary") of the source record, or "".
  std::string source_type;
  std::string source_subtype;
  // The source record's own id and the id of the record it follows, or "".
  std::string source_uuid;
  std::string source_parent_uuid;
  // The record belongs to a side chain (a sub-agent's branch).
  bool is_sidechain = false;
  // The message marks a compaction of the context.
  bool is_compact_boundary = false;
  // Why the model stopped, as the agent records it ("end_turn"), or "".
  std::string stop_reason;
  // Parser-internal: when set, has_context_tokens and has_output_tokens are
  // final and TokenPresence returns them unchanged.
  bool token_presence_known = false;
};

// One parsed session.
struct ParsedSession {
  // Identifier in the index: as a rule the agent's id prefix followed by the
  // agent's own session id (Claude Code sessions carry no prefix).
  std::string id;
  // Project name derived from the working directory or source directory.
  std::string project;
  // Claude Code: the project of this session's sub-agents (the one its
  // records name), or "". Set by the sync engine with `project`.
  std::string subagents_project;
  // The machine name the caller handed to the parser.
  std::string machine;
  AgentType agent;
  // Index identifier of the parent session, or "".
  std::string parent_session_id;
  RelationshipType relationship_type;
  // Working directory the agent ran in, or "".
  std::string cwd;
  // Git branch recorded by the agent, or "".
  std::string git_branch;
  // The agent's own session id (without index prefix), or "".
  std::string source_session_id;
  // The agent's version as the source records it, or "".
  std::string source_version;
  // Number of records that were not valid JSON.
  int64_t malformed_lines = 0;
  // The source ends in an incomplete record.
  bool is_truncated = false;
  // One-line preview of the first real user message.
  std::string first_message;
  // Title stored by the agent, or "".
  std::string display_name;
  // Name the user or agent gave the session (rename, thread name), or "".
  std::string session_name;
  // The parser found an explicit name; the sync engine adopts the trimmed
  // session_name.
  bool parser_display_name_set = false;
  // Time of the first / last timed record; zero when unknown.
  timeutil::Time started_at;
  timeutil::Time ended_at;
  int64_t message_count = 0;
  int64_t user_message_count = 0;
  FileInfo file;
  TerminationStatus termination_status;
  // Sum of output_tokens over messages whose output count is present.
  int64_t total_output_tokens = 0;
  // Largest context_tokens of any message whose context count is present.
  int64_t peak_context_tokens = 0;
  bool has_total_output_tokens = false;
  bool has_peak_context_tokens = false;
  // Parser-internal: when set, has_total_output_tokens and
  // has_peak_context_tokens are final and the presence tests return them
  // unchanged.
  bool aggregate_token_presence_known = false;
};

// One session and its messages (for parses yielding several sessions).
struct ParseResult {
  ParsedSession session;
  std::vector<ParsedMessage> messages;
};

// Presence of a message's two counts. Field order is (context, output).
struct MessageTokenPresence {
  bool has_context = false;
  bool has_output = false;
  bool operator==(const MessageTokenPresence&) const = default;
};

// Presence of a session's two aggregates. Field order is (total output, peak
// context): the reverse of MessageTokenPresence.
struct SessionTokenPresence {
  bool has_total_output = false;
  bool has_peak_context = false;
  bool operator==(const SessionTokenPresence&) const = default;
};

// The session's own aggregate presence: its flags unchanged when
// aggregate_token_presence_known, else flag OR total/peak > 0.
SessionTokenPresence AggregateTokenPresence(const ParsedSession& session);

// AggregateTokenPresence of the session OR-ed with TokenPresence of each
// message (a message's output presence feeds total output, its context
// presence feeds peak context). No messages: the session's own presence.
SessionTokenPresence TokenCoverage(const ParsedSession& session, std::span<const ParsedMessage> messages);

// The message's flags unchanged when token_presence_known, else
// InferTokenPresence of its usage, counts and flags.
MessageTokenPresence TokenPresence(const ParsedMessage& message);

// Presence from counts (!= 0), flags, and the top-level keys of `usage` when
// it is a JSON object: "input", "cached", "input_tokens", "context_tokens",
// "cache_read_input_tokens", "cache_creation_input_tokens" mark context;
// "output", "output_tokens" mark output; any value (0, null) counts. Usage
// that is empty, not JSON or not an object leaves counts and flags to decide.
MessageTokenPresence InferTokenPresence(std::string_view usage, int64_t context_tokens, int64_t output_tokens,
                                        bool has_context, bool has_output);

// How a conversation ended, first rule wins: truncated -> "truncated"; no
// messages -> ""; the last assistant message has a call with a non-empty id
// that no later message's results answer -> "tool_call_pending"; the last
// message is the assistant's and stop_reason is "end_turn" or
// "task_complete" -> "awaiting_user"; else "clean". `stop_reason` is the
// stop_reason of the last assistant message ("" when none).
TerminationStatus Classify(std::span<const ParsedMessage> messages, std::string_view stop_reason,
                           bool truncated);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_MODEL_H_
