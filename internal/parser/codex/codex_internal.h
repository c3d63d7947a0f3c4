// Internals of the Codex rollout parser, shared by codex.cc, codex_tools.cc,
// codex_subagents.cc and codex_incremental.cc (and their tests). Not for use
// outside those files.
//
// CodexSessionBuilder is fed a rollout line by line and collects the session's
// messages and facts. One builder exists per parse and belongs to the thread
// running it. The free functions are pure.
#ifndef TARNWICK_INTERNAL_PARSER_CODEX_CODEX_INTERNAL_H_
#define TARNWICK_INTERNAL_PARSER_CODEX_CODEX_INTERNAL_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// ---- Small text helpers ----

// The first candidate whose trimmed text is not empty, trimmed; "" when none.
std::string firstNonBlank(std::initializer_list<std::string_view> candidates);
// `text` double-quoted in ASCII: printable ASCII as is, everything else
// escaped (\n, \xNN for an invalid byte, \uNNNN, \UNNNNNNNN).
std::string quoteToASCII(std::string_view text);

// ---- Messages (codex.cc) ----

// The "text"/"input_text"/"output_text" parts of payload.content joined by "\n".
std::string extractCodexContent(JsonValue payload);
bool isCodexSystemMessage(std::string_view text);
bool isCodexGoalContext(std::string_view text);
bool isCodexTurnAbortedMessage(std::string_view text);
bool isCodexSubagentNotification(std::string_view text);
std::string codexPayloadUUID(JsonValue payload);
std::string codexPayloadParentUUID(JsonValue payload);
std::string codexPayloadStopReason(JsonValue payload);

// ---- Function calls (codex_tools.cc) ----

// The arguments of a function call: the parsed value (pointing into the
// payload's doc or into the scratch doc handed to parseCodexFunctionArgs),
// and the raw text when the arguments were a string that is not JSON.
struct CodexFunctionArgs {
  JsonValue args;
  std::string raw;
};
CodexFunctionArgs parseCodexFunctionArgs(JsonValue payload, JsonDoc* scratch);
std::string extractCodexInputJSON(JsonValue payload, JsonDoc* scratch);
std::string codexArgString(JsonValue args, std::string_view key);
std::string codexArgValue(JsonValue args, std::initializer_list<std::string_view> keys);
std::string codexArgPreview(JsonValue args, std::string_view raw);
std::string codexCategoryDetail(std::string_view category, JsonValue args);
std::vector<std::string> extractPatchedFiles(std::string_view patch);
std::string summarizePatchedFiles(const std::vector<std::string>& files);
// The display text of a function call; `summary` is already cleaned.
std::string formatCodexFunctionCall(std::string_view name, std::string_view summary,
                                    const CodexFunctionArgs& a);
// The same from the payload alone.
std::string formatCodexFunctionCall(std::string_view name, JsonValue payload);
std::string inferCodexSkillName(std::string_view name, JsonValue args);

// The parsed output of a function call: set when `output` holds JSON text (or
// a JSON value); `text` is its trimmed text.
struct CodexFunctionOutput {
  JsonValue value;
  std::string text;
};
CodexFunctionOutput parseCodexFunctionOutput(JsonValue payload, JsonDoc* scratch);

// ---- Sub-agents and forks (codex_subagents.cc) ----

int64_t uuidV7Millis(std::string_view text);
int64_t codexTimestampFieldMillis(JsonValue value);
int64_t codexForkEventMillis(std::string_view record_type, JsonValue payload);
std::string codexSubagentSessionID(std::string_view id);

struct CodexOutcome {
  std::string status;  // "completed", "errored", "running" or "" (none)
  std::string text;
};
CodexOutcome codexTerminalSubagentEvent(JsonValue value);

struct CodexSubagentNotification {
  std::string agent_id;
  std::string status;
  std::string text;
};
CodexSubagentNotification parseCodexSubagentNotification(std::string_view text, JsonDoc* scratch);
std::vector<std::string> codexWaitAgentIDs(JsonValue args);
bool isCodexSubagentFunctionOutput(JsonValue output);

// Skips the replayed parent history at the head of a forked rollout.
struct CodexForkGate {
  bool active = false;
  int64_t fork_millis = 0;

  void armFromMeta(JsonValue payload, timeutil::Time line_time);
  bool isNewForkEvent(std::string_view record_type, timeutil::Time line_time, JsonValue payload) const;
};

// ---- The builder ----

struct CodexToolCallRef {
  int64_t message_index = 0;
  int64_t call_index = 0;
};

struct CodexPendingEvent {
  std::string agent_id;
  std::string source;
  std::string status;
  std::string text;
  timeutil::Time timestamp;
  int64_t ordinal = 0;
};

