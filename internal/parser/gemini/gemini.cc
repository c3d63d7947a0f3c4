// Gemini CLI chats: the message rules shared by both files, and the document
// reader. The log replay lives in gemini_replay.cc.
#include "internal/parser/gemini/gemini.h"

#include <algorithm>
#include <utility>

#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/document.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// Copies the bytes into a new string, so the views passed in need to live no longer than the call.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Calls `fn` with the elements of an array or the member values of an object.
template <typename Fn>
void ForEachItem(const JsonValue& v, Fn&& fn) {
  // A missing value or a scalar calls `fn` zero times, which lets callers pass a member without
  // testing it first.
  if (!v.IsArray() && !v.IsObject()) return;
  for (JsonValue item : v.Children()) fn(item);
}

// A model name: a string as it reads, any other value but null as written.
std::string ModelName(const JsonValue& model) {
  if (model.IsString()) return std::string(model.Str());
  if (!model.Exists() || model.IsNull()) return "";
  return std::string(model.Raw());
}

}  // namespace

std::string geminiUsageJSON(const JsonValue& tokens) {
  // Gemini's prompt count holds its cached part ("input" 7973 with "cached"
  // 5675 and "output" 40 make a "total" of 8144 with 131 thought tokens):
  // the usage reports count the cached part as cache reads and the rest as
  // input.
  const JsonValue input = tokens.Member("input");
  const JsonValue cached = tokens.Member("cached");
  const JsonValue output = tokens.Member("output");
  TokenFigures f;
  // A figure is set only for a counter that is present, so the usage can tell "not recorded" from
  // 0. Cached tokens without an input count give cache reads and no input figure.
  if (input.Exists()) {
    int64_t rest = 0;
    // For the numbers above the rest is 7973 - 5675 = 2298. A cached count above the input, or a
    // difference that overflows, becomes 0, so the input is never negative.
    if (__builtin_sub_overflow(input.Int(), cached.Int(), &rest) || rest < 0) rest = 0;
    f.input = rest;
  }
  if (cached.Exists()) f.cache_read = cached.Int();
  if (output.Exists()) f.output = output.Int();
  std::string usage = ClaudeUsageJSON(f);
  // Tokens that carry none of the three counters stay as they were written.
  return usage.empty() ? std::string(tokens.Raw()) : usage;
}

namespace {

// One kept message of a chat, or false for an element that is skipped.
bool BuildMessage(const JsonValue& element, int64_t ordinal, ParsedMessage* out) {
  // Elements of any other type are dropped, and Add then gives them no ordinal.
  const std::string_view type = element.Member("type").Str();
  if (type != "user" && type != "gemini") return false;
  // The text is built before the blank test because thoughts and tool calls add to it: a message
  // with empty content and one tool call is kept for its display line.
  GeminiContent c = extractGeminiContent(element);
  if (base::TrimSpace(c.text).empty()) return false;  // its calls go with it

  ParsedMessage& m = *out;
  m.ordinal = ordinal;
  m.role = std::string(type == "user" ? kRoleUser : kRoleAssistant);
  m.timestamp = ParseTimestamp(element.Member("timestamp").Str());
  // Must come before the move on the next line, which leaves c.text with an unspecified value. The
  // length is in bytes.
  m.content_length = static_cast<int64_t>(c.text.size());
  m.content = std::move(c.text);
  m.has_thinking = c.has_thinking;
  m.has_tool_use = c.has_tool_use;
  m.tool_calls = std::move(c.tool_calls);
  m.tool_results = std::move(c.tool_results);
  m.model = ModelName(element.Member("model"));

  const JsonValue tokens = element.Member("tokens");
  if (tokens.Exists()) {
    m.token_usage = geminiUsageJSON(tokens);
    // The prompt's size is the input count, which already holds the cached
    // part; the cached count stands for the prompt only when it is all there
    // is.
    m.context_tokens = std::max(tokens.Member("input").Int(), tokens.Member("cached").Int());
    m.output_tokens = tokens.Member("output").Int();
  }
  // An explicit null still says the count was recorded.
  m.has_context_tokens = tokens.Member("input").Exists() || tokens.Member("cached").Exists();
  m.has_output_tokens = tokens.Member("output").Exists();
  // Set even without tokens, so that the two flags above read as a definite "not recorded".
  m.token_presence_known = true;
  return true;
}

// The session, built one chat element at a time.
class ChatBuilder {
 public:
  // The ordinal is the number of messages kept so far, so skipped elements leave no gap: a user
  // element, a skipped one and a gemini one get 0, nothing and 1.
  void Add(const JsonValue& element) {
    ParsedMessage m;
    if (!BuildMessage(element, static_cast<int64_t>(r_.messages.size()), &m)) return;
    // Runs before the move below, which takes the content away. If a preview comes out empty, the
    // next user message gets its turn.
    if (m.role == kRoleUser && first_message_.empty()) first_message_ = FirstMessagePreview(m.content);
    r_.messages.push_back(std::move(m));
  }

