/*
 * Turns a Zencoder JSON Lines file into one session with its messages. ParseZencoderSession reads
 * the lines in order and feeds a ZencoderSessionBuilder: the first line as the header, the later
 * ones by role. The role handlers split each line's content into visible text, system text, tool
 * calls and tool results, and pass finished messages to Emit, which numbers them. Time bounds,
 * project, directory and sub-agent links gather in the builder along the way. Finish must come
 * last and once, because it resolves the links and moves the gathered state into the result.
 */
#include "internal/parser/zencoder/zencoder.h"

#include <re2/re2.h>

#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// The dot does not match a newline, so the capture ends with the line that names the directory and
// leaves the rest of the prompt out.
const re2::RE2& WorkingDirectoryPattern() {
  static const re2::RE2 pattern(R"(Working directory:\s+(.+))");
  return pattern;
}

// Captures the id between the tags, so "<session-id>ab12</session-id>" anywhere in a text gives
// "ab12". An empty pair of tags does not match.
const re2::RE2& SubagentMarkerPattern() {
  static const re2::RE2 pattern(R"(<session-id>([^<]+)</session-id>)");
  return pattern;
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The newline goes in only between pieces: "a" and then "b" give "a\nb", with none at the start or
// the end.
void AppendLine(std::string* out, std::string_view text) {
  if (!out->empty()) out->push_back('\n');
  out->append(text);
}

// The creation reasons that make the header's parentId a session this one
// continues.
bool IsContinuationReason(std::string_view reason) {
  return reason == "directContinuation" || reason == "summarizationRequest" ||
         reason == "summarizedContinuation";
}

// Sum of the "text" lengths of an array's elements other than those at `drop`.
int64_t SumTexts(const JsonValue& content, const std::set<size_t>& drop) {
  // Positions advance for dropped elements too, so `drop` refers to the original array. Texts of
  // 3, 5 and 4 bytes with position 1 dropped sum to 7.
  if (!content.IsArray()) return 0;
  int64_t n = 0;
  size_t pos = 0;
  for (JsonValue part : content.Children()) {
    if (!drop.contains(pos++)) n += static_cast<int64_t>(part.Member("text").Str().size());
  }
  return n;
}

// Holds the state of a single file. One instance must not be reused for a second file, since ids,
// times and links would carry over.
class ZencoderSessionBuilder {
 public:
  void processHeader(const JsonValue& header) {
    id_ = std::string(header.Member("id").Str());
    parent_id_ = std::string(header.Member("parentId").Str());
    creation_reason_ = std::string(header.Member("creationReason").Str());
    // Header times are only starting bounds, which later messages can widen. A time that cannot be
    // read leaves its bound unset.
    if (Time t = ParseTimestamp(header.Member("createdAt").Str()); !t.IsZero()) started_at_ = t;
    if (Time t = ParseTimestamp(header.Member("updatedAt").Str()); !t.IsZero()) ended_at_ = t;
  }

  // The time is handled before the role, so a line with an unknown role still widens the session
  // although it adds no message. With header times 10:00 and 10:05, messages at 09:59 and 10:07
  // make the session run from 09:59 to 10:07.
  void processMessage(const JsonValue& line) {
    const std::string_view role = line.Member("role").Str();
    at_ = ParseTimestamp(line.Member("createdAt").Str());
    if (!at_.IsZero()) {
      if (started_at_.IsZero() || at_.Before(started_at_)) started_at_ = at_;
      if (at_.After(ended_at_)) ended_at_ = at_;
    }
    const JsonValue content = line.Member("content");
    if (role == "user") {
      handleUserMessage(content);
    } else if (role == "assistant") {
      handleAssistantMessage(content);
    } else if (role == "tool") {
      handleToolMessage(content);
    } else if (role == "system") {
      handleSystemMessage(content);
    } else if (role == "finish") {
      std::string_view reason = line.Member("reason").Str();
      EmitSystem("[Turn finished: " + std::string(reason.empty() ? "unknown" : reason) + "]");
    }
  }

  // Gives nullopt when no message outside the system ones has text; tool results alone do not make
  // a session. The builder's members are moved from here, so it is spent afterwards.
  std::optional<ParseResult> Finish(const std::string& path, FileInfo file, const std::string& machine) {
    int64_t user_messages = 0;
    for (const ParsedMessage& m : messages_) {
      // Tool results also travel under the user role but have empty content, which keeps them out
      // of this count.
      if (m.role == kRoleUser && !m.is_system && !m.content.empty()) ++user_messages;
    }
    bool any_content = false;
    for (const ParsedMessage& m : messages_)
      any_content = any_content || (!m.is_system && !m.content.empty());
    if (!any_content) return std::nullopt;
    ParseResult out;
    ParsedSession& s = out.session;
    std::string raw_id = id_;
    // Without an id in the header the file name stands in: "abc.jsonl" loses its 6-byte suffix and
    // gives "zencoder:abc".
    if (raw_id.empty()) {
      raw_id = base::BaseName(path);
      if (raw_id.ends_with(".jsonl")) raw_id.resize(raw_id.size() - 6);
    }
    s.id = "zencoder:" + raw_id;
    s.project = std::move(project_);
    s.machine = machine;
    s.agent = std::string(kAgentZencoder);
    // A parent id alone is not enough. With any other creation reason the session is left without
    // a parent.
    if (!parent_id_.empty() && IsContinuationReason(creation_reason_)) {
      s.parent_session_id = "zencoder:" + parent_id_;
      s.relationship_type = std::string(kRelContinuation);
    }
    s.cwd = std::move(cwd_);
    s.first_message = std::move(first_message_);
    s.started_at = started_at_;
    s.ended_at = ended_at_;
    // Counts system and tool result messages too, so it can be far above user_message_count.
    s.message_count = static_cast<int64_t>(messages_.size());
    s.user_message_count = user_messages;
    s.file = std::move(file);
    // Runs only now because a link is learned from a tool result, while the call it belongs to
    // sits in an earlier message. It has to come before messages_ is moved out.
    AnnotateSubagentSessions(&messages_, links_);
    out.messages = std::move(messages_);
    return out;
  }

 private:
  // The single place where messages are added, so ordinals run from 0 without gaps. A line without
  // a readable createdAt gives its messages the zero time, not that of the line before.
  void Emit(ParsedMessage m) {
    m.ordinal = static_cast<int64_t>(messages_.size());
    m.timestamp = at_;
    // A results message carries the summed length of its results instead.
    if (m.tool_results.empty()) m.content_length = static_cast<int64_t>(m.content.size());
    messages_.push_back(std::move(m));
  }

  // System text is stored under the user role and told apart by is_system alone. Finish relies on
  // that flag to leave it out of the user count and the content test.
  void EmitSystem(std::string text) {
    ParsedMessage m;
    m.role = std::string(kRoleUser);
    m.is_system = true;
    m.content = std::move(text);
    Emit(std::move(m));
  }

  // Here the content is read as a plain string, while the other handlers expect an array of parts.
  void handleSystemMessage(const JsonValue& content) {
    std::string_view text = content.Str();
    if (text.empty()) return;
    std::string dir;
    if (re2::RE2::PartialMatch(text, WorkingDirectoryPattern(), &dir)) {
      // The directory is kept byte for byte as the prompt wrote it; it is
      // only ever compared and displayed.
      const std::string_view trimmed = base::TrimSpace(dir);
      // The first directory found stays as cwd_, whereas each later prompt that yields a project
      // name replaces project_.
      if (cwd_.empty()) cwd_ = std::string(trimmed);
      if (std::string name = ExtractProjectFromCwdWithBranch(trimmed, ""); !name.empty())
        project_ = std::move(name);
    }
    EmitSystem(std::string(text));
  }

  // extractZencoderUserContent and the messages it gives.
  void handleUserMessage(const JsonValue& content) {
    if (!content.IsArray()) return;
    std::string user, system;
    for (JsonValue part : content.Children()) {
      const std::string_view type = part.Member("type").Str();
      if (type == "text") {
        const std::string_view text = part.Member("text").Str();
        if (text.empty()) continue;
        const std::string_view tag = part.Member("tag").Str();
        // Text counts as typed when it has no tag or the tag "user-input"; any other tag sends it
        // to the system message.
        AppendLine(tag.empty() || tag == "user-input" ? &user : &system, text);
      } else if (type == "skill") {
        const std::string_view name = part.Member("name").Str();
        if (name.empty()) continue;
        AppendLine(&system, "[Skill: " + std::string(name) + "]\n" +
                                std::string(part.Member("content").Str()) + "\n[/Skill]");
      }
    }
    if (!IsBlank(user)) {
      // The preview comes from the first user text that is not blank, and must be taken before
      // `user` is moved into the message.
      if (first_message_.empty()) first_message_ = FirstMessagePreview(user);
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.content = std::move(user);
      Emit(std::move(m));
    }
    if (!IsBlank(system)) EmitSystem(std::move(system));
  }

  // extractZencoderAssistantContent and the message it gives.
  void handleAssistantMessage(const JsonValue& content) {
    if (!content.IsArray()) return;
    ParsedMessage m;
    m.role = std::string(kRoleAssistant);
    for (JsonValue part : content.Children()) {
      const std::string_view type = part.Member("type").Str();
      if (type == "text") {
        if (std::string_view text = part.Member("text").Str(); !text.empty()) AppendLine(&m.content, text);
      } else if (type == "reasoning") {
        const std::string_view text = part.Member("text").Str();
        if (text.empty()) continue;
        AppendLine(&m.content, "[Thinking]\n" + std::string(text) + "\n[/Thinking]");
        m.has_thinking = true;
      } else if (type == "tool-call") {
        // Set before the name is checked, so a call without a name still marks the message and
        // keeps it from being discarded as blank below, though no call is recorded.
        m.has_tool_use = true;
        const std::string_view name = part.Member("toolName").Str();
        if (name.empty()) continue;
        ParsedToolCall call;
        call.tool_use_id = std::string(part.Member("toolCallId").Str());
        call.tool_name = std::string(name);
        call.category = std::string(NormalizeToolCategory(name));
        const std::string_view input = part.Member("input").Raw();
        call.input_json = std::string(input);
        // The shared display line reads a Claude-style block.
        std::string block = "{\"name\":";
        // The name is written as an escaped JSON string, so quotes in it cannot break the block. A
        // missing input becomes {} here only; call.input_json stays empty.
        base::AppendJsonString(&block, name);
        block.append(",\"input\":").append(input.empty() ? "{}" : input).append("}");
        scratch_.Parse(block);
        AppendLine(&m.content, formatToolUse(scratch_.Root()));
        m.tool_calls.push_back(std::move(call));
      }
    }
    if (IsBlank(m.content) && !m.has_tool_use) return;
    Emit(std::move(m));
  }

  // All results of a line go into one user-role message. Tagged text inside them is taken out and
  // follows as a separate system message.
  void handleToolMessage(const JsonValue& content) {
    if (!content.IsArray()) return;
    ParsedMessage results;
    results.role = std::string(kRoleUser);
    std::string system;
    for (JsonValue element : content.Children()) {
      if (element.Member("type").Str() != "tool-result") continue;
      const std::string_view id = element.Member("toolCallId").Str();
      // Without an id a result cannot be matched to its call, so it is skipped whole, including
      // any marker or tagged text in it.
      if (id.empty()) continue;
      const JsonValue parts = element.Member("content");
      std::set<size_t> dropped;
      size_t pos = 0;
      // Content that is not an array is walked as an empty list: it gives no links and no dropped
      // parts, but its raw text is still kept below.
      for (JsonValue part : parts.IsArray() ? parts.Children() : JsonValue().Children()) {
        const std::string_view text = part.Member("text").Str();
        std::string marked;
        // The marker is looked for before the tag test, so a tagged part that is then dropped can
        // still link its call. If several parts of a result carry one, the last wins.
        if (re2::RE2::PartialMatch(text, SubagentMarkerPattern(), &marked)) {
          links_[std::string(id)] = "zencoder:" + marked;
        }
        if (!part.Member("tag").Str().empty() && part.Member("type").Str() == "text" && !text.empty()) {
          AppendLine(&system, text);
          dropped.insert(pos);
        }
        ++pos;
      }
      ParsedToolResult r;
      r.tool_use_id = std::string(id);
      // With nothing dropped the original text is kept byte for byte; otherwise the array is
      // rebuilt. The length uses the same drop set, so both describe the same parts.
      r.content_raw = dropped.empty() ? std::string(parts.Raw()) : filterJSONArrayIndices(parts, dropped);
      r.content_length = SumTexts(parts, dropped);
      // Adds up over the line: results of 7 and 5 bytes give the message a length of 12, which
      // Emit leaves alone.
      results.content_length += r.content_length;
      results.tool_results.push_back(std::move(r));
    }
    // Returning here loses no system text, because any result that contributed some was also added
    // to the list.
    if (results.tool_results.empty()) return;
    Emit(std::move(results));
    if (!system.empty()) EmitSystem(std::move(system));
  }

  std::vector<ParsedMessage> messages_;
  SubagentMap links_;  // tool call id -> "zencoder:<sub-agent session id>"
  std::string first_message_;
  Time started_at_;
  Time ended_at_;
  Time at_;  // createdAt of the line being handled
  std::string id_;
  std::string parent_id_;
  std::string creation_reason_;
  std::string project_ = "unknown";
  std::string cwd_;
  // Parses the display blocks of tool calls, apart from the document that holds the current line.
  JsonDoc scratch_;
};

}  // namespace