class CodexSessionBuilder {
 public:
  explicit CodexSessionBuilder(int64_t start_ordinal = 0);
  CodexSessionBuilder(const CodexSessionBuilder&) = delete;
  CodexSessionBuilder& operator=(const CodexSessionBuilder&) = delete;

  // Feeds one line; `line` is the root of a valid JSON line.
  void processLine(JsonValue line);
  // Attaches or emits the sub-agent notifications still pending.
  void flushPendingAgentResults();
  // Sorts messages by ordinal (stable) and renumbers them from 0.
  void normalizeOrdinals();
  // Inserts `m` before the first message that sorts after it; returns its index.
  size_t insertMessage(ParsedMessage m);

  std::vector<ParsedMessage> messages;
  std::string first_message;
  std::string first_user_text;
  bool saw_later_user = false;
  bool pending_abort_replay = false;
  timeutil::Time started_at;
  timeutil::Time ended_at;
  std::string session_id;
  std::string project = "unknown";
  std::string cwd;
  std::string git_branch;
  std::string version;
  int64_t next_ordinal = 0;
  std::string model;
  std::unordered_map<std::string, std::string> call_names;
  std::unordered_map<std::string, CodexToolCallRef> call_refs;
  std::unordered_map<std::string, std::string> spawn_calls;
  std::unordered_map<std::string, std::string> wait_calls;
  // Ordered by agent id so that the end-of-file flush visits ids in byte order.
  std::map<std::string, std::vector<CodexPendingEvent>> pending_agent_events;
  std::unordered_map<std::string, int64_t> emitted_agent_events;
  std::string last_token_usage;
  bool unattached_token_count = false;
  std::string last_lifecycle_event;
  CodexForkGate fork_gate;
  // The user prompts since the last assistant output: whether a response
  // item stood for one, and the texts of those that only an event gave.
  struct PromptSegment {
    bool has_response_prompt = false;
    std::vector<std::string> event_prompts;
    void clear() {
      has_response_prompt = false;
      event_prompts.clear();
    }
  };
  PromptSegment prompt_segment;

 private:
  void handleSessionMeta(JsonValue payload, timeutil::Time t);
  void handleResponseItem(JsonValue payload, timeutil::Time t);
  void handleEventMsg(JsonValue payload, timeutil::Time t);
  void handleTokenCountEvent(JsonValue payload);
  // A user text of a response item or of a user_message event: false when it
  // is dropped (machinery, a repeat, or a prompt the other form stands for).
  bool acceptUserText(const std::string& content, bool from_event);
  void appendConversationMessage(std::string_view role, std::string content, timeutil::Time t,
                                 std::string_view source_type, std::string_view source_subtype,
                                 std::string source_uuid, std::string source_parent_uuid,
                                 std::string stop_reason);
  // A function_call or custom_tool_call (`item_type`).
  void handleFunctionCall(JsonValue payload, timeutil::Time t, std::string_view item_type);
  // A web_search_call: a tool call named "web_search" whose input is its action.
  void handleWebSearchCall(JsonValue payload, timeutil::Time t);
  // The message and tool call of a function call whose arguments are read
  // from `args_holder` (its "arguments", then "input").
  void appendToolCall(const std::string& name, const std::string& call_id, JsonValue args_holder,
                      JsonValue payload, timeutil::Time t, std::string_view source_subtype);
  void handleFunctionCallOutput(JsonValue payload, timeutil::Time t);
  void handleCollabAgentSpawnEnd(JsonValue payload);
  bool handleSubagentNotification(std::string_view text, timeutil::Time t);
  void appendCallResultEvent(const std::string& call_id, ParsedToolResultEvent event);
  void claimPendingAgentEvents(const std::string& call_id, const std::string& agent_id);
  void setSubagentSessionID(const std::string& call_id, const std::string& session_id);
  ParsedToolCall* toolCallFor(const std::string& call_id);

  // Scratch documents for JSON held inside strings (arguments, outputs,
  // notification bodies); each is reused line after line.
  JsonDoc args_doc_;
  JsonDoc input_doc_;
  JsonDoc output_doc_;
  JsonDoc notification_doc_;
  JsonDoc web_search_doc_;
};

// Applies a token_count usage object to a message (Codex usage semantics).
void applyCodexTokenUsage(ParsedMessage* message, JsonValue usage);

// ---- Incremental parse (codex_incremental.cc) ----

// True when the line (a valid rollout line) can only be handled by a full parse.
bool codexIncrementalNeedsFullParse(JsonValue line, JsonDoc* scratch);
// The model in effect at `offset`: the payload.model text of the last valid
// turn_context line before it; "" when none or the file cannot be read.
std::string readCodexModelAtOffset(const std::string& path, int64_t offset);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CODEX_CODEX_INTERNAL_H_
