// Codex function calls: each "function_call" or "custom_tool_call" response
// item (and each "web_search_call", as a call named "web_search") becomes one
// assistant message carrying one tool call and a short display text (a
// bracketed header, then the command, the patched files, the sub-agent's
// task or a one-line preview of the arguments). Outputs only matter for
// sub-agent calls (spawn_agent, wait, wait_agent); Codex sessions carry no
// tool results of their own.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// The limit counts the text before the cut mark: 300 letters come out as the first 220 followed by
// "...".
constexpr int kPreviewRunes = 220;
// A longer list is cut and counted: a patch of eight files lists six names and then "+2 more
// files".
constexpr size_t kMaxListedPatchFiles = 6;


// The result is a view into the argument, so the caller's string has to outlive it. Text without a
// newline is returned whole.
std::string_view FirstLineOf(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// Whether `text` is one valid JSON value; `scratch` is clobbered.
bool IsValidJson(std::string_view text, JsonDoc* scratch) { return scratch->Parse(text); }

// With nothing to preview the header goes back as it is, so a message never ends in a bare newline
// from here.
std::string WithPreview(std::string header, std::string_view preview) {
  if (preview.empty()) return header;
  header.push_back('\n');
  header.append(preview);
  return header;
}

// The command is looked for in three places in turn: the "cmd" or "command" member, the raw
// non-JSON text, and the arguments themselves when they are one JSON string. A command given as an
// array is shown as its JSON text, because codexArgValue returns non-string values that way.
std::string formatCodexBashCall(std::string_view summary, const CodexFunctionArgs& a) {
  std::string command = codexArgValue(a.args, {"cmd", "command"});
  // The raw text is only set for arguments that are not JSON.
  if (command.empty() && !a.raw.empty()) command = a.raw;
  // Arguments such as "echo hi", quotes included, are valid JSON, so raw is empty and there is no
  // member to read; the decoded string is then the command.
  if (command.empty() && a.args.IsString()) command = std::string(base::TrimSpace(a.args.Str()));
  std::string header = FormatToolHeader("Bash", summary);
  // A command takes the place of the argument preview. The preview below is reached only when none
  // was found, as for {"timeout":5}.
  if (!command.empty()) return header + "\n$ " + std::string(FirstLineOf(command));
  return WithPreview(std::move(header), codexArgPreview(a.args, a.raw));
}

// Without a summary the header names the target session, so session_id 7 gives "[Bash: stdin ->
// 7]". The body is the typed text in escaped form, which keeps control characters and newlines
// visible on one line.
std::string formatCodexWriteStdinCall(std::string_view summary, const CodexFunctionArgs& a) {
  std::string label(summary);
  if (label.empty()) {
    std::string session = codexArgValue(a.args, {"session_id"});
    label = session.empty() ? "stdin" : "stdin -> " + session;
  }
  std::string header = FormatToolHeader("Bash", label);
  // codexArgString is used here because it does not trim: input that is a lone newline has to
  // count as text and show as \n, while codexArgValue would reduce it to nothing.
  std::string chars = codexArgString(a.args, "chars");
  if (!chars.empty()) {
    std::string quoted = quoteToASCII(chars);
    // Strips the quotes that quoteToASCII put around the text. The search takes every quote at
    // either end, so text that itself ends in a quote shows only the backslash of that last
    // escape.
    size_t b = quoted.find_first_not_of('"');
    size_t e = quoted.find_last_not_of('"');
    std::string_view inner =
        b == std::string::npos ? std::string_view() : std::string_view(quoted).substr(b, e - b + 1);
    return header + "\n" + TruncateText(inner, kPreviewRunes);
  }
  return WithPreview(std::move(header), codexArgPreview(a.args, a.raw));
}

// The file names found in the patch supply both the header label, when there is no summary, and
// the list under it. With no names at all the arguments are previewed like those of an unknown
// tool.
std::string formatCodexApplyPatchCall(std::string_view summary, const CodexFunctionArgs& a) {
  std::string patch = codexArgString(a.args, "patch");
  // Raw text counts as a patch only if it holds the begin marker; otherwise it stays out of the
  // file search and reaches the preview instead.
  if (patch.empty() && a.raw.find("*** Begin Patch") != std::string::npos) patch = a.raw;
  std::vector<std::string> files = extractPatchedFiles(patch);
  std::string label(summary);
  if (label.empty()) label = summarizePatchedFiles(files);
  std::string header = FormatToolHeader("Edit", label);
  // For one file the header is the whole display text, with neither a list nor a preview.
  if (files.size() == 1) return header;
  if (files.empty()) return WithPreview(std::move(header), codexArgPreview(a.args, a.raw));
  std::string out = header;
  for (size_t i = 0; i < files.size() && i < kMaxListedPatchFiles; ++i) {
    out.push_back('\n');
    out += files[i];
  }
  if (files.size() > kMaxListedPatchFiles)
    out += "\n+" + std::to_string(files.size() - kMaxListedPatchFiles) + " more files";
  return out;
}

// The label falls back from the summary to agent_type, then subagent_type, then the tool's own
// name, so the header is never without a label. The body is the first line of the task, or the
// argument preview when no task text is given.
std::string formatCodexSpawnAgentCall(std::string_view summary, const CodexFunctionArgs& a) {
  std::string label(summary);
  if (label.empty()) {
    label = firstNonBlank(
        {codexArgValue(a.args, {"agent_type"}), codexArgValue(a.args, {"subagent_type"}), "spawn_agent"});
  }
  std::string header = FormatToolHeader("Task", label);
  std::string task = firstNonBlank({codexArgValue(a.args, {"description"}),
                                    codexArgValue(a.args, {"message"}), codexArgValue(a.args, {"prompt"})});
  if (!task.empty()) return header + "\n" + TruncateText(FirstLineOf(task), kPreviewRunes);
  return WithPreview(std::move(header), codexArgPreview(a.args, a.raw));
}

}  // namespace

