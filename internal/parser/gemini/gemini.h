// The Gemini CLI chat parser: one chat into one session with its ordered
// messages, read from either of the two files Gemini CLI writes:
//
//   - `chats/session-*.json`: one JSON document (sessionId, startTime,
//     lastUpdated, messages);
//   - `chats/session-*.jsonl`: the same chat as a log of records, replayed in
//     order (see ReplayGeminiChatLog).
//
// A parse opens its own file and keeps no state between calls; parses of
// different files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_GEMINI_GEMINI_H_
#define TARNWICK_INTERNAL_PARSER_GEMINI_GEMINI_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses the chat at `path` (".jsonl": the record log; anything else: the
// document) for `project`, which is stored as given. Every call that does
// not fail gives a session, one without messages included. Messages carry
// their times, models and token counts (presence known); File.Hash is left
// empty (the caller hashes).
//
// Errors: "stat %s: %w"; for a document ReadDocument's "open %s: %w",
// "read %s: %w" and "skip %s: file too large (...)", then
// "invalid JSON in %s"; for a log "open %s: %w" and "read %s: %w"; for both
// "missing sessionId in %s".
base::Result<ParseResult> ParseGeminiSession(const std::string& path, std::string_view project,
                                             std::string_view machine);

// The chat as the parse reads it: the three metadata values and the message
// values in order. The values point into documents the owner keeps alive.
struct GeminiChat {
  JsonValue session_id;
  JsonValue start_time;
  JsonValue last_updated;
  std::vector<JsonValue> messages;
};

// Replays a chat log line by line. Each line that is a JSON object is, by the
// first test it passes:
//   1. a rewind: a string "$rewindTo" drops the message of that id and all
//      later ones (all of them when the id is unknown);
//   2. a message record: a string "id"; a record with an id seen before
//      replaces that message in place;
//   3. an update: a "$set" object merges its members into the metadata, and
//      its "messages" array replaces all messages;
//   4. the metadata line: string "sessionId" and "projectHash"; its members
//      merge into the metadata and its "messages" are added.
// Other lines change nothing. Not thread-safe; one per parse.
class GeminiChatReplay {
 public:
  // Applies one parsed line; the replay keeps the document while it needs it.
  void Apply(std::shared_ptr<const JsonDoc> line);
  // The chat so far; valid while the replay lives and no line is applied.
  GeminiChat Chat() const;

 private:
  struct Held {
    std::shared_ptr<const JsonDoc> doc;
    JsonValue value;
  };
  struct Message {
    Held held;
    std::string id;  // "" when the message has no string id
  };

  void Merge(const std::shared_ptr<const JsonDoc>& doc, const JsonValue& member);
  void Add(const std::shared_ptr<const JsonDoc>& doc, const JsonValue& message);
  void Truncate(size_t keep);

  Held session_id_, start_time_, last_updated_;
  std::vector<Message> messages_;
  std::unordered_map<std::string, size_t> by_id_;  // message id -> position
};

// Applies every line of the log at `path` that is valid JSON to `replay`
// (lines longer than the line reader's limit are passed over). Errors:
// "open %s: %w", "read %s: %w".
base::Status ReadGeminiChatLog(const std::string& path, GeminiChatReplay* replay);

// The parts of one message: thoughts, text and tool-call display lines joined
// by blank lines, and the calls with their results.
struct GeminiContent {
  std::string text;
  bool has_thinking = false;
  bool has_tool_use = false;
  std::vector<ParsedToolCall> tool_calls;
  std::vector<ParsedToolResult> tool_results;
};
GeminiContent extractGeminiContent(const JsonValue& message);

// The display line of one tool call ("[Read: a.go]", "[Bash]\n$ ls",
// "[Tool: <display name or name>]").
std::string formatGeminiToolCall(const JsonValue& call);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_GEMINI_GEMINI_H_
