// VS Code chat session documents. The document is decoded with fixed key
// types (a wrong type in a listed key fails the document), then walked
// request by request.
#include "internal/parser/vscode_copilot/vscode_copilot.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/document.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"
#include "internal/parser/vscode_copilot/chat_log.h"

namespace tarnwick::parser {

namespace {

// The keys of a chat session document that the parser reads. Views into the
// document's JsonDoc.
struct ChatRequest {
  std::string text;  // message.text
  JsonValue response;
  int64_t timestamp = 0;
};

struct ChatDocument {
  std::string session_id;
  int64_t creation_date = 0;
  int64_t last_message_date = 0;
  std::string custom_title;
  std::vector<ChatRequest> requests;
};

// The request objects of "requests", decoded with the document: a wrong
// type in any listed key, however deep, fails the whole document.
void DecodeRequest(TypedDecoder& d, const JsonValue& r, ChatRequest* out) {
  if (!d.Record(r, "requests")) return;  // null: a request with nothing in it
  d.String(r, "requestId");
  if (const JsonValue message = d.Object(r, "message"); message.Exists()) {
    out->text = d.String(message, "text");  // "parts" may hold anything
  }
  out->response = d.Array(r, "response");
  if (const JsonValue agent = d.Object(r, "agent"); agent.Exists()) {
    for (std::string_view key : {"id", "name", "fullName"}) d.String(agent, key);
  }
  d.String(r, "modelId");
  out->timestamp = d.Int(r, "timestamp").value_or(0);
  if (const JsonValue result = d.Object(r, "result"); result.Exists()) {
    if (const JsonValue timings = d.Object(result, "timings"); timings.Exists()) {
      d.Int(timings, "firstProgress");
      d.Int(timings, "totalElapsed");
    }
  }
  d.Array(r, "followups");
}

base::Status DecodeDocument(const JsonValue& root, ChatDocument* doc) {
  TypedDecoder d;
  if (d.Record(root, "session")) {
    d.Int(root, "version");
    doc->session_id = d.String(root, "sessionId");
    doc->creation_date = d.Int(root, "creationDate").value_or(0);
    doc->last_message_date = d.Int(root, "lastMessageDate").value_or(0);
    doc->custom_title = d.String(root, "customTitle");
    const JsonValue requests = d.Array(root, "requests");
    doc->requests.resize(requests.Size());
    size_t i = 0;
    for (JsonValue r : requests.Children()) DecodeRequest(d, r, &doc->requests[i++]);
  }
  return d.status();
}

// One element of "response", decoded on its own.
struct ResponseItem {
  std::string kind, value, tool_id, tool_call_id;
  JsonValue invocation_message, past_tense_message, tool_specific_data;
};

// False when the element does not decode (then it is dropped alone).
bool DecodeResponseItem(const JsonValue& v, ResponseItem* item) {
  TypedDecoder d;
  if (d.Record(v, "response")) {
    item->kind = d.String(v, "kind");
    item->value = d.String(v, "value");
    item->tool_id = d.String(v, "toolId");
    item->tool_call_id = d.String(v, "toolCallId");
    d.String(v, "toolName");
    // How the call was confirmed: a flag in older documents, a record
    // ({"type": 1}) in newer ones. Not used, but either form decodes.
    if (RecordField(v, "isConfirmed").IsObject()) {
      d.Object(v, "isConfirmed");
    } else {
      d.Bool(v, "isConfirmed");
    }
    d.Bool(v, "isComplete");
    item->invocation_message = RecordField(v, "invocationMessage");
    item->past_tense_message = RecordField(v, "pastTenseMessage");
    item->tool_specific_data = RecordField(v, "toolSpecificData");
  }
  return d.ok();
}

// Kinds that give neither text nor a tool call.
bool IsDroppedKind(std::string_view kind) {
  return kind == "prepareToolInvocation" || kind == "undoStop" || kind == "codeblockUri" ||
         kind == "textEditGroup" || kind == "inlineReference";
}

// The command line of a terminal tool's data, "" when the data does not
// decode as {kind, language, command} texts.
std::string ToolCommand(const JsonValue& data) {
  TypedDecoder d;
  if (!d.Record(data, "toolSpecificData")) return "";
  d.String(data, "kind");
  d.String(data, "language");
  std::string command = d.String(data, "command");
  return d.ok() ? command : "";
}

std::string FileStem(std::string_view path) {
  std::string name = base::BaseName(path);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
}

}  // namespace

timeutil::Time jsonMillisTime(int64_t ms) { return ms == 0 ? timeutil::Time() : TimeFromUnixMillis(ms); }

std::string_view normalizeVSCodeToolName(std::string_view id) {
  static const std::unordered_map<std::string_view, std::string_view> kNames = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    const struct {
      std::string_view name;
      std::initializer_list<std::string_view> ids;
    } groups[] = {
        {"shell",
         {"runTests", "run_in_terminal", "copilot_runTests", "copilot_runCommand", "get_terminal_output",
          "copilot_runInTerminal", "terminal_last_command", "copilot_runNotebookCell",
          "copilot_terminalCommand", "copilot_runVscodeCommand", "copilot_getTerminalOutput",
          "copilot_getTerminalSelection", "copilot_getTerminalLastCommand",
          "copilot_runTerminalLastCommand"}},
        {"read_file",
         {"copilot_readFile", "copilot_getErrors", "copilot_githubRepo", "copilot_getVSCodeAPI",
          "copilot_listCodeUsages", "copilot_getChangedFiles", "copilot_getNotebookSummary",
          "copilot_readNotebookCellOutput"}},
        {"edit_file",
         {"copilot_insertEdit", "copilot_applyPatch", "copilot_editNotebook", "copilot_replaceString",
          "vscode_editFile_internal", "copilot_multiReplaceString"}},
        {"create_file", {"copilot_createFile", "copilot_createDirectory"}},
        {"write", {"copilot_deleteFile"}},
        {"glob", {"copilot_listDir", "copilot_findFiles", "copilot_listDirectory"}},
        {"grep",
         {"copilot_searchFiles", "copilot_searchCodebase", "copilot_findFilesByName",
          "copilot_findTextInFiles"}},
        {"read_web_page",
         {"copilot_fetchWebPage", "copilot_openSimpleBrowser", "vscode_fetchWebPage_internal"}},
        {"Task", {"runSubagent", "manage_todo_list"}},
        {"Tool", {"copilot_think"}},
    };
    for (const auto& g : groups) {
      for (std::string_view tool : g.ids) m.emplace(tool, g.name);
    }
    return m;
  }();
  auto it = kNames.find(id);
  return it == kNames.end() ? id : it->second;
}