  // Callable only on an rvalue, because it moves the messages and the preview out; the builder
  // must not be used afterwards.
  base::Result<ParseResult> Finish(std::string_view session_id, std::string_view start_time,
                                   std::string_view last_updated, const std::string& path,
                                   std::string_view project, std::string_view machine, FileInfo file) && {
    // Without this, all chats lacking an id would share the session id "gemini:".
    if (session_id.empty()) return base::Errorf("missing sessionId in {}", path);
    ParsedSession& s = r_.session;
    s.id = "gemini:" + std::string(session_id);
    s.project = std::string(project);
    s.machine = std::string(machine);
    s.agent = std::string(kAgentGemini);
    s.first_message = std::move(first_message_);
    s.started_at = ParseTimestamp(start_time);
    s.ended_at = ParseTimestamp(last_updated);
    s.message_count = static_cast<int64_t>(r_.messages.size());
    s.user_message_count = CountUserMessages(r_.messages);
    s.file = std::move(file);
    s.aggregate_token_presence_known = true;
    // The flags decide, not the values, so a recorded 0 marks a count as present. Outputs add up,
    // while the context is the largest single prompt: messages with context 100 and output 5, then
    // 300 and 7, give a peak of 300 and a total of 12.
    for (const ParsedMessage& m : r_.messages) {
      if (m.has_output_tokens) {
        s.has_total_output_tokens = true;
        s.total_output_tokens += m.output_tokens;
      }
      if (m.has_context_tokens) {
        s.has_peak_context_tokens = true;
        s.peak_context_tokens = std::max(s.peak_context_tokens, m.context_tokens);
      }
    }
    // The explicit move is needed because r_ is a member, which a plain return would copy.
    return std::move(r_);
  }

 private:
  ParseResult r_;
  std::string first_message_;
};

}  // namespace

std::string formatGeminiToolCall(const JsonValue& call) {
  const std::string_view name = call.Member("name").Str();
  const JsonValue args = call.Member("args");
  // An argument that isn't a string reads as "", so a read_file call without a path shows as
  // "[Read: ]".
  auto arg = [&](std::string_view key) { return args.Member(key).Str(); };
  if (name == "read_file") return Concat({"[Read: ", arg("file_path"), "]"});
  if (name == "write_file") return Concat({"[Write: ", arg("file_path"), "]"});
  if (name == "edit_file" || name == "replace") return Concat({"[Edit: ", arg("file_path"), "]"});
  if (name == "run_shell_command" || name == "run_command" || name == "execute_command") {
    return Concat({"[Bash]\n$ ", arg("command")});
  }
  if (name == "grep" || name == "grep_search" || name == "search_files") {
    const std::string_view query = arg("query");
    // "query" wins over "pattern" when both are given.
    return Concat({"[Grep: ", query.empty() ? arg("pattern") : query, "]"});
  }
  if (name == "glob") return Concat({"[Glob: ", arg("pattern"), "]"});
  if (name == "list_directory") return Concat({"[List: ", arg("dir_path"), "]"});
  const std::string_view display = call.Member("displayName").Str();
  return Concat({"[Tool: ", display.empty() ? name : display, "]"});
}