// ---- Arguments ----

CodexFunctionArgs parseCodexFunctionArgs(JsonValue payload, JsonDoc* scratch) {
  // "arguments" is tried before "input", and a missing, blank or empty value falls through to the
  // next key. The value returned may belong to the payload or to scratch, so both must stay alive,
  // and scratch must not parse again, while the result is in use.
  for (std::string_view key : {"arguments", "input"}) {
    JsonValue v = payload.Member(key);
    if (!v.Exists()) continue;
    if (v.IsString()) {
      std::string_view t = base::TrimSpace(v.Str());
      if (t.empty()) continue;
      // A string is judged by whether it parses, not by whether it holds anything: the string "{}"
      // ends the search here with an empty object, while a real empty object further down is
      // passed over.
      if (scratch->Parse(t)) return {scratch->Root(), ""};
      // Only this return sets raw, and it leaves args missing. The formatters depend on the two
      // never being set together.
      return {JsonValue(), std::string(t)};
    }
    if (v.IsObject() || v.IsArray()) {
      if (v.Size() == 0) continue;
      return {v, ""};
    }
    // A number, true, false or null is its own JSON text.
    if (base::TrimSpace(v.Raw()).empty()) continue;
    // A null therefore counts as an argument that exists, and a tool called with it shows "null"
    // as its preview.
    return {v, ""};
  }
  return {};
}

// Walks the same keys as parseCodexFunctionArgs but returns text to store, not a value to read.
// The two can choose different keys: with "arguments" as the string "{}" and a filled "input",
// this returns the input while the display keeps the empty object.
std::string extractCodexInputJSON(JsonValue payload, JsonDoc* scratch) {
  for (std::string_view key : {"arguments", "input"}) {
    JsonValue v = payload.Member(key);
    if (!v.Exists()) continue;
    if (v.IsString()) {
      std::string_view t = base::TrimSpace(v.Str());
      if (t.empty()) continue;
      // Text that is not JSON is stored untrimmed, so " not json " keeps its outer spaces here
      // although the display form loses them.
      if (!IsValidJson(t, scratch)) return std::string(v.Str());
      // The comparison is on exact text after trimming, so an empty object written with a space
      // inside is not skipped.
      if (t == "{}" || t == "[]") continue;
      return std::string(t);
    }
    std::string_view raw = v.Raw();
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t == "{}" || t == "[]") continue;
    // The source text is copied as written, so the spacing inside { "path" : "c" } survives.
    return std::string(raw);
  }
  return "";
}

// Strings are returned decoded and untrimmed; other values are returned as their JSON text, so 7
// gives "7" and an array gives its brackets and items. A missing key and a null both give "".
std::string codexArgString(JsonValue args, std::string_view key) {
  JsonValue v = args.Member(key);
  if (!v.Exists()) return "";
  if (v.IsString()) return std::string(v.Str());
  std::string_view t = base::TrimSpace(v.Raw());
  if (t.empty() || t == "null") return "";
  return std::string(t);
}

