// Copilot CLI event logs. Each line is checked for valid JSON and only the
// keys an event type needs are read from it.
#include "internal/parser/copilot/copilot.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// The state of one parse, applied event by event in file order.
class copilotSessionBuilder {
 public:
  // Must be called in file order: ordinals, times and the model given to a message all depend on
  // the events before it.
  void processLine(const JsonValue& event);

  std::vector<ParsedMessage> messages;
  std::string first_message;
  timeutil::Time started_at;
  timeutil::Time ended_at;
  std::string session_id;
  std::string project = "unknown";
  std::string cwd;

 private:
  void handleSessionStart(const JsonValue& data);
  void handleUserMessage(const JsonValue& data, timeutil::Time at);
  void handleAssistantMessage(const JsonValue& data, timeutil::Time at);
  void handleToolComplete(const JsonValue& data, timeutil::Time at);
  // The reference points into messages and may be invalid after the next Append.
  ParsedMessage& Append(std::string_view role, timeutil::Time at);

  // The model in force, copied into assistant messages as they are added; a later change leaves
  // earlier ones alone.
  std::string model_;
};

ParsedMessage& copilotSessionBuilder::Append(std::string_view role, timeutil::Time at) {
  ParsedMessage& m = messages.emplace_back();
  // Equals the index, so the first message gets 0. Handlers call Append only once they know the
  // event counts, which keeps the numbering without gaps.
  m.ordinal = static_cast<int64_t>(messages.size() - 1);
  m.role = std::string(role);
  m.timestamp = at;
  return m;
}

void copilotSessionBuilder::processLine(const JsonValue& event) {
  const timeutil::Time at = ParseTimestamp(event.Member("timestamp").Str());
  if (!at.IsZero()) {
    if (started_at.IsZero()) started_at = at;
    ended_at = at;  // the last in file order, not the latest
  }
  const JsonValue data = event.Member("data");
  const std::string_view type = event.Member("type").Str();
  if (type == "session.start") {
    handleSessionStart(data);
  } else if (type == "user.message") {
    handleUserMessage(data, at);
  } else if (type == "assistant.message") {
    handleAssistantMessage(data, at);
  } else if (type == "assistant.reasoning") {
    // Marks the latest assistant message even if user or tool messages came after it. Only the
    // flag is set; with no assistant message yet the event has no effect.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == kRoleAssistant) {
        it->has_thinking = true;
        break;
      }
    }
  } else if (type == "session.model_change") {
    const JsonValue model = data.Member("newModel");
    if (model.Exists()) model_ = std::string(model.Str());  // null clears it
  } else if (type == "tool.execution_complete") {
    handleToolComplete(data, at);
  }
}

void copilotSessionBuilder::handleSessionStart(const JsonValue& data) {
  const std::string_view id = data.Member("sessionId").Str();
  if (!id.empty()) session_id = std::string(id);
  const std::string_view dir = data.Get("context.cwd").Str();
  // Without a directory the earlier cwd and project stay, but a new session id has been taken over
  // already.
  if (dir.empty()) return;
  cwd = std::string(dir);
  std::string named = ExtractProjectFromCwdWithBranch(dir, data.Get("context.branch").Str());
  if (!named.empty()) project = std::move(named);
}

void copilotSessionBuilder::handleUserMessage(const JsonValue& data, timeutil::Time at) {
  // Trimmed first, so a message of white space alone adds nothing and cannot become the preview.
  const std::string_view content = base::TrimSpace(data.Member("content").Str());
  if (content.empty()) return;
  if (first_message.empty()) first_message = FirstMessagePreview(content);
  ParsedMessage& m = Append(kRoleUser, at);
  m.content = std::string(content);
  m.content_length = static_cast<int64_t>(m.content.size());
}