std::string extractInvocationText(const JsonValue& message) {
  if (message.IsString()) return std::string(message.Str());
  TypedDecoder d;
  if (!d.Record(message, "message")) return "";
  std::string value = d.String(message, "value");
  return d.ok() ? value : "";
}

std::string extractVSCopilotInputJSON(const JsonValue& invocation_message,
                                      const JsonValue& past_tense_message,
                                      const JsonValue& tool_specific_data) {
  std::string message = extractInvocationText(past_tense_message);
  if (message.empty()) message = extractInvocationText(invocation_message);
  const std::string command = ToolCommand(tool_specific_data);
  if (command.empty() && message.empty()) return "";
  base::JsonWriter w;
  w.BeginObject();
  if (!command.empty()) w.KV("command", command);
  if (!message.empty()) w.KV("message", message);
  w.EndObject();
  return w.Take();
}

std::string extractVSCopilotToolBody(const ParsedToolCall& call) {
  JsonDoc doc;
  if (call.input_json.empty() || !doc.Parse(call.input_json) || !doc.Root().IsObject()) return "";
  if (const std::string_view command = doc.Root().Member("command").Str(); !command.empty()) {
    return "$ " + std::string(command);
  }
  return std::string(doc.Root().Member("message").Str());
}

std::string formatVSCodeCopilotToolCalls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const ParsedToolCall& call : calls) {
    if (!out.empty()) out += "\n\n";
    out += FormatToolHeader(call.category, call.tool_name);
    if (const std::string body = extractVSCopilotToolBody(call); !body.empty()) {
      out += '\n';
      out += body;
    }
  }
  return out;
}

VSCodeResponse parseVSCodeCopilotResponse(const JsonValue& response) {
  VSCodeResponse out;
  std::string text;
  for (JsonValue element : response.Children()) {
    ResponseItem item;
    if (!DecodeResponseItem(element, &item)) continue;
    if (item.kind == "toolInvocationSerialized") {
      if (item.tool_id.empty()) continue;
      ParsedToolCall& call = out.tool_calls.emplace_back();
      call.tool_use_id = std::move(item.tool_call_id);
      call.category = std::string(NormalizeToolCategory(normalizeVSCodeToolName(item.tool_id)));
      call.tool_name = std::move(item.tool_id);
      call.input_json = extractVSCopilotInputJSON(item.invocation_message, item.past_tense_message,
                                                  item.tool_specific_data);
      continue;
    }
    if (IsDroppedKind(item.kind)) continue;
    text += item.value;  // parts run together, as the chat view shows them
  }
  out.text = std::string(base::TrimSpace(text));
  return out;
}

