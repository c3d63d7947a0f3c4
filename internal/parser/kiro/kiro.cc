/*
 * Turns a log with one JSON event per line into one session. ParseKiroSession reads line by line,
 * picks an extractor by the event's kind and gets at most one message from each line, numbered in
 * log order. Once the log is read to its end, it decides whether there is a session at all, and
 * only then loads the metadata document to fill in id, directory and times. Bad lines and unusable
 * metadata cost only themselves, while a log that cannot be opened or read is an error.
 */
#include "internal/parser/kiro/kiro.h"

#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/document.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// The parts of a list key: an array's elements, an object's member values,
// nothing for any other value (Children() walks exactly these).
JsonValue::Range Parts(const JsonValue& data) { return data.Member("content").Children(); }

// The trimmed text of a "text" part, or "" for any other part.
std::string_view PartText(const JsonValue& part) {
  if (part.Member("kind").Str() != "text") return {};
  return base::TrimSpace(part.Member("data").Str());
}

// The separator goes in only when both sides have text, so blank parts leave no gap: "hello", ""
// and "world" give "hello\n\nworld".
void AppendJoined(std::string* out, std::string_view text) {
  if (text.empty()) return;
  if (!out->empty()) out->append("\n\n");
  out->append(text);
}

}  // namespace

std::string kiroExtractText(const JsonValue& data) {
  std::string out;
  for (JsonValue part : Parts(data)) AppendJoined(&out, PartText(part));
  return out;
}

KiroAssistant kiroExtractAssistant(const JsonValue& data) {
  KiroAssistant out;
  // Text and tool uses land in separate fields, so their order relative to each other is not kept;
  // the calls stay in payload order among themselves.
  for (JsonValue part : Parts(data)) {
    std::string_view kind = part.Member("kind").Str();
    if (kind == "text") {
      AppendJoined(&out.text, PartText(part));
      continue;
    }
    if (kind != "toolUse") continue;
    JsonValue use = part.Member("data");
    std::string_view name = use.Member("name").Str();
    // A use without a name is dropped, but one with an empty id is kept, unlike a result, which
    // needs its id.
    if (name.empty()) continue;
    ParsedToolCall call;
    call.tool_use_id = std::string(use.Member("toolUseId").Str());
    JsonValue input = use.Member("input");
    if (name == "write" && input.Member("command").Str() == "strReplace") {
      // Kiro's one writing tool also edits in place.
      call.tool_name = "Edit";
      call.category = std::string(kCategoryEdit);
    } else {
      // Only the shown name is capitalised. The category is looked up with the log's own spelling,
      // so "shell" stays "shell" and gets the category "Bash".
      call.tool_name = name == "write" ? "Write" : std::string(name);
      call.category = std::string(NormalizeToolCategory(name));
    }
    call.input_json = std::string(input.Raw());
    out.tool_calls.push_back(std::move(call));
  }
  return out;
}

std::vector<ParsedToolResult> kiroExtractToolResults(const JsonValue& data) {
  std::vector<ParsedToolResult> out;
  for (JsonValue part : Parts(data)) {
    if (part.Member("kind").Str() != "toolResult") continue;
    JsonValue result = part.Member("data");
    std::string_view id = result.Member("toolUseId").Str();
    // The id is the only link from a result back to its call, so a result without one is dropped.
    if (id.empty()) continue;
    ParsedToolResult r;
    r.tool_use_id = std::string(id);
    r.content_raw = std::string(result.Member("content").Raw());
    // Counts bytes of raw JSON, quotes included: the string "PASS" has length 6, not 4.
    r.content_length = static_cast<int64_t>(r.content_raw.size());
    out.push_back(std::move(r));
  }
  return out;
}

// Works from the names kiroExtractAssistant has already settled, so a "write" call with strReplace
// reads "[Edit: Edit]".
std::string kiroFormatToolCalls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const ParsedToolCall& call : calls) {
    if (!out.empty()) out.push_back('\n');
    out += FormatToolHeader(call.category, call.tool_name);
  }
  return out;
}

std::optional<KiroMeta> loadKiroMeta(const std::string& log_path) {
  std::string meta_path = log_path;
  // Six is the length of ".jsonl": "/x/abc.jsonl" becomes "/x/abc.json". A path without that
  // ending just gains ".json".
  if (meta_path.ends_with(".jsonl")) meta_path.resize(meta_path.size() - 6);
  meta_path += ".json";
  base::Result<std::string> data = ReadDocument(meta_path);
  if (!data.ok()) return std::nullopt;
  JsonDoc doc;
  if (!doc.Parse(*data) || !doc.Root().IsObject()) return std::nullopt;
  KiroMeta meta;
  // Walks the members in document order rather than looking keys up, which lets any letter case
  // match and later values overwrite earlier ones: "cwd":"/a/one" followed by "CWD":"/b/two" gives
  // "/b/two".
  for (JsonValue member : doc.Root().Children()) {
    const std::string key = base::AsciiLower(member.Key());
    std::string* field = key == "session_id"   ? &meta.session_id
                         : key == "cwd"        ? &meta.cwd
                         : key == "title"      ? &meta.title
                         : key == "created_at" ? &meta.created_at
                         : key == "updated_at" ? &meta.updated_at
                                               : nullptr;
    // This test must come before the string check, so that a null or an unrelated key such as
    // "size":3 does not void the document.
    if (field == nullptr || member.IsNull()) continue;
    // A value of the wrong kind makes the whole document unusable.
    if (!member.IsString()) return std::nullopt;
    *field = std::string(member.Str());
  }
  return meta;
}

