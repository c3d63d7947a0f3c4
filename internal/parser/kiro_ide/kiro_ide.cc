// Kiro IDE workspace sessions and chat files. Both are read whole and
// decoded with fixed key types; a document that does not decode holds
// nothing to store.
#include "internal/parser/kiro_ide/kiro_ide.h"

#include <utility>

#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/document.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

// The content stays undecoded because it may be a string or an array of parts, which
// kiroIDEExtractText tells apart. The completions are the last resort for an assistant entry that
// has no other text.
struct HistoryEntry {
  std::string role;
  JsonValue content;
  std::string execution_id;
  std::vector<std::string> completions;
};

struct WorkspaceSession {
  std::string session_id, title, workspace_directory;
  std::vector<HistoryEntry> history;
};

struct ChatMessage {
  std::string role, content;
};

// The times are Unix milliseconds, with 0 for a missing value; MillisOr later replaces that with
// the file's modification time.
struct ChatFile {
  std::vector<ChatMessage> chat;
  std::string model_id;
  int64_t start_time = 0, end_time = 0;
};

// An entry without a message keeps an empty role, which matches neither branch in
// parseKiroIDENewFormat, so it adds no message.
void DecodeEntry(TypedDecoder& d, const JsonValue& v, HistoryEntry* entry) {
  if (!d.Record(v, "history")) return;
  if (const JsonValue message = d.Object(v, "message"); message.Exists()) {
    entry->role = d.String(message, "role");
    entry->content = RecordField(message, "content");
    // The value is not stored; the call puts the key through the decoder so that its type is
    // checked like the others.
    d.String(message, "id");
  }
  for (JsonValue log : d.Array(v, "promptLogs").Children()) {
    // The slot is added before the log is checked, so a log that is no record leaves an empty
    // completion, which is skipped when they are joined.
    std::string& completion = entry->completions.emplace_back();
    if (d.Record(log, "promptLogs")) completion = d.String(log, "completion");
  }
  entry->execution_id = d.String(v, "executionId");
}

// Returning d.ok() for a root that is no record leaves it to the decoder whether that is an error.
// Even if it is not, the history stays empty and the caller finds nothing to store.
bool DecodeWorkspaceSession(const JsonValue& root, WorkspaceSession* s) {
  TypedDecoder d;
  if (!d.Record(root, "session")) return d.ok();
  s->session_id = d.String(root, "sessionId");
  s->title = d.String(root, "title");
  s->workspace_directory = d.String(root, "workspaceDirectory");
  const JsonValue history = d.Array(root, "history");
  // Slots are made up front and filled by position, so an entry that does not decode keeps its
  // default values and does not shift the ones after it.
  s->history.resize(history.Size());
  size_t i = 0;
  for (JsonValue e : history.Children()) DecodeEntry(d, e, &s->history[i++]);
  return d.ok();
}

bool DecodeChatFile(const JsonValue& root, ChatFile* c) {
  TypedDecoder d;
  if (!d.Record(root, "chat")) return d.ok();
  d.String(root, "executionId");
  d.String(root, "actionId");
  const JsonValue chat = d.Array(root, "chat");
  c->chat.resize(chat.Size());
  size_t i = 0;
  for (JsonValue e : chat.Children()) {
    ChatMessage& msg = c->chat[i++];
    // The skipped slot keeps an empty role, which is neither "bot" nor "human", so the parser
    // passes over it.
    if (!d.Record(e, "chat")) continue;
    msg.role = d.String(e, "role");
    msg.content = d.String(e, "content");
  }
  if (const JsonValue meta = d.Object(root, "metadata"); meta.Exists()) {
    c->model_id = d.String(meta, "modelId");
    d.String(meta, "workflow");
    d.String(meta, "workflowId");
    c->start_time = d.Int(meta, "startTime").value_or(0);
    c->end_time = d.Int(meta, "endTime").value_or(0);
  }
  return d.ok();
}

// Status and content of a session file; nullopt (no error) when it does not
// exist.
base::Result<std::optional<std::pair<FileInfo, std::string>>> ReadSessionFile(const std::string& path) {
  // Only a file missing at this point counts as absent. Any later failure, including a file that
  // vanishes before the read, is returned as an error.
  base::Result<FileInfo> info = StatSessionFile(path);
  if (!info.ok()) {
    if (base::IsNotExist(info.status())) return std::optional<std::pair<FileInfo, std::string>>();
    return info.status();
  }
  base::Result<std::string> data = ReadDocument(path);
  if (!data.ok()) return base::Wrapf(data.status(), "read {}", path);
  return std::optional<std::pair<FileInfo, std::string>>(std::make_pair(std::move(*info), std::move(*data)));
}

// The returned reference lets the caller add model or tool calls, but only until the next Emit,
// which may reallocate the vector. The length is taken from content here, so content must not be
// changed afterwards.
ParsedMessage& Emit(ParseResult* r, std::string_view role, std::string content) {
  ParsedMessage& m = r->messages.emplace_back();
  m.ordinal = static_cast<int64_t>(r->messages.size() - 1);
  m.role = std::string(role);
  m.content = std::move(content);
  m.content_length = static_cast<int64_t>(m.content.size());
  return m;
}