base::Result<std::optional<ParseResult>> parseVSCodeCopilotData(std::string_view data,
                                                                const std::string& path,
                                                                std::string_view project,
                                                                std::string_view machine) {
  JsonDoc json;
  if (!json.Parse(data)) return base::Errorf("unmarshal {}: invalid JSON", path);
  ChatDocument doc;
  if (base::Status st = DecodeDocument(json.Root(), &doc); !st.ok()) {
    return base::Wrapf(st, "unmarshal {}", path);
  }
  if (doc.requests.empty()) return std::optional<ParseResult>();

  ParseResult r;
  ParsedSession& s = r.session;
  r.messages.reserve(2 * doc.requests.size());  // a prompt and an answer each, at most
  for (const ChatRequest& request : doc.requests) {
    const timeutil::Time at = jsonMillisTime(request.timestamp);
    // The next message, numbered in order of emission.
    auto emit = [&](std::string_view role, std::string content) -> ParsedMessage& {
      ParsedMessage& m = r.messages.emplace_back();
      m.ordinal = static_cast<int64_t>(r.messages.size() - 1);
      m.role = std::string(role);
      m.content = std::move(content);
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = at;
      return m;
    };
    if (const std::string_view prompt = base::TrimSpace(request.text); !prompt.empty()) {
      emit(kRoleUser, std::string(prompt));
      if (s.first_message.empty()) s.first_message = FirstMessagePreview(prompt);
    }
    VSCodeResponse response = parseVSCodeCopilotResponse(request.response);
    std::string content;
    if (!response.tool_calls.empty()) {
      content = formatVSCodeCopilotToolCalls(response.tool_calls);
      if (!response.text.empty()) content += "\n\n" + response.text;
    } else {
      content = std::move(response.text);
    }
    if (content.empty() && response.tool_calls.empty()) continue;
    ParsedMessage& m = emit(kRoleAssistant, std::move(content));
    m.has_tool_use = !response.tool_calls.empty();
    m.tool_calls = std::move(response.tool_calls);
  }
  if (r.messages.empty()) return std::optional<ParseResult>();

  s.id = doc.session_id.empty() ? FileStem(path) : doc.session_id;
  if (s.first_message.empty()) s.first_message = doc.custom_title;
  s.project = std::string(project);
  s.machine = std::string(machine);
  s.message_count = static_cast<int64_t>(r.messages.size());
  s.user_message_count = CountUserMessages(r.messages);
  s.started_at = jsonMillisTime(doc.creation_date);
  s.ended_at =
      jsonMillisTime(doc.last_message_date != 0 ? doc.last_message_date : doc.requests.back().timestamp);
  return std::optional<ParseResult>(std::move(r));
}

base::Result<std::optional<ParseResult>> loadVSCodeChatSession(const std::string& path,
                                                               std::string_view project,
                                                               std::string_view machine) {
  base::Result<FileInfo> info = StatSessionFile(path);
  if (!info.ok()) {
    if (base::IsNotExist(info.status())) return std::optional<ParseResult>();
    return info.status();
  }
  base::Result<std::string> data =
      path.ends_with(".jsonl") ? reconstructJSONL(path) : ReadDocument(path, DocumentReadOptions{});
  if (!data.ok()) return base::Wrapf(data.status(), "read {}", path);
  if (data->empty()) return std::optional<ParseResult>();
  TW_ASSIGN_OR_RETURN(std::optional<ParseResult> parsed,
                      parseVSCodeCopilotData(*data, path, project, machine));
  if (parsed) parsed->session.file = std::move(*info);
  return parsed;
}

base::Result<std::optional<ParseResult>> ParseVSCodeCopilotSession(const std::string& path,
                                                                   std::string_view project,
                                                                   std::string_view machine) {
  TW_ASSIGN_OR_RETURN(std::optional<ParseResult> parsed, loadVSCodeChatSession(path, project, machine));
  if (!parsed) return parsed;
  constexpr std::string_view kPrefix = "vscode-copilot:";
  std::string_view raw = parsed->session.id;
  if (raw.starts_with(kPrefix)) raw.remove_prefix(kPrefix.size());
  parsed->session.id = std::string(kPrefix) + std::string(raw);
  parsed->session.agent = std::string(kAgentVSCodeCopilot);
  return parsed;
}

}  // namespace tarnwick::parser
