/*
 * Turns a message's content, either a plain string or an array of typed blocks, into display text
 * plus lists of tool calls and tool results. ExtractTextContent walks the blocks in order, renders
 * thinking and tool blocks as bracketed lines through formatToolUse, and joins the pieces at the
 * end. Tool result content goes through one shared visitor, so its stored length and its decoded
 * text follow the same rules. Most helpers pass views into the parsed document, which therefore
 * has to stay alive until the pieces are copied into strings.
 */
#include "internal/parser/content.h"

#include <forward_list>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// Above this size a one-off document is used instead of the thread's reusable
// one, so that a worker thread does not keep a huge buffer alive for good.
constexpr size_t kReusableDocLimit = 1 << 20;

// Parses `raw` with a per-thread document (or a one-off one for big inputs)
// and hands the root to `fn`; a text that is not JSON gives a missing root.
template <typename Fn>
auto WithParsed(std::string_view raw, Fn&& fn) {
  // The result of fn must own its data: the one-off document dies when this block returns, and the
  // per-thread one is overwritten by the next call. Because this is a template, each callable type
  // has a per-thread document of its own.
  if (raw.size() > kReusableDocLimit) {
    JsonDoc doc;
    doc.Parse(raw);
    return fn(doc.Root());
  }
  thread_local JsonDoc doc;
  doc.Parse(raw);
  auto result = fn(doc.Root());
  return result;
}

// The view points into the parsed document and is valid only as long as that document holds the
// same text.
std::string_view S(const JsonValue& v, std::string_view key) { return v.Member(key).Str(); }