bool IsZencoderSessionFileName(std::string_view name) { return name.ends_with(".jsonl"); }

// The comma depends on what has been written, not on the position, so dropping element 0 leaves no
// leading comma: [1,2,3] without position 0 gives [2,3]. Dropping everything gives [].
std::string filterJSONArrayIndices(const JsonValue& array, const std::set<size_t>& drop) {
  if (!array.IsArray()) return std::string(array.Raw());
  std::string out = "[";
  size_t pos = 0;
  bool first = true;
  for (JsonValue element : array.Children()) {
    if (drop.contains(pos++)) continue;
    if (!first) out.push_back(',');
    out.append(element.Raw());
    first = false;
  }
  out.push_back(']');
  return out;
}

int64_t zencoderToolResultContentLength(const JsonValue& content) { return SumTexts(content, {}); }

base::Result<std::optional<ParseResult>> ParseZencoderSession(const std::string& path,
                                                              const std::string& machine) {
  TW_ASSIGN_OR_RETURN(SessionFile file, OpenSessionFile(path, /*missing_ok=*/true));
  // With missing_ok a file that does not exist comes back as an invalid descriptor instead of an
  // error, and is reported as no session.
  if (!file.fd.valid()) return std::optional<ParseResult>();
  ZencoderSessionBuilder builder;
  LineReader reader(file.fd.get());
  JsonDoc doc;
  std::string_view line;
  // The number advances for lines that fail to parse as well, so a damaged header is never
  // replaced by the second line. Finish then takes the id from the file name.
  for (int64_t number = 0; reader.Next(&line); ++number) {
    if (!doc.Parse(line)) continue;  // an invalid first line means there is no header
    if (number == 0) {
      builder.processHeader(doc.Root());
    } else {
      builder.processMessage(doc.Root());
    }
  }
  // Checked after the loop because a read failure also ends it; the messages gathered so far are
  // then given up rather than returned as a whole session.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading zencoder {}", path);
  return builder.Finish(path, std::move(file.info), machine);
}

}  // namespace tarnwick::parser
