// Cursor agent transcripts, held whole in memory (bounded at 10 MiB) and
// parsed there.
#include "internal/parser/cursor/cursor.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

constexpr size_t kFormatProbeBytes = 4096;
constexpr std::string_view kThinkingMarker = "[Thinking]";
// The trailing space is part of the marker. Lines are trimmed before the comparison, so a match
// means that a name follows; a bare "[Tool call]" does not match and stays ordinary text.
constexpr std::string_view kToolCallMarker = "[Tool call] ";
constexpr std::string_view kToolResultMarker = "[Tool result]";

// The lines are views, so the text must outlive them. A final newline yields one more, empty line:
// "a\nb\n" gives "a", "b" and "". Empty text gives one empty line, so the result is never empty.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Used for both transcript formats. Whatever stands around the tags is dropped: "ctx <user_query>
// fix it </user_query>" gives "fix it".
std::string UserQueryOf(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>";
  const size_t open = text.find(kOpen);
  const size_t close = text.find("</user_query>");
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    // The opening tag has "<" only as its first character, so a closing tag found after `open`
    // cannot start before `from`, and the length below cannot wrap around.
    const size_t from = open + kOpen.size();
    return std::string(base::TrimSpace(text.substr(from, close - from)));
  }
  return std::string(base::TrimSpace(text));
}

bool StartsWithMarker(std::string_view trimmed) {
  return trimmed.starts_with(kThinkingMarker) || trimmed.starts_with(kToolCallMarker) ||
         trimmed.starts_with(kToolResultMarker);
}

struct AssistantContent {
  std::string content;
  bool has_thinking = false;
  std::vector<ParsedToolCall> tool_calls;
};

// Thinking, tool-call and tool-result sections are taken out of the text;
// each tool-call marker gives a call of that name (without id or input).
AssistantContent extractAssistantContent(const std::vector<std::string_view>& lines) {
  AssistantContent out;
  std::vector<std::string_view> kept;
  // Returns the index of the line that ends the body without consuming it, so the main loop can
  // still read that line as the next marker or as text. At the end of the block it returns
  // lines.size().
  auto skip_body = [&](size_t i) {
    while (i < lines.size() && !isBlockBodyEnd(lines[i])) ++i;
    return i;
  };
  // The loop has no step of its own; each branch must move i on by at least one. For "[Thinking]",
  // "  plan", "", "Done." the first branch skips to index 3, because indented and blank lines do
  // not end a body, and only "Done." is kept.
  for (size_t i = 0; i < lines.size();) {
    const std::string_view trimmed = base::TrimSpace(lines[i]);
    if (trimmed.starts_with(kThinkingMarker)) {
      out.has_thinking = true;
      // Starts after the marker line, which would itself count as the end of a body and stop the
      // skip at once.
      i = skip_body(i + 1);
    } else if (trimmed.starts_with(kToolCallMarker)) {
      ParsedToolCall& call = out.tool_calls.emplace_back();
      call.tool_name = std::string(trimmed.substr(kToolCallMarker.size()));
      call.category = std::string(NormalizeToolCategory(call.tool_name));
      i = skip_body(i + 1);
    } else if (trimmed.starts_with(kToolResultMarker)) {
      i = skip_body(i + 1);
    } else {
      // The untrimmed line is kept, so indentation inside the answer survives; only the joined
      // text is trimmed at its ends.
      kept.push_back(lines[i]);
      ++i;
    }
  }
  out.content = std::string(base::TrimSpace(JoinLines(kept)));
  return out;
}

std::vector<ParsedMessage> parseCursorMessages(const std::vector<std::string_view>& lines) {
  std::vector<ParsedMessage> out;
  for (const cursorBlock& block : splitCursorBlocks(lines)) {
    ParsedMessage m;
    m.role = block.role;
    if (block.role == kRoleUser) {
      m.content = extractUserQuery(block.lines);
    } else {
      AssistantContent a = extractAssistantContent(block.lines);
      m.content = std::move(a.content);
      m.has_thinking = a.has_thinking;
      m.tool_calls = std::move(a.tool_calls);
    }
    // A turn of thinking or tool results alone ends up with neither text nor calls and is dropped
    // here, while a turn with calls but no text stays.
    if (m.content.empty() && m.tool_calls.empty()) continue;
    m.has_tool_use = !m.tool_calls.empty();
    m.content_length = static_cast<int64_t>(m.content.size());
    // Taken from the list before the message is added, so ordinals run from 0 without gaps even
    // when blocks were dropped.
    m.ordinal = static_cast<int64_t>(out.size());
    out.push_back(std::move(m));
  }
  return out;
}

// A user record's text: a string, or the "text" of its text blocks; other
// blocks are not the user's words.
std::string extractJSONLUserContent(const JsonValue& content) {
  if (content.IsString()) return UserQueryOf(content.Str());
  if (!content.IsArray()) return "";
  std::string joined;
  bool any = false;
  for (JsonValue block : content.Children()) {
    if (block.Member("type").Str() != "text") continue;
    if (any) joined += '\n';
    joined += block.Member("text").Str();
    any = true;
  }
  // The blocks are joined before the tags are looked for, so a query may open in one text block
  // and close in a later one.
  return any ? UserQueryOf(joined) : "";
}

