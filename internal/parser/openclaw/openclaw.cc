// OpenClaw sessions: one pass over a session file (live or archived).
//
// Every line's time widens the session's span, whatever its type; "session"
// lines give the first non-empty id and working directory; "message" lines
// give user and assistant messages and, for "toolResult", a message that
// carries the one result of a call.
#include "internal/parser/openclaw/openclaw.h"

#include <utility>
#include <vector>

#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/discovery.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/pi/pi.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// The last byte position at which the "] " of a date prefix may start.
constexpr size_t kDatePrefixEnd = 40;

// The agent folder two levels above the file ("unknown" when there is none).
std::string openClawAgentIDFromPath(const std::string& path) {
  // For "agents/a1/sessions/s1.jsonl" the inner calls give "agents/a1/sessions" and then
  // "agents/a1", and the base name is "a1".
  std::string agent = base::BaseName(base::DirName(base::DirName(path)));
  if (agent.empty() || agent == "." || agent == "/") return "unknown";
  return agent;
}

// The text of a result's content: a string itself, or the non-empty texts of
// the "text" elements of an array joined with line feeds.
std::string extractToolResultText(const JsonValue& content) {
  if (content.IsString()) return std::string(content.Str());
  std::string out;
  if (!content.IsArray()) return out;
  bool any = false;
  for (JsonValue part : content.Children()) {
    if (part.Member("type").Str() != "text") continue;
    const std::string_view text = part.Member("text").Str();
    // Empty texts are skipped before the separator is written, so "a", "" and "b" give "a\nb", 3
    // bytes, without a stray line feed.
    if (text.empty()) continue;
    if (any) out += '\n';
    out.append(text);
    any = true;
  }
  return out;
}

}  // namespace

std::string stripOpenClawDatePrefix(std::string_view text) {
  if (text.size() < 2 || text[0] != '[') return std::string(text);
  // The first "] " decides, so "[a] [b] c" loses only "[a] ".
  const size_t close = text.find("] ");
  if (close == std::string_view::npos || close > kDatePrefixEnd) return std::string(text);
  return std::string(base::TrimSpace(text.substr(close + 2)));
}

// Collects messages line by line while the id, working directory, preview, user count and latest
// model are carried in locals. The session is filled in after the loop, because its counts, span
// and token sums need the whole file.
base::Result<std::optional<ParseResult>> ParseOpenClawSession(const std::string& path,
                                                              std::string_view project,
                                                              std::string_view machine) {
  TW_ASSIGN_OR_RETURN(SessionFile opened, OpenSessionFile(path, /*missing_ok=*/false));
  std::vector<ParsedMessage> messages;
  std::string raw_id, cwd, first_message, current_model;
  int64_t users = 0;
  TimeSpan span;
  {
    LineReader reader(opened.fd.get());
    JsonDoc doc;
    std::string_view line;
    while (reader.Next(&line)) {
      // A line that does not parse is passed over without ending the read; it touches neither the
      // span nor the messages.
      if (!doc.Parse(line)) continue;
      const JsonValue root = doc.Root();
      const Time line_time = ParseTimestamp(root.Member("timestamp").Str());
      // Only the line's own time goes into the span. The time inside a message, read below, sets
      // that message's timestamp but never widens the session.
      span.Widen(line_time);
      const std::string_view type = root.Member("type").Str();
      if (type == "session") {
        // Id and directory are filled independently, so they may come from different "session"
        // lines.
        if (raw_id.empty()) raw_id = std::string(root.Member("id").Str());
        if (cwd.empty()) cwd = std::string(root.Member("cwd").Str());
        continue;
      }
      if (type == "model_change") {
        if (std::string_view model = root.Member("modelId").Str(); !model.empty()) current_model = model;
        continue;
      }
      const JsonValue message = root.Member("message");
      if (type != "message" || !message.Exists()) continue;
      const std::string_view role = message.Member("role").Str();
      Time t = ParseTimestamp(message.Member("timestamp").Str());
      // If neither the message nor its line has a usable time, the message is still kept, with a
      // zero timestamp.
      if (t.IsZero()) t = line_time;
      ParsedMessage m;
      if (role == kRoleUser || role == kRoleAssistant) {
        ExtractedContent c = ExtractTextContent(message.Member("content"));
        const std::string_view text = base::TrimSpace(c.text);
        // Blank text alone drops the message, but one that holds calls or results is kept with
        // empty content.
        if (text.empty() && c.tool_calls.empty() && c.tool_results.empty()) continue;
        m.role = std::string(role);
        m.content = std::string(text);
        m.content_length = static_cast<int64_t>(m.content.size());
        m.thinking_text = std::move(c.thinking_text);
        m.has_thinking = c.has_thinking;
        m.has_tool_use = c.has_tool_use;
        m.tool_calls = std::move(c.tool_calls);
        m.tool_results = std::move(c.tool_results);
        if (role == kRoleUser) {
          ++users;
          // A user message holding only tool results is counted above but leaves the preview to a
          // later one. The date prefix is cut for the preview only; m.content keeps it.
          if (first_message.empty() && !m.content.empty()) {
            first_message = FirstMessagePreview(stripOpenClawDatePrefix(m.content));
          }
        } else {
          // The model known from earlier lines is passed in before this reply updates it, so a
          // reply that names no model can take the previous one. Swapping the two steps would
          // leave that reply without it.
          applyPiTokenUsage(&m, root, current_model);
          if (!m.model.empty()) current_model = m.model;
        }
      } else if (role == "toolResult") {
        const std::string_view call_id = message.Member("toolCallId").Str();
        if (call_id.empty()) continue;
        // The result is stored under the user role, but `users` is not raised, so
        // user_message_count can be lower than the number of user-role messages.
        m.role = std::string(kRoleUser);
        ParsedToolResult result;
        result.tool_use_id = std::string(call_id);
        // Only the length in bytes is kept; the text itself is discarded.
        result.content_length = static_cast<int64_t>(extractToolResultText(message.Member("content")).size());
        m.content_length = result.content_length;
        m.tool_results.push_back(std::move(result));
      } else {
        continue;
      }
      // Set after every `continue`, so ordinals run from 0 without gaps and match the index in
      // `messages`.
      m.ordinal = static_cast<int64_t>(messages.size());
      m.timestamp = t;
      messages.push_back(std::move(m));
    }
    // The loop also ends when a read fails, so the error has to be checked here; the messages
    // gathered so far are then dropped instead of being returned as a shorter session.
    if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);
  }
  if (messages.empty()) return std::optional<ParseResult>();

  ParseResult r;
  ParsedSession& s = r.session;
  if (raw_id.empty()) raw_id = OpenClawSessionID(base::BaseName(path));
  s.id = "openclaw:" + openClawAgentIDFromPath(path) + ":" + raw_id;
  s.project = ProjectFromHintOrCwd(project, cwd);
  if (s.project.empty()) s.project = "openclaw";
  s.machine = std::string(machine);
  s.agent = "openclaw";
  s.cwd = std::move(cwd);
  s.first_message = std::move(first_message);
  s.started_at = span.start;
  s.ended_at = span.end;
  s.message_count = static_cast<int64_t>(messages.size());
  s.user_message_count = users;
  s.file = std::move(opened.info);
  // Must come before the move on the next line, which takes the messages away.
  SumMessageTokens(messages, &s);
  r.messages = std::move(messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
