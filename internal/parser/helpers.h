// Small rules that several agents' readers share: text trimming and
// shortening, slash-command envelopes and agent-written user texts, tool-call
// display headers, the earlier / later of two instants, sub-agent links and
// the token fields of Claude-style records (Claude Code, Cowork, ...).
//
// An agent's folder uses these instead of another agent's folder, so that
// each reader depends only on the package root.
//
// Threads: pure functions over their arguments; the compiled patterns are
// built on first use and only read after, so any thread may call them.
#ifndef TARNWICK_INTERNAL_PARSER_HELPERS_H_
#define TARNWICK_INTERNAL_PARSER_HELPERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// ---- Text -------------------------------------------------------------------

// `text` trimmed of white space; when longer than `n` code points, its first
// `n` code points (invalid bytes come out as U+FFFD) followed by "...".
std::string TruncateText(std::string_view text, int n);

// The words of `text` (split at runs of Unicode white space) joined by one space.
std::string JoinFields(std::string_view text);

// `text` without its leading white space and byte order marks (U+FEFF).
std::string_view TrimLeftSpaceAndBOM(std::string_view text);

// `text` without its "<system-reminder>...</system-reminder>" spans, trimmed.
// A text without an opening tag comes back unchanged (not trimmed); an
// opening tag without a closing tag after it removes the rest of the text; a
// closing tag without an opening one stays. Spans do not nest.
std::string StripSystemReminders(std::string_view text);

// ---- Slash commands and agent-written user texts ----------------------------

// The text starts with <command-message> or <command-name> (after leading
// white space and U+FEFF) and holds nothing but command elements and white
// space.
bool IsCommandEnvelope(std::string_view text);

// The slash command a user line stands for: "/name", "/name args", or
// "/<message>" when the text consists only of <command-name>,
// <command-message> and <command-args> elements. False (and *command
// untouched) for any other text.
bool ExtractCommandText(std::string_view text, std::string* command);

// Whether `content` names the "/rename" command (in a <command-name>
// element, with or without the slash); when it does, *name is the trimmed
// <command-args> text ("" when there is none).
bool ExtractRenameName(std::string_view content, std::string* name);

// A user text that the agent wrote itself (Claude Code, and iFlow, which
// writes the same texts): after leading white space and byte order marks it
// starts with "This session is being continued", "[Request interrupted",
// "<task-notification>", "<local-command-" or "Stop hook feedback:".
bool IsClaudeSystemMessage(std::string_view text);

// ---- Tool-call display headers ----------------------------------------------

// "[name: detail]", or "[name]" when the cleaned detail is empty; both parts
// cleaned with SanitizeToolLabel, an empty name shown as "Tool".
std::string FormatToolHeader(std::string_view name, std::string_view detail);

// Trimmed, every "]" turned into ")", runs of white space (newlines
// included) collapsed to one space.
std::string SanitizeToolLabel(std::string_view text);

// ---- Values -----------------------------------------------------------------

// JSON true, a non-zero number, or a string that reads as true ("1", "t",
// "T", "true", "TRUE", "True").
bool IsTruthy(const JsonValue& v);

// The earlier / later of two instants; a zero instant never wins over a real
// one, and equal instants give `b`.
timeutil::Time EarlierTime(timeutil::Time a, timeutil::Time b);
timeutil::Time LaterTime(timeutil::Time a, timeutil::Time b);

// ---- Sub-agent links --------------------------------------------------------

// Tool-use id -> sub-agent session id.
using SubagentMap = std::unordered_map<std::string, std::string>;

// Writes the mapped sub-agent session id into every tool call whose id is in
// `map` and whose category is "Task" or whose tool name contains "subagent".
void AnnotateSubagentSessions(std::vector<ParsedMessage>* messages, const SubagentMap& map);

// ---- Token fields of Claude-style records -----------------------------------

// The token fields of an assistant line (model, ids, raw usage and counts).
struct ClaudeTokenFields {
  std::string model;
  std::string message_id;
  std::string request_id;
  bool has_usage = false;
  std::string usage_raw;
  int64_t context_tokens = 0;
  int64_t output_tokens = 0;
  bool has_context_tokens = false;
  bool has_output_tokens = false;
};

// Reads "message.model", "message.id", "requestId" and "message.usage" of a
// record `line` (its root value). The context count is input plus cache
// creation plus cache read tokens, held at the int64 range.
ClaudeTokenFields ReadClaudeTokenFields(const JsonValue& line);
void ApplyClaudeTokenFields(const ClaudeTokenFields& fields, ParsedMessage* message);

// Sets model, message id, request id and, when "message.usage" is present,
// the raw usage and token counts of `message` from a Claude-style record
// `line` (its root value).
void ExtractClaudeTokenFields(ParsedMessage* message, const JsonValue& line);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_HELPERS_H_