base::Result<std::optional<ParseResult>> ParseKiroSession(const std::string& path,
                                                          const std::string& machine) {
  TW_ASSIGN_OR_RETURN(SessionFile file, OpenSessionFile(path, /*missing_ok=*/true));
  // With missing_ok, a log that does not exist arrives as an invalid descriptor instead of an
  // error.
  if (!file.fd.valid()) return std::optional<ParseResult>();

  ParseResult out;
  std::vector<ParsedMessage>& messages = out.messages;
  std::string first_message;
  // The ordinal is the count before the push, so the first message gets 0. The length is taken
  // here, so content must be final when a message is handed over.
  auto append = [&](ParsedMessage m) {
    m.ordinal = static_cast<int64_t>(messages.size());
    m.content_length = static_cast<int64_t>(m.content.size());
    messages.push_back(std::move(m));
  };

  LineReader reader(file.fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!doc.Parse(line)) continue;
    std::string_view kind = doc.Root().Member("kind").Str();
    JsonValue data = doc.Root().Member("data");
    if (kind == "Prompt") {
      std::string text = kiroExtractText(data);
      if (text.empty()) continue;
      if (first_message.empty()) first_message = FirstMessagePreview(text);
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.content = std::move(text);
      append(std::move(m));
    } else if (kind == "AssistantMessage") {
      KiroAssistant a = kiroExtractAssistant(data);
      if (a.text.empty() && a.tool_calls.empty()) continue;
      ParsedMessage m;
      m.role = std::string(kRoleAssistant);
      // Tool headers stand in for missing text, which also lets a session made up only of tool
      // calls count as having content. This and the flag below must read the calls before they are
      // moved out.
      m.content = a.text.empty() ? kiroFormatToolCalls(a.tool_calls) : std::move(a.text);
      m.has_tool_use = !a.tool_calls.empty();
      m.tool_calls = std::move(a.tool_calls);
      append(std::move(m));
    } else if (kind == "ToolResults") {
      std::vector<ParsedToolResult> results = kiroExtractToolResults(data);
      if (results.empty()) continue;
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      // Content stays empty on purpose of the checks below: the message has the user role but must
      // not pass for a prompt.
      m.tool_results = std::move(results);
      append(std::move(m));
    }
  }
  // Next() also ends the loop when reading fails, so without this check a log cut short would be
  // stored as if complete.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading kiro {}", path);

  int64_t user_messages = 0;
  bool any_content = false;
  for (const ParsedMessage& m : messages) {
    any_content = any_content || !m.content.empty();
    // Tool results share the user role, so the content test keeps them out of this count, though
    // message_count includes them.
    if (m.role == kRoleUser && !m.content.empty()) ++user_messages;
  }
  if (!any_content) return std::optional<ParseResult>();

  const std::optional<KiroMeta> meta = loadKiroMeta(path);
  ParsedSession& s = out.session;
  std::string raw_id = meta ? meta->session_id : "";
  // Covers both missing metadata and metadata with an empty session id: "/x/abc.jsonl" then gives
  // "kiro:abc".
  if (raw_id.empty()) {
    raw_id = base::BaseName(path);
    if (raw_id.ends_with(".jsonl")) raw_id.resize(raw_id.size() - 6);
  }
  s.id = "kiro:" + raw_id;
  if (meta) {
    s.cwd = meta->cwd;
    s.started_at = ParseTimestamp(meta->created_at);
    s.ended_at = ParseTimestamp(meta->updated_at);
  }
  s.project = s.cwd.empty() ? "" : ExtractProjectFromCwdWithBranch(s.cwd, "");
  if (s.project.empty()) s.project = "unknown";
  s.machine = machine;
  s.agent = std::string(kAgentKiro);
  // The metadata's title stands in, uncut, when no prompt had text.
  s.first_message = !first_message.empty() ? std::move(first_message) : meta ? meta->title : "";
  s.message_count = static_cast<int64_t>(messages.size());
  s.user_message_count = user_messages;
  s.file = std::move(file.info);
  return std::optional<ParseResult>(std::move(out));
}

}  // namespace tarnwick::parser