// Trims each value and takes the first that is not blank, so key order is priority and a blank
// "cmd" does not hide a filled "command".
std::string codexArgValue(JsonValue args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = codexArgString(args, key);
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Raw text goes first because args is missing whenever it is set. JoinFields folds each run of
// white space into one space, so "alpha   beta\n gamma" becomes "alpha beta gamma" before the cut
// is measured.
std::string codexArgPreview(JsonValue args, std::string_view raw) {
  if (!raw.empty()) return TruncateText(JoinFields(raw), kPreviewRunes);
  if (args.Exists()) {
    std::string_view text = args.Raw();
    if (!text.empty()) return TruncateText(JoinFields(text), kPreviewRunes);
  }
  return "";
}

// Picks the argument that says most about a call of the given category. A category not handled
// here gives "", as does one whose members are missing, and the header then carries the category
// alone.
std::string codexCategoryDetail(std::string_view category, JsonValue args) {
  if (category == "Read" || category == "Edit" || category == "Write")
    return codexArgValue(args, {"file_path", "path"});
  if (category == "Grep") return codexArgValue(args, {"pattern"});
  if (category == "Glob") {
    std::string pattern = codexArgValue(args, {"pattern"});
    std::string path = codexArgValue(args, {"path"});
    // A pattern *.go with path src gives "*.go in src"; with only one of them present, that one
    // stands alone.
    if (!pattern.empty() && !path.empty()) return pattern + " in " + path;
    return firstNonBlank({pattern, path});
  }
  if (category == "Task") {
    std::string description = codexArgValue(args, {"description"});
    std::string type = codexArgValue(args, {"subagent_type"});
    if (!description.empty() && !type.empty()) return description + " (" + type + ")";
    return firstNonBlank({description, type});
  }
  return "";
}

// Other tools give "", even if they have a member called "name". For a skill the first filled
// member wins and is trimmed, so " pdf " gives "pdf".
std::string inferCodexSkillName(std::string_view name, JsonValue args) {
  if (name != "Skill" && name != "skill") return "";
  return firstNonBlank(
      {args.Member("skill").Str(), args.Member("name").Str(), args.Member("skill_name").Str()});
}

// ---- Patches ----

std::vector<std::string> extractPatchedFiles(std::string_view patch) {
  // Names are kept in order of first appearance and repeats are dropped: marker lines for a, b, a
  // and c give a, b, c. summarizePatchedFiles relies on that order, since it shows the first name.
  std::vector<std::string> files;
  if (patch.empty()) return files;
  static constexpr std::string_view kMarkers[] = {
      "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
  size_t pos = 0;
  for (;;) {
    size_t nl = patch.find('\n', pos);
    std::string_view piece =
        patch.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    for (std::string_view marker : kMarkers) {
      // A marker counts only at the very start of a line, so patch content that quotes one after a
      // leading "+" or space is not taken for a file.
      if (!piece.starts_with(marker)) continue;
      std::string_view file = base::TrimSpace(piece.substr(marker.size()));
      if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end())
        files.emplace_back(file);
      break;
    }
    // The end is tested after the piece has been looked at, so a last line without a newline is
    // still read.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return files;
}

// The number leaves out the file already named: three files starting with a give "a (+2 more)".
std::string summarizePatchedFiles(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  if (files.size() == 1) return files[0];
  return files[0] + " (+" + std::to_string(files.size() - 1) + " more)";
}

// ---- Display text ----

std::string formatCodexFunctionCall(std::string_view name, std::string_view summary,
                                    const CodexFunctionArgs& a) {
  // These names are matched before the category lookup because their formatters know the argument
  // layout. The summary is expected to be sanitized already; both callers here do that.
  if (name == "shell" || name == "shell_command" || name == "exec_command")
    return formatCodexBashCall(summary, a);
  if (name == "apply_patch") return formatCodexApplyPatchCall(summary, a);
  if (name == "spawn_agent") return formatCodexSpawnAgentCall(summary, a);
  if (name == "write_stdin") return formatCodexWriteStdinCall(summary, a);

  std::string category(NormalizeToolCategory(name));
  // An unrecognized tool puts its own name in the header, so the summary has to go below it, where
  // it replaces the argument preview.
  if (category == "Other") {
    std::string header = FormatToolHeader("Tool", name);
    if (!summary.empty()) return header + "\n" + std::string(summary);
    return WithPreview(std::move(header), codexArgPreview(a.args, a.raw));
  }
  // Here the summary takes the place of the category detail in the header, and the argument
  // preview follows in either case.
  std::string detail = firstNonBlank({summary, codexCategoryDetail(category, a.args)});
  return WithPreview(FormatToolHeader(category, detail), codexArgPreview(a.args, a.raw));
}

// The local document has to live until formatting is done, because the parsed arguments may point
// into it. The returned string owns its text, so nothing refers to the document afterwards.
std::string formatCodexFunctionCall(std::string_view name, JsonValue payload) {
  JsonDoc scratch;
  CodexFunctionArgs a = parseCodexFunctionArgs(payload, &scratch);
  return formatCodexFunctionCall(name, SanitizeToolLabel(payload.Member("summary").Str()), a);
}

// ---- Quoting in ASCII ----

std::string quoteToASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    size_t size = 1;
    char32_t r = c;
    // ASCII bytes skip the decoder and keep the size of one set above.
    if (c >= 0x80) r = base::DecodeRune(text.substr(pos), &size);
    if (size == 1 && c >= 0x80) {
      // An invalid byte: Go writes it as \x and two hex digits.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      pos += 1;
      continue;
    }
    pos += size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (r >= 0x20 && r < 0x7f) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    // Each continue here resumes the outer loop, so a character with a short escape never reaches
    // the hexadecimal forms below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // 0x7f is handled with the control characters because the printable range above stops just
    // before it; it comes out as \x7f.
    if (r < 0x20 || r == 0x7f) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 15]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      out += "\\U";
      // Eight digits, starting from a shift of 28: 0x1f600 is written as \U0001f600.
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

// ---- Builder handlers ----

void CodexSessionBuilder::handleFunctionCall(JsonValue payload, timeutil::Time t,
                                             std::string_view item_type) {
  std::string name(payload.Member("name").Str());
  // A nameless call is dropped before its id is recorded, so its output finds no entry later and
  // is ignored too.
  if (name.empty()) return;
  std::string call_id(payload.Member("call_id").Str());
  // An output item is matched by call id alone, so the name has to be remembered here for
  // handleFunctionCallOutput. A call without an id still becomes a message, but no output can be
  // tied to it.
  if (!call_id.empty()) call_names[call_id] = name;
  appendToolCall(name, call_id, payload, payload, t, item_type);
}

void CodexSessionBuilder::handleWebSearchCall(JsonValue payload, timeutil::Time t) {
  // The action ({"type":"search","query":...}, an opened page, a find) is
  // the call's input; read through the same rules as a call's arguments.
  std::string holder = "{\"arguments\":";
  std::string_view action = payload.Member("action").Raw();
  // An absent action becomes null, which keeps the wrapper valid JSON.
  holder += action.empty() ? "null" : action;
  holder += '}';
  // The wrapper is parsed into its own member document because appendToolCall reads from it while
  // parsing into input_doc_ and args_doc_. The payload is passed alongside, since the summary and
  // the ids are not in the wrapper.
  if (!web_search_doc_.Parse(holder)) return;  // cannot happen: the action is one JSON value
  appendToolCall("web_search", std::string(payload.Member("call_id").Str()), web_search_doc_.Root(), payload,
                 t, "web_search_call");
}

void CodexSessionBuilder::appendToolCall(const std::string& name, const std::string& call_id,
                                         JsonValue args_holder, JsonValue payload, timeutil::Time t,
                                         std::string_view source_subtype) {
  // This result is a string of its own, whereas a.args below may point into args_doc_ and is read
  // until the skill name is set. Nothing may parse into args_doc_ before then.
  std::string input_json = extractCodexInputJSON(args_holder, &input_doc_);
  CodexFunctionArgs a = parseCodexFunctionArgs(args_holder, &args_doc_);
  std::string summary = SanitizeToolLabel(payload.Member("summary").Str());
  std::string content = formatCodexFunctionCall(name, summary, a);
  std::vector<std::string> waited;
  // The awaited agents are read while the arguments are at hand but acted on only at the end, once
  // the message and its call_refs entry exist.
  if ((name == "wait" || name == "wait_agent") && !call_id.empty()) waited = codexWaitAgentIDs(a.args);

  ParsedToolCall call;
  call.tool_use_id = call_id;
  call.tool_name = name;
  call.category = std::string(NormalizeToolCategory(name));
  call.input_json = std::move(input_json);
  // Arguments that are not JSON leave the file path empty.
  if (a.args.Exists()) call.file_path = std::string(resolveFilePath(a.args));
  call.skill_name = inferCodexSkillName(name, a.args);

  ParsedMessage m;
  m.ordinal = next_ordinal;
  m.role = std::string(kRoleAssistant);
  // The length is in bytes and has to be taken before the next line moves the text away.
  m.content_length = static_cast<int64_t>(content.size());
  m.content = std::move(content);
  m.timestamp = t;
  m.has_tool_use = true;
  m.model = model;
  m.source_type = "response_item";
  m.source_subtype = std::string(source_subtype);
  m.source_uuid = firstNonBlank({call_id, codexPayloadUUID(payload)});
  m.tool_calls.push_back(std::move(call));
  messages.push_back(std::move(m));
  // The reference is the index of the message just pushed plus position 0 of its single call, so
  // it must follow the push: for the first message the size is 1 and the index 0.
  if (!call_id.empty()) call_refs[call_id] = CodexToolCallRef{static_cast<int64_t>(messages.size()) - 1, 0};
  ++next_ordinal;
  prompt_segment.clear();

  for (const std::string& agent : waited) {
    // A later wait for the same agent replaces the earlier one, so the map holds the latest
    // waiting call.
    wait_calls[agent] = call_id;
    claimPendingAgentEvents(call_id, agent);
  }
}

// Decodes like parseCodexFunctionArgs but also keeps the trimmed text in each filled result. Text
// that is not JSON comes back with a missing value, which handleFunctionCallOutput treats as
// nothing to use.
CodexFunctionOutput parseCodexFunctionOutput(JsonValue payload, JsonDoc* scratch) {
  JsonValue o = payload.Member("output");
  if (!o.Exists()) return {};
  if (!o.IsString()) {
    std::string_view t = base::TrimSpace(o.Raw());
    if (t.empty()) return {};
    return {o, std::string(t)};
  }
  std::string_view t = base::TrimSpace(o.Str());
  if (t.empty()) return {};
  if (scratch->Parse(t)) return {scratch->Root(), std::string(t)};
  return {JsonValue(), std::string(t)};
}

void CodexSessionBuilder::handleFunctionCallOutput(JsonValue payload, timeutil::Time t) {
  std::string call_id(payload.Member("call_id").Str());
  if (call_id.empty()) return;
  auto it = call_names.find(call_id);
  // The call must have been handled first; an output whose id is not yet known is dropped, not
  // kept for later.
  if (it == call_names.end()) return;
  const std::string& name = it->second;
  bool spawn = name == "spawn_agent";
  bool wait = name == "wait" || name == "wait_agent";
  // The outputs of every other tool are not used, so they are not decoded.
  if (!spawn && !wait) return;
  CodexFunctionOutput out = parseCodexFunctionOutput(payload, &output_doc_);
  if (!out.value.Exists()) return;

  if (spawn) {
    std::string agent(base::TrimSpace(out.value.Member("agent_id").Str()));
    if (agent.empty()) return;
    // Ties the agent to the call that started it, and then links that call to the agent's own
    // session.
    spawn_calls[agent] = call_id;
    setSubagentSessionID(call_id, codexSubagentSessionID(agent));
    return;
  }
  JsonValue status = out.value.Member("status");
  if (!status.IsObject()) return;
  // Each member's key is an agent id and its value that agent's state. A member that yields no
  // outcome status adds no event, so one wait output can give anything from no events to one per
  // agent.
  for (JsonValue member : status.Children()) {
    CodexOutcome outcome = codexTerminalSubagentEvent(member);
    if (outcome.status.empty()) continue;
    ParsedToolResultEvent event;
    event.tool_use_id = call_id;
    event.agent_id = std::string(member.Key());
    event.subagent_session_id = codexSubagentSessionID(event.agent_id);
    event.source = "wait_output";
    event.status = std::move(outcome.status);
    event.content = std::move(outcome.text);
    event.timestamp = t;
    appendCallResultEvent(call_id, std::move(event));
  }
}

}  // namespace tarnwick::parser