std::vector<ParsedMessage> parseCursorJSONL(std::string_view data) {
  std::vector<ParsedMessage> out;
  // One document is reused for each line. `role` is only a view, so it is copied into the message
  // before the next Parse.
  JsonDoc doc;
  for (std::string_view line : SplitLines(data)) {
    line = base::TrimSpace(line);
    // A blank or malformed line is skipped and the records after it still count, so one truncated
    // line does not lose the session.
    if (line.empty() || !doc.Parse(line)) continue;
    const JsonValue root = doc.Root();
    const std::string_view role = root.Member("role").Str();
    if (role != kRoleUser && role != kRoleAssistant) continue;
    const JsonValue content = root.Get("message.content");
    if (!content.Exists()) continue;
    ParsedMessage m;
    m.role = std::string(role);
    if (role == kRoleUser) {
      m.content = extractJSONLUserContent(content);
    } else {
      ExtractedContent ec = ExtractTextContent(content);
      m.content = std::string(base::TrimSpace(ec.text));
      m.thinking_text = std::move(ec.thinking_text);
      m.has_thinking = ec.has_thinking;
      m.has_tool_use = ec.has_tool_use;
      m.tool_calls = std::move(ec.tool_calls);
      m.tool_results = std::move(ec.tool_results);
    }
    // Unlike in the plain-text format, tool results are kept here, so a record holding nothing
    // else is still a message.
    if (m.content.empty() && m.tool_calls.empty() && m.tool_results.empty()) continue;
    m.content_length = static_cast<int64_t>(m.content.size());
    m.ordinal = static_cast<int64_t>(out.size());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::string CursorSessionID(std::string_view path) {
  std::string name = base::BaseName(path);
  // Only the last extension goes: "chat.v2.jsonl" gives "cursor:chat.v2". Files that differ in
  // nothing but the extension therefore get the same id.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return "cursor:" + name;
}

bool isCursorJSONL(std::string_view data) {
  const size_t probe = std::min(data.size(), kFormatProbeBytes);
  size_t i = 0;
  while (i < probe && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  // Empty data ends here as well, since the probe is then 0 bytes long.
  if (i == probe) return false;
  // The search covers the whole data and not just the probe, so a first record longer than 4096
  // bytes is still parsed in full.
  const size_t nl = data.find('\n', i);
  const std::string_view first = base::TrimSpace(data.substr(i, nl == std::string_view::npos ? nl : nl - i));
  JsonDoc doc;
  return doc.Parse(first);
}

std::vector<cursorBlock> splitCursorBlocks(const std::vector<std::string_view>& lines) {
  std::vector<cursorBlock> out;
  for (std::string_view line : lines) {
    const std::string_view trimmed = base::TrimSpace(line);
    // The marker must be the whole trimmed line: "user: hi" is content, while an indented "user:"
    // does open a new section.
    if (trimmed == "user:" || trimmed == "assistant:") {
      out.push_back({std::string(trimmed.substr(0, trimmed.size() - 1)), {}});
    } else if (!out.empty()) {
      // Stored untrimmed, because isBlockBodyEnd reads the leading space or tab to tell a
      // section's body from the text after it.
      out.back().lines.push_back(line);
    }
  }
  return out;
}

std::string extractUserQuery(const std::vector<std::string_view>& lines) {
  return UserQueryOf(JoinLines(lines));
}

bool isBlockBodyEnd(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  if (StartsWithMarker(trimmed)) return true;
  // A trimmed text that is not empty means the line has a first character, so the blank test must
  // come before line[0].
  return !trimmed.empty() && line[0] != ' ' && line[0] != '\t';
}

base::Result<std::optional<ParseResult>> ParseCursorSession(const std::string& path, std::string_view project,
                                                            std::string_view machine) {
  TW_ASSIGN_OR_RETURN(std::string data,
                      ReadDocument(path, {.max_bytes = kMaxCursorTranscriptBytes, .no_follow = true}));
  ParseResult r;
  ParsedSession& s = r.session;
  TW_ASSIGN_OR_RETURN(s.file, LstatSessionFile(path));
  // The format is decided once for the whole file. Plain-text lines are views into `data`, which
  // lives until the function returns, while the messages hold their own strings.
  r.messages = isCursorJSONL(data) ? parseCursorJSONL(data) : parseCursorMessages(SplitLines(data));
  if (r.messages.empty()) return std::optional<ParseResult>();

  s.id = CursorSessionID(path);
  s.project = std::string(project);
  s.machine = std::string(machine);
  s.agent = std::string(kAgentCursor);
  for (const ParsedMessage& m : r.messages) {
    if (m.role == kRoleUser && !m.content.empty()) {
      s.first_message = FirstMessagePreview(m.content);
      break;
    }
  }
  s.started_at = timeutil::Time::FromUnixNanos(s.file.mtime);
  s.ended_at = s.started_at;
  s.message_count = static_cast<int64_t>(r.messages.size());
  // Counted although transcripts never said: without it every Cursor session
  // would pass for one without user messages and hide behind the filters.
  s.user_message_count = CountUserMessages(r.messages);
  // Covers all the bytes read, including lines that gave no message, so a change in a skipped line
  // changes the hash too.
  s.file.hash = base::Sha256Hex(data);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