std::string_view FirstNonEmpty(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

// Sizes are summed first so that the buffer is allocated once. The parts are copied, so the result
// no longer depends on the document they came from.
std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// `parts` joined with `sep`, in one allocation.
std::string JoinViews(const std::vector<std::string_view>& parts, std::string_view sep) {
  // The early return also protects the next line, where size() - 1 on an empty list would wrap
  // around to a huge number.
  if (parts.empty()) return {};
  size_t n = sep.size() * (parts.size() - 1);
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// A completed item gets a check mark, one in progress an arrow and the rest an open circle, so an
// unknown status looks like a pending one.
std::string_view TodoGlyph(std::string_view status) {
  if (status == "completed") return "\u2713";
  if (status == "in_progress") return "\u2192";
  return "\u25CB";  // "pending" and anything else
}

// The command is printed in full, including further lines, and the "$ " line is there even if the
// command is empty.
std::string BashLine(std::string_view description, std::string_view command) {
  if (!description.empty()) return Cat({"[Bash: ", description, "]\n$ ", command});
  return Cat({"[Bash]\n$ ", command});
}

std::string formatBash(const JsonValue& input) {
  return BashLine(S(input, "description"), S(input, "command"));
}

std::string formatGlob(const JsonValue& input) {
  std::string_view path = S(input, "path");
  // A missing or empty path is shown as ".", so a pattern *.go alone gives "[Glob: *.go in .]".
  return Cat({"[Glob: ", S(input, "pattern"), " in ", path.empty() ? std::string_view(".") : path, "]"});
}

std::string formatTask(const JsonValue& input) {
  // The prompt stands in for a missing description and is used whole, without being shortened.
  std::string_view description = FirstNonEmpty(S(input, "description"), S(input, "prompt"));
  std::string_view agent = FirstNonEmpty(S(input, "subagent_type"), S(input, "agent"));
  if (description.empty() && agent.empty()) return "[Task]";
  if (agent.empty()) return Cat({"[Task: ", description, "]"});
  return Cat({"[Task: ", description, " (", agent, ")]"});
}

std::string formatTodoWrite(const JsonValue& input) {
  std::string out = "[Todo List]";
  JsonValue todos = input.Member("todos");
  // Without a list only the title line is returned; an empty array gives the same.
  if (!todos.IsArray()) return out;
  for (JsonValue todo : todos.Children()) {
    out += "\n  ";
    out += TodoGlyph(S(todo, "status"));
    out += ' ';
    out += S(todo, "content");
  }
  return out;
}

std::string formatAskUserQuestion(std::string_view tool_name, const JsonValue& input) {
  std::string out = Cat({"[Question: ", tool_name, "]"});
  JsonValue questions = input.Member("questions");
  if (!questions.IsArray()) return out;
  for (JsonValue q : questions.Children()) {
    out += "\n  ";
    out += S(q, "question");
    JsonValue options = q.Member("options");
    // A question without an options array still has its text shown; only the indented option lines
    // are left out.
    if (!options.IsArray()) continue;
    for (JsonValue opt : options.Children()) {
      out += "\n    - ";
      out += S(opt, "label");
      out += ": ";
      out += S(opt, "description");
    }
  }
  return out;
}

// The three shapes a tool result's content takes, shared by the length and
// the text so that the two can never disagree.
template <typename Sink>
void VisitResultText(const JsonValue& value, Sink&& sink) {
  // A string is passed on once, an array gives the "text" of each element in turn, and an object
  // is read at one fixed nested path. Types not listed give nothing. The pieces have no separator,
  // so elements with "ab" and "c" have length 3 and text "abc".
  switch (value.type()) {
    case JsonType::kString:
      sink(value.Str());
      break;
    case JsonType::kArray:
      for (JsonValue element : value.Children()) sink(S(element, "text"));
      break;
    case JsonType::kObject:
      sink(value.Get("responseParts.functionResponse.response.output").Str());
      break;
    default:
      break;
  }
}

}  // namespace

// Tools spell this argument differently, so three spellings are tried in a fixed order, and an
// empty value counts as missing. The result is a view into the input's document, empty if none of
// them is filled.
std::string_view resolveFilePath(const JsonValue& input) {
  std::string_view p = S(input, "file_path");
  if (!p.empty()) return p;
  p = S(input, "path");
  if (!p.empty()) return p;
  return S(input, "filePath");
}

// "arguments" is used only if "input" is missing or is exactly {}; a filled input always wins. If
// there are no arguments either, the missing or empty input is returned as it stands, and the
// member lookups on it then give empty strings.
JsonValue toolCallInput(const JsonValue& block) {
  JsonValue input = block.Member("input");
  if (!input.Exists() || input.Raw() == "{}") {
    JsonValue arguments = block.Member("arguments");
    if (arguments.Exists()) return arguments;
  }
  return input;
}

// Names are compared exactly and with case, and the first match returns. Similar names are kept
// apart because they read different members: "Edit" looks only at file_path, while "edit" accepts
// all the spellings known to resolveFilePath.
std::string formatToolUse(const JsonValue& block) {
  std::string_view name = S(block, "name");
  JsonValue in = toolCallInput(block);

  if (name == "Bash") {
    std::string_view command = S(in, "command");
    std::string_view cmd = S(in, "cmd");
    // "cmd" is used only when "command" is empty, and that form shows no description; otherwise
    // formatBash adds one if present.
    if (command.empty() && !cmd.empty()) return Cat({"[Bash]\n$ ", cmd});
    return formatBash(in);
  }
  if (name == "bash") return BashLine(S(in, "description"), FirstNonEmpty(S(in, "command"), S(in, "cmd")));
  if (name == "Execute" || name == "run_command" || name == "shell_command") {
    return Cat({"[Bash]\n$ ", S(in, "command")});
  }
  if (name == "Read" || name == "read" || name == "read_file")
    return Cat({"[Read: ", resolveFilePath(in), "]"});
  if (name == "look_at") return Cat({"[Read: ", S(in, "path"), "]"});
  if (name == "Edit" || name == "MultiEdit") return Cat({"[Edit: ", S(in, "file_path"), "]"});
  if (name == "edit" || name == "str_replace") return Cat({"[Edit: ", resolveFilePath(in), "]"});
  if (name == "edit_file") return Cat({"[Edit: ", S(in, "path"), "]"});
  if (name == "undo_edit") return Cat({"[Undo: ", S(in, "path"), "]"});
  if (name == "Write" || name == "Create") return Cat({"[Write: ", S(in, "file_path"), "]"});
  if (name == "write") return Cat({"[Write: ", resolveFilePath(in), "]"});
  if (name == "create_file") return Cat({"[Write: ", S(in, "path"), "]"});
  if (name == "apply_patch") return Cat({"[Patch: ", S(in, "path"), "]"});
  if (name == "Glob") return formatGlob(in);
  if (name == "glob") return Cat({"[Glob: ", S(in, "filePattern"), "]"});
  if (name == "Grep") return Cat({"[Grep: ", S(in, "pattern"), "]"});
  if (name == "find") return Cat({"[Find: ", FirstNonEmpty(S(in, "pattern"), S(in, "query")), "]"});
  if (name == "finder") return Cat({"[Find: ", S(in, "query"), "]"});
  if (name == "WebSearch") return Cat({"[Search: ", S(in, "query"), "]"});
  if (name == "FetchUrl" || name == "read_web_page") return Cat({"[Web: ", S(in, "url"), "]"});
  if (name == "Task" || name == "Agent") return formatTask(in);
  if (name == "TaskCreate") {
    std::string_view subject = S(in, "subject");
    return subject.empty() ? std::string("[TaskCreate]") : Cat({"[TaskCreate: ", subject, "]"});
  }
  if (name == "TaskUpdate") {
    std::string_view status = S(in, "status");
    if (status.empty()) return Cat({"[TaskUpdate: #", S(in, "taskId"), "]"});
    return Cat({"[TaskUpdate: #", S(in, "taskId"), " ", status, "]"});
  }
  if (name == "TaskGet") return Cat({"[TaskGet: #", S(in, "taskId"), "]"});
  if (name == "TaskList") return "[TaskList]";
  if (name == "TodoWrite") return formatTodoWrite(in);
  if (name == "AskUserQuestion") return formatAskUserQuestion(name, in);
  if (name == "AskUser") {
    std::string_view q = base::TrimSpace(S(in, "questionnaire"));
    // The questionnaire is trimmed first, so one made of blanks gives the bare title.
    return q.empty() ? std::string("[AskUser]") : Cat({"[AskUser]\n", q});
  }
  if (name == "Skill") return Cat({"[Skill: ", S(in, "skill"), "]"});
  if (name == "skill") return Cat({"[Skill: ", FirstNonEmpty(S(in, "skill"), S(in, "name")), "]"});
  if (name == "SendMessage") {
    std::string_view recipient = S(in, "recipient");
    if (recipient.empty()) return Cat({"[SendMessage: ", S(in, "type"), "]"});
    return Cat({"[SendMessage: ", S(in, "type"), " to ", recipient, "]"});
  }
  if (name == "EnterPlanMode") return "[Entering Plan Mode]";
  if (name == "ExitPlanMode") return "[Exiting Plan Mode]";
  if (name == "ExitSpecMode") {
    std::string_view title = S(in, "title");
    return title.empty() ? std::string("[ExitSpecMode]") : Cat({"[ExitSpecMode: ", title, "]"});
  }
  if (name == "GenerateDroid") return "[GenerateDroid]";
  // A substring test, so it has to come after the exact names: a tool whose name merely contains
  // "subagent" is shown as a task, unless it was matched above.
  if (name.find("subagent") != std::string_view::npos) return formatTask(in);
  return Cat({"[Tool: ", name, "]"});
}

// The only failure is an empty name, and out is then left untouched, since the call is built in a
// local and moved over at the end.
bool parseToolCall(const JsonValue& block, ParsedToolCall* out) {
  std::string_view name = S(block, "name");
  if (name.empty()) return false;
  JsonValue input = toolCallInput(block);
  ParsedToolCall call;
  call.tool_use_id = std::string(S(block, "id"));
  call.tool_name = std::string(name);
  call.category = std::string(NormalizeToolCategory(name));
  // The stored input is the JSON text as it stood in the source, taken from whichever member
  // toolCallInput chose.
  call.input_json = std::string(input.Raw());
  call.file_path = std::string(resolveFilePath(input));
  if (name == "Skill") {
    call.skill_name = std::string(S(input, "skill"));
  } else if (name == "skill") {
    call.skill_name = std::string(FirstNonEmpty(S(input, "skill"), S(input, "name")));
  }
  *out = std::move(call);
  return true;
}

bool parseToolResult(const JsonValue& block, ParsedToolResult* out) {
  std::string_view id = S(block, "tool_use_id");
  // A result without the id of its call cannot be matched to one, so it is refused before anything
  // is written to out.
  if (id.empty()) return false;
  JsonValue content = block.Member("content");
  out->tool_use_id = std::string(id);
  // The length is that of the decoded text, while content_raw below keeps the encoded JSON. For
  // the JSON string "ab" the length is 2 and the raw text has 4 characters, quotes included.
  out->content_length = toolResultContentLength(content);
  out->content_raw = std::string(content.Raw());
  return true;
}

int64_t toolResultContentLength(const JsonValue& value) {
  int64_t n = 0;
  // Counts bytes, not characters, without building the text; it equals the size of what
  // decodeContent returns for the same value.
  VisitResultText(value, [&](std::string_view s) { n += static_cast<int64_t>(s.size()); });
  return n;
}

std::string decodeContent(const JsonValue& value) {
  std::string out;
  VisitResultText(value, [&](std::string_view s) { out.append(s); });
  return out;
}

std::string DecodeContent(std::string_view raw) {
  // decodeContent returns a string of its own, so the result outlives the document that WithParsed
  // used.
  return WithParsed(raw, [](const JsonValue& root) { return decodeContent(root); });
}

ExtractedContent ExtractTextContent(const JsonValue& content) {
  ExtractedContent out;
  // A plain string is taken whole as the text, with no thinking and no tools.
  if (content.IsString()) {
    out.text = std::string(content.Str());
    return out;
  }
  if (!content.IsArray()) return out;

  // The text parts, each a view into the doc or of a line made here (a list
  // never moves its strings); joined once their sizes are known, so that a
  // long text is copied only once.
  std::forward_list<std::string> made;
  std::vector<std::string_view> texts;
  std::vector<std::string_view> thinking;
  for (JsonValue block : content.Children()) {
    std::string_view type = S(block, "type");
    if (type == "text") {
      std::string_view text = S(block, "text");
      if (!text.empty()) texts.push_back(text);
    } else if (type == "thinking") {
      std::string_view t = S(block, "thinking");
      // An empty thinking block is skipped entirely, so it neither sets the flag nor leaves an
      // empty marker pair in the text.
      if (t.empty()) continue;
      out.has_thinking = true;
      thinking.push_back(t);
      // Thinking is recorded twice: bare in the thinking list, and wrapped in markers at its place
      // among the other text parts.
      texts.push_back(made.emplace_front(Cat({"[Thinking]\n", t, "\n[/Thinking]"})));
    } else if (type == "tool_use" || type == "toolCall") {
      // Set before the call is parsed, so a block without a name still counts as tool use and
      // still gets a display line, though it adds nothing to tool_calls.
      out.has_tool_use = true;
      ParsedToolCall call;
      if (parseToolCall(block, &call)) out.tool_calls.push_back(std::move(call));
      texts.push_back(made.emplace_front(formatToolUse(block)));
    } else if (type == "tool_result") {
      ParsedToolResult result;
      // A result goes only into its own list; none of its content appears in the message text.
      if (parseToolResult(block, &result)) out.tool_results.push_back(std::move(result));
    }
  }
  // Both joins must happen while the content's document and the list of made lines are alive,
  // because the vectors hold only views. Text parts are separated by one newline, thinking parts
  // by a blank line.
  out.text = JoinViews(texts, "\n");
  out.thinking_text = JoinViews(thinking, "\n\n");
  return out;
}

ExtractedContent ExtractTextContent(std::string_view content_raw) {
  // Empty input is answered without parsing and gives the same empty result as text that is not
  // JSON.
  if (content_raw.empty()) return {};
  return WithParsed(content_raw, [](const JsonValue& root) { return ExtractTextContent(root); });
}

}  // namespace tarnwick::parser
