// Cortex Code conversations: the typed records of a conversation document
// and its history file, and the session built from them.
//
// The document is decoded into records first (a key of the wrong JSON type
// fails the whole document, as it does for the agent's own reader), then the
// history is walked once. Tool results keep their content as the agent's
// reader writes it back out: every block with exactly seven keys, so a
// result's raw content does not depend on which optional keys the file had.
#include "internal/parser/cortex/cortex.h"

#include <utility>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/utf8.h"
#include "internal/parser/document.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/project.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// The limit given to TruncateText for shell commands and SQL; paths, patterns and URLs are shown
// at full length.
constexpr int kDetailRunes = 200;
// A title that begins with this is not used as the session's display name.
constexpr std::string_view kUntitledPrefix = "Chat for session:";

// ---- Records -----------------------------------------------------------------

struct CortexToolUse {
  std::string tool_use_id;
  std::string name;
  // The input exactly as written; "null" for a null input, unset when absent.
  std::optional<std::string> input;
};

struct CortexToolResult {
  std::string tool_use_id;
  // The result's content blocks written back out (WriteBackBlocks).
  std::string content_json;
};

// The optional flags have three states, because write-back must tell unset (null) from false. The
// two nested records follow the keys found in the block, not its `type`, so users of a block check
// both.
struct CortexBlock {
  std::string type;
  std::string text;
  std::optional<bool> internal_only;
  std::optional<bool> is_user_prompt;
  std::string message_id;
  std::optional<CortexToolUse> tool_use;
  std::optional<CortexToolResult> tool_result;
};

// The time stays text here and is parsed only when the message is built.
struct CortexMessage {
  std::string role;
  std::vector<CortexBlock> content;
  std::string user_sent_time;
};

// Owns copies of all its text, so it may outlive the JsonDoc it was decoded from. An empty
// `history` sends ParseCortexSession to the history file.
struct CortexConversation {
  std::string session_id;
  std::string title;
  std::vector<CortexMessage> history;
  std::string working_directory;
  std::string git_root;
  std::string git_branch;
  std::string created_at;
  std::string last_updated;
};

// ---- Decoding and writing back ---------------------------------------------------

// Decodes the fields of a block that come before its tool result into `b`
// and returns the tool result object (missing when absent or null).
JsonValue DecodeBlockHead(TypedDecoder& dec, const JsonValue& value, CortexBlock* b) {
  // A value that is not accepted as a record leaves `b` at its defaults and reports no tool
  // result.
  if (!dec.Record(value, "content block")) return JsonValue();
  b->type = dec.String(value, "type");
  b->text = dec.String(value, "text");
  b->internal_only = dec.Bool(value, "internalOnly");
  b->is_user_prompt = dec.Bool(value, "is_user_prompt");
  b->message_id = dec.String(value, "message_id");
  if (JsonValue use = dec.Object(value, "tool_use"); use.Exists()) {
    CortexToolUse& u = b->tool_use.emplace();
    u.tool_use_id = dec.String(use, "tool_use_id");
    u.name = dec.String(use, "name");
    if (JsonValue input = RecordField(use, "input"); input.Exists()) u.input = std::string(input.Raw());
  }
  return dec.Object(value, "tool_result");
}

