// The Kiro CLI session parser: a JSON Lines event log "<id>.jsonl" (prompts,
// assistant messages with their tool uses, tool results) and the metadata
// document "<id>.json" beside it (session id, working directory, title,
// creation and update times) turned into one session.
//
// Every function opens its own files and keeps nothing between calls; any
// number of threads may parse different files at once.
#ifndef TARNWICK_INTERNAL_PARSER_KIRO_KIRO_H_
#define TARNWICK_INTERNAL_PARSER_KIRO_KIRO_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the log at `path` with its metadata document. nullopt and no error
// when the log does not exist or holds no message with content (only tool
// results, or nothing). Errors: "stat <path>: <cause>", "open <path>:
// <cause>", "reading kiro <path>: <cause>". Metadata that is missing or
// cannot be decoded leaves the session without it (the id then comes from
// the file name, the project is "unknown").
base::Result<std::optional<ParseResult>> ParseKiroSession(const std::string& path,
                                                          const std::string& machine);

// The metadata document of a session log, decoded.
struct KiroMeta {
  std::string session_id;
  std::string cwd;
  std::string title;
  std::string created_at;
  std::string updated_at;
};

// The document "<log path less .jsonl>.json", keys matched without regard
// to ASCII letter case (the last of repeated keys wins, null changes
// nothing). nullopt when it cannot be read, is not a JSON object, or holds
// anything but a string or null under one of the five keys.
std::optional<KiroMeta> loadKiroMeta(const std::string& log_path);

// The text parts of a prompt payload, each trimmed, the non-empty ones
// joined with "\n\n".
std::string kiroExtractText(const JsonValue& data);

// An assistant payload's text (as kiroExtractText) and its tool calls (one
// per "toolUse" part with a name).
struct KiroAssistant {
  std::string text;
  std::vector<ParsedToolCall> tool_calls;
};
KiroAssistant kiroExtractAssistant(const JsonValue& data);

// One result per "toolResult" part with a toolUseId; the raw JSON of its
// content is kept, its length is the raw text's length.
std::vector<ParsedToolResult> kiroExtractToolResults(const JsonValue& data);

// The "[Category: name]" headers of the calls, joined with "\n".
std::string kiroFormatToolCalls(const std::vector<ParsedToolCall>& calls);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_KIRO_KIRO_H_