void copilotSessionBuilder::handleAssistantMessage(const JsonValue& data, timeutil::Time at) {
  std::string text(base::TrimSpace(data.Member("content").Str()));
  const std::string_view reasoning = base::TrimSpace(data.Member("reasoningText").Str());
  std::vector<ParsedToolCall> calls;
  const JsonValue requests = data.Member("toolRequests");
  if (requests.IsArray()) {
    for (JsonValue request : requests.Children()) {
      const std::string_view name = request.Member("name").Str();
      if (name.empty()) continue;
      ParsedToolCall call;
      call.tool_use_id = std::string(request.Member("toolCallId").Str());
      call.tool_name = std::string(name);
      call.category = std::string(NormalizeToolCategory(name));
      // A string holds the arguments' JSON text; anything else is the value
      // as written ("null" for an explicit null, "" when missing).
      const JsonValue args = request.Member("arguments");
      // The string "{\"a\":1}" and the object {"a":1} thus both end up as {"a":1}.
      call.input_json = std::string(args.IsString() ? args.Str() : args.Raw());
      calls.push_back(std::move(call));
    }
  }
  // Done before the thinking is put in front, as text would no longer be empty then and the
  // headers would be lost. Reasoning r with one call and no content gives [Thinking], r,
  // [/Thinking], a blank line and the call's header.
  if (!calls.empty() && text.empty()) text = formatCopilotToolCalls(calls);
  if (!reasoning.empty()) {
    std::string with = "[Thinking]\n";
    with += reasoning;
    with += "\n[/Thinking]";
    if (!text.empty()) {
      with += "\n\n";
      with += text;
    }
    text = std::move(with);
  }
  if (text.empty() && calls.empty()) return;
  ParsedMessage& m = Append(kRoleAssistant, at);
  // Size and emptiness are read before text and calls are moved from.
  m.content_length = static_cast<int64_t>(text.size());
  m.content = std::move(text);
  m.has_thinking = !reasoning.empty();
  m.has_tool_use = !calls.empty();
  m.tool_calls = std::move(calls);
  m.model = model_;
}

// A finished tool becomes a user message of its own with one result and no content; only the
// length of the output is kept, not its text.
void copilotSessionBuilder::handleToolComplete(const JsonValue& data, timeutil::Time at) {
  const std::string_view id = data.Member("toolCallId").Str();
  if (id.empty()) return;
  const JsonValue result = data.Member("result");
  // A structured result is measured by its JSON as written.
  const int64_t length = static_cast<int64_t>(result.IsString() ? result.Str().size() : result.Raw().size());
  ParsedMessage& m = Append(kRoleUser, at);
  m.content_length = length;
  ParsedToolResult& r = m.tool_results.emplace_back();
  r.tool_use_id = std::string(id);
  r.content_length = length;
}

}  // namespace

std::string formatCopilotToolCalls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const ParsedToolCall& call : calls) {
    if (!out.empty()) out += '\n';
    out += FormatToolHeader(call.category, call.tool_name);
  }
  return out;
}

std::string sessionIDFromPath(std::string_view path) {
  // /s/abc/events.jsonl and /s/abc.jsonl both give abc; a name without the .jsonl ending is
  // returned whole.
  const std::string name = base::BaseName(path);
  if (name == "events.jsonl") return base::BaseName(base::DirName(path));
  if (name.ends_with(".jsonl")) return name.substr(0, name.size() - 6);
  return name;
}

// Gives an empty optional when the file does not exist or holds no message with content, and an
// error when it cannot be read, so a caller can tell nothing to show from failure.
base::Result<std::optional<ParseResult>> ParseCopilotSession(const std::string& path,
                                                             std::string_view machine) {
  ParseResult r;
  ParsedSession& s = r.session;
  base::Result<FileInfo> file = StatSessionFile(path);
  if (!file.ok()) {
    if (base::IsNotExist(file.status())) return std::optional<ParseResult>();
    return file.status();
  }
  s.file = std::move(*file);
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  const base::UniqueFd fd = std::move(opened.fd);

  copilotSessionBuilder b;
  // fd keeps ownership and is declared first, so it is closed after the reader is gone.
  LineReader reader(fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (doc.Parse(line)) b.processLine(doc.Root());
  }
  // Next also returns false on a read error, so this check separates a failure from the end of the
  // file; without it a session cut short would pass as complete.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading copilot {}", path);

  bool any_content = false;
  // Tool results have empty content, so a log with results alone counts as empty.
  for (const ParsedMessage& m : b.messages) any_content = any_content || !m.content.empty();
  if (!any_content) return std::optional<ParseResult>();

  s.id = "copilot:" + (b.session_id.empty() ? sessionIDFromPath(path) : b.session_id);
  s.project = std::move(b.project);
  s.machine = std::string(machine);
  s.agent = std::string(kAgentCopilot);
  s.cwd = std::move(b.cwd);
  s.first_message = std::move(b.first_message);
  s.started_at = b.started_at;
  s.ended_at = b.ended_at;
  // Both counts read b.messages and so must come before the move below. Tool result messages are
  // included here.
  s.message_count = static_cast<int64_t>(b.messages.size());
  s.user_message_count = CountUserMessages(b.messages);
  r.messages = std::move(b.messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