// Matters for workspace sessions, where a turn with only tool calls is stored with empty content:
// a session of nothing but such turns is dropped.
bool AnyContent(const std::vector<ParsedMessage>& messages) {
  for (const ParsedMessage& m : messages) {
    if (!m.content.empty()) return true;
  }
  return false;
}

// Zero and negative values never reach the conversion, and a conversion that yields the zero time
// falls back as well, so a start time of 0 gives the fallback.
timeutil::Time MillisOr(int64_t ms, timeutil::Time fallback) {
  const timeutil::Time t = ms >= 1 ? TimeFromUnixMillis(ms) : timeutil::Time();
  return t.IsZero() ? fallback : t;
}

std::string TrimSuffix(std::string name, std::string_view suffix) {
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

void FillCommon(ParsedSession* s, FileInfo file, std::string_view machine,
                const std::vector<ParsedMessage>& m) {
  s->agent = std::string(kAgentKiroIDE);
  s->machine = std::string(machine);
  s->file = std::move(file);
  s->message_count = static_cast<int64_t>(m.size());
  s->user_message_count = CountUserMessages(m);
}

}  // namespace

// Accepts a plain string or an array of typed parts; anything else gives "". Parts are trimmed and
// joined with a single newline, so "  a ", " " and "b" give "a\nb".
std::string kiroIDEExtractText(const JsonValue& content) {
  if (content.IsString()) return std::string(base::TrimSpace(content.Str()));
  if (!content.IsArray()) return "";
  std::string out;
  for (JsonValue part : content.Children()) {
    if (part.Member("type").Str() != "text") continue;
    const JsonValue text = part.Member("text");
    if (!text.IsString()) continue;
    const std::string_view trimmed = base::TrimSpace(text.Str());
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

// Compares only the very start of the text, and with letter case, so the caller has to trim
// leading blanks first.
bool isKiroIDESystemMessage(std::string_view text) {
  for (std::string_view prefix : {"# System Prompt", "# Identity", "<identity>", "## Included Rules",
                                  "You are operating in a workspace"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

KiroIDEWorkspace kiroIDEProjectAndCwdFromPath(const std::string& chat_path) {
  KiroIDEWorkspace out;
  const std::string folder = base::DirName(chat_path);
  const std::string hash = base::BaseName(folder);
  // Only a full-length hash can match; no sessions.json needs reading else.
  if (hash.size() != 32) return out;
  const std::string sessions_root = base::JoinPath(base::DirName(folder), "workspace-sessions");
  const auto entries = ReadDirSorted(sessions_root);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    const std::string directory =
        kiroIDEFirstWorkspaceDirectory(base::JoinPath({sessions_root, e.name, "sessions.json"}));
    // An empty directory means the candidate offers nothing to hash, so the search moves on to the
    // next one.
    if (directory.empty() || kiroIDEWorkspaceHash(directory) != hash) continue;
    out.project = ExtractProjectFromCwdWithBranch(directory, "");
    if (out.project.empty()) out.project = "unknown";
    out.cwd = directory;
    return out;
  }
  return out;
}

base::Result<std::optional<ParseResult>> parseKiroIDENewFormat(const std::string& path,
                                                               std::string_view machine) {
  TW_ASSIGN_OR_RETURN(auto file, ReadSessionFile(path));
  if (!file) return std::optional<ParseResult>();
  WorkspaceSession doc;
  JsonDoc json;
  // The order counts: the root can be decoded only after a parse that worked, and the history is
  // filled only by the decode. Content that fails here is treated as no session, not as an error.
  if (!json.Parse(file->second) || !DecodeWorkspaceSession(json.Root(), &doc) || doc.history.empty()) {
    return std::optional<ParseResult>();
  }
  // Built once per document and dropped after it.
  const std::optional<KiroIDEExecIndex> index = kiroIDEBuildExecIndex(kiroIDEExecLogDir(path));

  ParseResult r;
  ParsedSession& s = r.session;
  for (const HistoryEntry& entry : doc.history) {
    std::string text = kiroIDEExtractText(entry.content);
    if (entry.role == kRoleUser) {
      if (text.empty()) continue;
      if (s.first_message.empty()) s.first_message = FirstMessagePreview(text);
      Emit(&r, kRoleUser, std::move(text));
    } else if (entry.role == kRoleAssistant) {
      // The index may be absent, which is passed on as a null pointer. Text for the turn is sought
      // in three places, the first non-empty one winning: the execution log, the entry's own
      // message, then its completions.
      KiroIDEAssistantTurn turn = kiroIDEResolveAssistant(index ? &*index : nullptr, entry.execution_id);
      std::string content = std::move(turn.text);
      if (content.empty()) content = std::move(text);
      if (content.empty()) {
        // Blank completions are skipped, so "A", " " and "B" give "A\n\nB".
        for (const std::string& completion : entry.completions) {
          const std::string_view trimmed = base::TrimSpace(completion);
          if (trimmed.empty()) continue;
          if (!content.empty()) content += "\n\n";
          content += trimmed;
        }
      }
      // A turn with tool calls but no text is kept, with empty content; only one with neither is
      // dropped.
      if (content.empty() && turn.tool_calls.empty()) continue;
      ParsedMessage& m = Emit(&r, kRoleAssistant, std::move(content));
      m.has_tool_use = !turn.tool_calls.empty();
      m.tool_calls = std::move(turn.tool_calls);
    }
  }
  if (!AnyContent(r.messages)) return std::optional<ParseResult>();

  s.id = "kiro-ide:" + (doc.session_id.empty() ? TrimSuffix(base::BaseName(path), ".json") : doc.session_id);
  s.project = ExtractProjectFromCwdWithBranch(doc.workspace_directory, "");
  if (s.project.empty()) s.project = "unknown";
  s.cwd = doc.workspace_directory;
  s.display_name = doc.title.empty() ? s.first_message : doc.title;
  // The decoded document carries no times, so the file's modification time serves as both start
  // and end. It must be read before FillCommon, which takes the file info by move.
  s.started_at = s.ended_at = timeutil::Time::FromUnixNanos(file->first.mtime);
  FillCommon(&s, std::move(file->first), machine, r.messages);
  return std::optional<ParseResult>(std::move(r));
}

base::Result<std::optional<ParseResult>> parseKiroIDEChatFormat(const std::string& path,
                                                                std::string_view machine) {
  TW_ASSIGN_OR_RETURN(auto file, ReadSessionFile(path));
  if (!file) return std::optional<ParseResult>();
  ChatFile doc;
  JsonDoc json;
  if (!json.Parse(file->second) || !DecodeChatFile(json.Root(), &doc) || doc.chat.empty()) {
    return std::optional<ParseResult>();
  }
  ParseResult r;
  ParsedSession& s = r.session;
  for (const ChatMessage& message : doc.chat) {
    std::string_view content = base::TrimSpace(message.content);
    if (message.role == "bot") {
      // Besides empty replies, this drops one fixed acknowledgement, and only when it is the whole
      // trimmed reply; a longer reply containing the sentence stays.
      if (content.empty() || content == "I will follow these instructions.") continue;
      Emit(&r, kRoleAssistant, std::string(content)).model = doc.model_id;
    } else if (message.role == "human") {
      // Runs before the wrapper is taken off, so the prefixes are compared with the outer text and
      // not with what a wrapped message holds.
      if (content.empty() || isKiroIDESystemMessage(content)) continue;
      constexpr std::string_view kOpen = "<kiro-ide-message>", kClose = "</kiro-ide-message>";
      if (content.starts_with(kOpen)) {
        content.remove_prefix(kOpen.size());
        // The closing tag is optional: a message that opens the wrapper but does not end with the
        // tag still loses the opening one and keeps the rest.
        if (content.ends_with(kClose)) content.remove_suffix(kClose.size());
        content = base::TrimSpace(content);
      }
      // Needed again because a wrapper around nothing but blanks passes the first check and is
      // empty only now.
      if (content.empty()) continue;
      if (s.first_message.empty()) s.first_message = FirstMessagePreview(content);
      Emit(&r, kRoleUser, std::string(content));
    }
  }
  if (!AnyContent(r.messages)) return std::optional<ParseResult>();

  const std::string folder = base::BaseName(base::DirName(path));
  // The folder name is part of the id, so files of the same name in different folders stay apart:
  // "/r/f1/x.chat" gives "kiro-ide:f1:x".
  s.id = "kiro-ide:" + folder + ":" + TrimSuffix(base::BaseName(path), ".chat");
  KiroIDEWorkspace workspace = kiroIDEProjectAndCwdFromPath(path);
  s.project = std::move(workspace.project);
  s.cwd = std::move(workspace.cwd);
  // Copied out before FillCommon takes the file info. Start and end fall back to it independently,
  // so one may come from the document and the other from the file.
  const timeutil::Time mtime = timeutil::Time::FromUnixNanos(file->first.mtime);
  s.started_at = MillisOr(doc.start_time, mtime);
  s.ended_at = MillisOr(doc.end_time, mtime);
  FillCommon(&s, std::move(file->first), machine, r.messages);
  return std::optional<ParseResult>(std::move(r));
}

// Only the exact ending ".json" selects the workspace session format; a path with any other ending
// is read as a chat file.
base::Result<std::optional<ParseResult>> ParseKiroIDESession(const std::string& path,
                                                             std::string_view machine) {
  return path.ends_with(".json") ? parseKiroIDENewFormat(path, machine)
                                 : parseKiroIDEChatFormat(path, machine);
}

}  // namespace tarnwick::parser