// Collects the parts in a fixed order, thoughts, then content, then calls, whatever order the JSON
// has them in, and joins them at the end. BuildMessage uses the joined text to decide whether the
// message is kept.
GeminiContent extractGeminiContent(const JsonValue& message) {
  GeminiContent out;
  std::vector<std::string> parts;
  const JsonValue thoughts = message.Member("thoughts");
  if (thoughts.IsArray()) {
    for (JsonValue thought : thoughts.Children()) {
      const std::string_view description = thought.Member("description").Str();
      // A thought with a subject but no description is left out whole and doesn't set
      // has_thinking.
      if (description.empty()) continue;
      out.has_thinking = true;
      const std::string_view subject = thought.Member("subject").Str();
      parts.push_back(subject.empty()
                          ? Concat({"[Thinking]\n", description, "\n[/Thinking]"})
                          : Concat({"[Thinking]\n", subject, "\n", description, "\n[/Thinking]"}));
    }
  }
  const JsonValue content = message.Member("content");
  // Content is either one string or an array whose items may carry "text"; other shapes, and items
  // without text, add nothing.
  if (content.IsString()) {
    if (!content.Str().empty()) parts.emplace_back(content.Str());
  } else if (content.IsArray()) {
    for (JsonValue item : content.Children()) {
      const std::string_view text = item.Member("text").Str();
      if (!text.empty()) parts.emplace_back(text);
    }
  }
  const JsonValue calls = message.Member("toolCalls");
  if (calls.IsArray()) {
    for (JsonValue call : calls.Children()) {
      out.has_tool_use = true;
      const std::string_view name = call.Member("name").Str();
      const std::string_view id = call.Member("id").Str();
      // A call without a name gets no ParsedToolCall and its results are not read, yet it still
      // sets has_tool_use and adds a display line below.
      if (!name.empty()) {
        ParsedToolCall& tc = out.tool_calls.emplace_back();
        tc.tool_use_id = std::string(id);
        tc.tool_name = std::string(name);
        tc.category = std::string(NormalizeToolCategory(name));
        tc.input_json = std::string(call.Member("args").Raw());
        // Results are nested in the call that produced them. An item without an output is passed
        // over, so a call may end up with no result.
        ForEachItem(call.Member("result"), [&](const JsonValue& item) {
          const JsonValue output = item.Get("functionResponse.response.output");
          if (!output.Exists()) return;
          ParsedToolResult& tr = out.tool_results.emplace_back();
          const std::string_view result_id = item.Get("functionResponse.id").Str();
          // Falls back to the call's own id so that the result can still be matched to its call.
          tr.tool_use_id = std::string(result_id.empty() ? id : result_id);
          tr.content_length = toolResultContentLength(output);
          tr.content_raw = std::string(output.Raw());
        });
      }
      parts.push_back(formatGeminiToolCall(call));
    }
  }
  // Separators go between parts only: "A" and "B" give "A\n\nB", and a single part stays as it is.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.text += "\n\n";
    out.text += parts[i];
  }
  return out;
}

base::Result<ParseResult> ParseGeminiSession(const std::string& path, std::string_view project,
                                             std::string_view machine) {
  // Comes first, so a missing file is reported as a stat error for both formats, and the file's
  // details are those from before the read.
  TW_ASSIGN_OR_RETURN(FileInfo file, StatSessionFile(path));
  ChatBuilder chat;
  if (path.ends_with(".jsonl")) {
    // The log is replayed to its end before any message is built, because a later record can still
    // replace or remove an earlier one.
    GeminiChatReplay replay;
    TW_RETURN_IF_ERROR(ReadGeminiChatLog(path, &replay));
    if (replay.session_id().empty()) return base::Errorf("missing sessionId in {}", path);
    // One document serves all messages, since Add copies what it keeps. The views from Messages()
    // point into `replay`, which must stay alive and unchanged during the loop.
    JsonDoc doc;
    for (std::string_view message : replay.Messages()) {
      if (doc.Parse(message)) chat.Add(doc.Root());
    }
    return std::move(chat).Finish(replay.session_id(), replay.start_time(), replay.last_updated(), path,
                                  project, machine, std::move(file));
  }
  JsonDoc doc;
  {
    TW_ASSIGN_OR_RETURN(std::string data, ReadDocument(path));
    if (!doc.Parse(data)) return base::Errorf("invalid JSON in {}", path);
  }  // the doc holds its own copy
  const JsonValue root = doc.Root();
  // A view into `doc`, which therefore has to outlive the call to Finish that copies it.
  const std::string_view session_id = root.Member("sessionId").Str();
  if (session_id.empty()) return base::Errorf("missing sessionId in {}", path);
  // Takes an array, or an object's member values. Without "messages" the chat still becomes a
  // session, with a message count of 0.
  ForEachItem(root.Member("messages"), [&](const JsonValue& m) { chat.Add(m); });
  return std::move(chat).Finish(session_id, root.Member("startTime").Str(), root.Member("lastUpdated").Str(),
                                path, project, machine, std::move(file));
}

}  // namespace tarnwick::parser
