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

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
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
// Other lines change nothing. The replay copies what it keeps (the texts of
// the metadata the parse reads, the JSON of each message), so a line's
// document may be reused for the next line. Not thread-safe; one per parse.
class GeminiChatReplay {
 public:
  void Apply(const JsonValue& line);

  // The texts of the merged "sessionId", "startTime" and "lastUpdated" ("" for
  // a value that is not a string).
  const std::string& session_id() const { return session_id_; }
  const std::string& start_time() const { return start_time_; }
  const std::string& last_updated() const { return last_updated_; }
  // The JSON text of each message, in chat order.
  std::vector<std::string_view> Messages() const;

 private:
  struct Message {
    std::string json;
    std::string id;  // "" when the message has no string id
  };

  void Merge(const JsonValue& member);
  void Add(const JsonValue& message);
  void Truncate(size_t keep);

  std::string session_id_, start_time_, last_updated_;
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

// A message's "tokens" under the usage names the usage reports read: the
// prompt's cached part ("cached") as cache reads, the rest of "input" as
// input, "output" as output; each only when recorded (a null counts, as 0).
// Tokens with none of the three are kept as written.
std::string geminiUsageJSON(const JsonValue& tokens);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_GEMINI_GEMINI_H_