// Writes the block's keys up to its tool result: the object is left open.
void WriteBlockHead(base::JsonWriter& w, const CortexBlock& b) {
  // An unset flag is written as null rather than left out, which keeps the set of keys the same
  // for every block.
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    w.Key(key);
    if (v) {
      w.Bool(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  w.KV("type", b.type);
  w.KV("text", b.text);
  flag("internalOnly", b.internal_only);
  flag("is_user_prompt", b.is_user_prompt);
  w.KV("message_id", b.message_id);
  w.Key("tool_use");
  if (b.tool_use) {
    w.BeginObject();
    w.KV("tool_use_id", b.tool_use->tool_use_id);
    w.KV("name", b.tool_use->name);
    w.Key("input").Raw(b.tool_use->input.value_or(""));
    w.EndObject();
  } else {
    w.Null();
  }
}

// Decodes a tool result's content blocks (missing: none) and writes them
// back out as the agent's reader does: every block with exactly its seven
// keys, a nested result with its four. Results nest results; the walk keeps
// its own stack, so a deeply nested document cannot exhaust the thread's.
std::string WriteBackBlocks(TypedDecoder& dec, const JsonValue& content) {
  // Missing content gives "null", an empty array gives "[]".
  base::JsonWriter w;
  if (!content.Exists()) {
    w.Null();
    return w.Take();
  }
  // One open array of blocks; `status` closes the nested result it sits in.
  struct Frame {
    JsonValue::Iterator next;
    JsonValue::Iterator end;
    std::string status;
  };
  // Writing and walking go in step: each frame stands for one array still open in `w`. For a block
  // whose result has empty content, the outer array opens, then the block, the result and the
  // inner array; the next turn closes the inner array, writes the status and closes result and
  // block, and the last turn closes the outer array.
  std::vector<Frame> open;
  auto begin_array = [&](const JsonValue& array, std::string status) {
    w.BeginArray();
    const JsonValue::Range blocks = array.Children();
    open.push_back(Frame{blocks.begin(), blocks.end(), std::move(status)});
  };
  begin_array(content, "");
  while (!open.empty()) {
    if (open.back().next == open.back().end) {
      // The status is moved out first because pop_back destroys the frame that holds it.
      std::string status = std::move(open.back().status);
      open.pop_back();
      w.EndArray();
      // The outermost array sits in no result, so its empty status is dropped and nothing more is
      // closed.
      if (!open.empty()) {
        w.KV("status", status);
        w.EndObject();  // the result
        w.EndObject();  // its block
      }
      continue;
    }
    const JsonValue value = *open.back().next;
    // The step must come before the block is handled: a nested array pushes a new frame, and
    // back() would then be that one.
    ++open.back().next;
    CortexBlock b;
    const JsonValue result = DecodeBlockHead(dec, value, &b);
    WriteBlockHead(w, b);
    w.Key("tool_result");
    if (!result.Exists()) {
      w.Null();
      w.EndObject();
      continue;
    }
    w.BeginObject();
    w.KV("name", dec.String(result, "name"));
    w.KV("tool_use_id", dec.String(result, "tool_use_id"));
    w.Key("content");
    const JsonValue nested = dec.Array(result, "content");
    // Read now but written after the content, where the key belongs; until the nested array is
    // done the status waits in its frame.
    std::string status = dec.String(result, "status");
    if (nested.Exists()) {
      begin_array(nested, std::move(status));
      continue;
    }
    w.Null();
    w.KV("status", status);
    w.EndObject();
    w.EndObject();
  }
  return w.Take();
}

// Flattens a tool result to its id and its written-back content. The name and status are decoded
// and discarded, so that a wrong type there still reaches `dec`.
CortexBlock DecodeBlock(TypedDecoder& dec, const JsonValue& value) {
  CortexBlock b;
  const JsonValue result = DecodeBlockHead(dec, value, &b);
  if (result.Exists()) {
    CortexToolResult& r = b.tool_result.emplace();
    (void)dec.String(result, "name");
    r.tool_use_id = dec.String(result, "tool_use_id");
    r.content_json = WriteBackBlocks(dec, dec.Array(result, "content"));
    (void)dec.String(result, "status");
  }
  return b;
}

// A value that is no record comes back with an empty role, which both the history reader and
// parseCortexMessages pass over.
CortexMessage DecodeCortexMessage(TypedDecoder& dec, const JsonValue& value) {
  CortexMessage m;
  if (!dec.Record(value, "message")) return m;
  m.role = dec.String(value, "role");
  (void)dec.String(value, "id");
  for (JsonValue block : dec.Array(value, "content").Children()) m.content.push_back(DecodeBlock(dec, block));
  m.user_sent_time = dec.String(value, "user_sent_time");
  return m;
}

// Also decodes keys nobody uses, so that their types are checked too. The status is looked at
// once, at the end, so `c` may be partly filled when an error is returned.
base::Status DecodeCortexConversation(const JsonValue& root, CortexConversation* c) {
  TypedDecoder dec;
  if (dec.Record(root, "conversation")) {
    c->session_id = dec.String(root, "session_id");
    c->title = dec.String(root, "title");
    for (JsonValue m : dec.Array(root, "history").Children())
      c->history.push_back(DecodeCortexMessage(dec, m));
    (void)dec.String(root, "connection_name");
    c->working_directory = dec.String(root, "working_directory");
    c->git_root = dec.String(root, "git_root");
    c->git_branch = dec.String(root, "git_branch");
    c->created_at = dec.String(root, "created_at");
    c->last_updated = dec.String(root, "last_updated");
    (void)dec.Int(root, "history_length");
    (void)dec.String(root, "session_type");
    // Nothing is stored: each entry only has to be a string, and its key is passed along with it.
    for (JsonValue v : dec.Object(root, "permission_cache").Children()) (void)dec.StringValue(v, v.Key());
  }
  return dec.status();
}

// The history file's messages: one a line; blank lines, lines that do not
// decode and messages without a role are passed over. The error is the file
// system's own.
base::Result<std::vector<CortexMessage>> readCortexHistoryJSONL(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadDocument(path));
  std::vector<CortexMessage> out;
  JsonDoc doc;
  std::string_view rest = data;
  while (!rest.empty()) {
    // A last line without a line feed gives npos, and substr then takes all that is left. The test
    // two lines down is needed because npos + 1 wraps to 0, which would hand back the same text
    // and loop forever.
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || !doc.Parse(line)) continue;
    // A fresh decoder for each line keeps one line's error from rejecting the lines after it.
    TypedDecoder dec;
    CortexMessage m = DecodeCortexMessage(dec, doc.Root());
    if (!dec.ok() || m.role.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// ---- Messages ----------------------------------------------------------------

bool isCortexInternalBlock(const CortexBlock& b) {
  return b.internal_only.value_or(false) || b.text.find("<system-reminder>") != std::string::npos;
}

bool hasRealUserContent(const CortexMessage& m) {
  for (const CortexBlock& b : m.content) {
    if (b.type == "text" && !isCortexInternalBlock(b) && !base::TrimSpace(b.text).empty()) return true;
  }
  return false;
}

// Joins the visible text blocks, trimmed, by line feeds; blank ones add no empty line. " a ", ""
// and "b" give "a\nb".
std::string extractCortexText(const CortexMessage& m) {
  std::string out;
  for (const CortexBlock& b : m.content) {
    if (b.type != "text" || isCortexInternalBlock(b)) continue;
    const std::string_view t = base::TrimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(t);
  }
  return out;
}

// Without an input the tool name is the detail. For bash, an input of {"command":"make\nls"} gives
// the detail "$ make".
std::string formatCortexToolHeader(const ParsedToolCall& call) {
  const std::string detail =
      call.input_json.empty() ? call.tool_name : cortexToolDetail(call.tool_name, call.input_json);
  return FormatToolHeader(call.category, detail);
}

struct CortexMessages {
  std::vector<ParsedMessage> messages;
  std::string first_message;
};

// Turns entries into messages in history order. The text is settled in steps: the entry's own
// words, else tool headers, else a count of results; an entry still without text is dropped.
CortexMessages parseCortexMessages(const std::vector<CortexMessage>& history) {
  CortexMessages out;
  // The index is needed because the test for the opening entry goes by position in the history,
  // counting entries of other roles too.
  for (size_t i = 0; i < history.size(); ++i) {
    const CortexMessage& entry = history[i];
    if (entry.role != kRoleUser && entry.role != kRoleAssistant) continue;
    const bool user = entry.role == kRoleUser;
    // The agent opens a conversation with a user entry of its own (context,
    // reminders) that carries no words of the user.
    if (i == 0 && user && !hasRealUserContent(entry)) continue;

    ParsedMessage m;
    m.timestamp = timeutil::ParseRFC3339(entry.user_sent_time);
    std::string text = extractCortexText(entry);
    for (const CortexBlock& b : entry.content) {
      if (b.type == "tool_use" && b.tool_use) {
        m.has_tool_use = true;
        ParsedToolCall call;
        call.tool_use_id = b.tool_use->tool_use_id;
        call.tool_name = b.tool_use->name;
        call.category = std::string(NormalizeToolCategory(call.tool_name));
        // A null input is left empty, so the header shows the tool name and does not try to read a
        // detail.
        if (b.tool_use->input && *b.tool_use->input != "null") call.input_json = *b.tool_use->input;
        m.tool_calls.push_back(std::move(call));
      } else if (b.type == "tool_result" && b.tool_result) {
        ParsedToolResult result;
        result.tool_use_id = b.tool_result->tool_use_id;
        result.content_raw = b.tool_result->content_json;
        // The size in bytes of the written-back JSON, not of the words inside it.
        result.content_length = static_cast<int64_t>(result.content_raw.size());
        m.tool_results.push_back(std::move(result));
      }
    }
    if (user && text.empty() && m.tool_calls.empty() && m.tool_results.empty()) continue;
    if (user && out.first_message.empty() && !text.empty()) out.first_message = FirstMessagePreview(text);
    // Calls beside real text get no header; they are then found only in `tool_calls`.
    if (text.empty() && !m.tool_calls.empty()) {
      for (const ParsedToolCall& call : m.tool_calls) {
        if (!text.empty()) text += '\n';
        text += formatCortexToolHeader(call);
      }
    }
    // Comes after the headers, so an entry with both calls and results shows the calls.
    if (text.empty() && !m.tool_results.empty()) {
      text = "[" + std::to_string(m.tool_results.size()) + " tool result(s)]";
    }
    if (text.empty()) continue;
    // Numbered by the messages kept, so dropped entries leave no gap.
    m.ordinal = static_cast<int64_t>(out.messages.size());
    m.role = entry.role;
    // The length has to be taken before the text is moved away.
    m.content_length = static_cast<int64_t>(text.size());
    m.content = std::move(text);
    out.messages.push_back(std::move(m));
  }
  return out;
}

std::string extractCortexProject(const CortexConversation& c) {
  std::string project = ExtractProjectFromCwdWithBranch(
      c.working_directory.empty() ? c.git_root : c.working_directory, c.git_branch);
  return project.empty() ? "unknown" : project;
}

// The first line of `text`, trimmed.
std::string_view FirstTextLine(std::string_view text) {
  return base::TrimSpace(text.substr(0, text.find('\n')));
}

}  // namespace

// Picks the one input field that best tells what a call did. An input that is no JSON object, an
// unlisted tool or a blank field gives the tool name, so the detail is empty only if the name is.
std::string cortexToolDetail(std::string_view name, std::string_view input_json) {
  const std::string_view trimmed = base::TrimSpace(input_json);
  JsonDoc doc;
  if (!trimmed.starts_with('{') || !doc.Parse(trimmed) || !doc.Root().IsObject()) return std::string(name);
  const JsonValue input = doc.Root();
  // The first key with a non-blank string wins; a key of another type is skipped, not an error.
  // The result is a view, so it is copied into `detail` while `doc` is alive.
  auto value = [&](std::initializer_list<std::string_view> keys) -> std::string_view {
    for (std::string_view key : keys) {
      const JsonValue v = MapEntry(input, key);
      if (!v.IsString()) continue;
      const std::string_view t = base::TrimSpace(v.Str());
      if (!t.empty()) return t;
    }
    return {};
  };
  std::string detail;
  if (name == "bash") {
    if (std::string_view command = value({"command", "cmd"}); !command.empty()) {
      // The "$ " is added before the cut and so counts towards the limit.
      detail = TruncateText("$ " + std::string(FirstTextLine(command)), kDetailRunes);
    }
  } else if (name == "snowflake_sql_execute") {
    if (std::string_view query = value({"query", "sql"}); !query.empty()) {
      detail = TruncateText(FirstTextLine(query), kDetailRunes);
    }
  } else if (name == "read" || name == "edit" || name == "write") {
    detail = value({"file_path", "path"});
  } else if (name == "glob") {
    detail = value({"pattern"});
    // A path alone is not enough: "*.cc" and "src" give "*.cc in src", but without a pattern the
    // detail stays empty and becomes the tool name.
    if (std::string_view path = value({"path"}); !detail.empty() && !path.empty()) {
      detail += " in ";
      detail += path;
    }
  } else if (name == "grep") {
    detail = value({"pattern"});
  } else if (name == "web_fetch") {
    detail = value({"url"});
  }
  return detail.empty() ? std::string(name) : detail;
}

// Returns no session, and no error, for an empty session id, a missing history file or a history
// without entries. A history whose entries are all dropped still gives a session, with zero
// messages.
base::Result<std::optional<ParseResult>> ParseCortexSession(const std::string& path,
                                                            std::string_view machine) {
  TW_ASSIGN_OR_RETURN(FileInfo file, StatSessionFile(path));
  base::Result<std::string> data = ReadDocument(path);
  if (!data.ok()) return base::Wrapf(data.status(), "read {}", path);
  CortexConversation conversation;
  {
    JsonDoc doc;
    if (!doc.Parse(*data)) return base::Wrapf(base::Status::Error("invalid JSON"), "parse {}", path);
    if (base::Status s = DecodeCortexConversation(doc.Root(), &conversation); !s.ok()) {
      return base::Wrapf(s, "parse {}", path);
    }
  }
  if (conversation.session_id.empty()) return std::optional<ParseResult>();

  // Points at the document's own history to avoid a copy. `from_file` is declared out here because
  // the pointer may refer to it long after the branch below ends.
  const std::vector<CortexMessage>* history = &conversation.history;
  std::vector<CortexMessage> from_file;
  if (history->empty()) {
    std::string history_path = path;
    // Cuts the five characters of ".json", so "a/s1.json" leads to "a/s1.history.jsonl"; a path
    // with another ending gets the suffix added to its full name.
    if (history_path.ends_with(".json")) history_path.resize(history_path.size() - 5);
    history_path += ".history.jsonl";
    base::Result<std::vector<CortexMessage>> read = readCortexHistoryJSONL(history_path);
    if (!read.ok()) {
      // The check works on the reader's unwrapped error; other failures are reported with the
      // history path.
      if (base::IsNotExist(read.status())) return std::optional<ParseResult>();
      return base::Wrapf(read.status(), "read history {}", history_path);
    }
    from_file = std::move(*read);
    history = &from_file;
  }
  if (history->empty()) return std::optional<ParseResult>();

  CortexMessages parsed = parseCortexMessages(*history);
  // Starts from the document's own times and is then passed the time of each message kept, so
  // dropped entries do not affect it.
  TimeSpan span{timeutil::ParseRFC3339(conversation.created_at),
                timeutil::ParseRFC3339(conversation.last_updated)};
  int64_t users = 0;
  for (const ParsedMessage& m : parsed.messages) {
    // Goes by role alone, so a user entry that holds nothing but tool results counts too.
    if (m.role == kRoleUser) ++users;
    span.Widen(m.timestamp);
  }

  ParseResult r;
  ParsedSession& s = r.session;
  s.id = "cortex:" + conversation.session_id;
  s.project = extractCortexProject(conversation);
  s.machine = std::string(machine);
  s.agent = "cortex";
  s.cwd = conversation.working_directory;
  s.first_message = std::move(parsed.first_message);
  if (!conversation.title.starts_with(kUntitledPrefix)) s.display_name = conversation.title;
  s.started_at = span.start;
  s.ended_at = span.end;
  // Must be read before the messages are moved into the result below.
  s.message_count = static_cast<int64_t>(parsed.messages.size());
  s.user_message_count = users;
  s.file = std::move(file);
  r.messages = std::move(parsed.messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
