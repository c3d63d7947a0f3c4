// Mastra Code's database: the listing of its threads and the parse of one
// thread (one row of mastra_threads, then its messages in mastra_messages
// ordered by creation time and id).
#include "internal/parser/mastracode/mastracode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// The thread's metadata as text: NULL or empty gives "{}", a blob its JSON
// text, valid JSON text itself, anything else "{}". A blob that holds no
// JSON fails the query.
constexpr std::string_view kMetadataSQL =
    "CASE WHEN metadata IS NULL OR length(metadata) = 0 THEN '{}' "
    "WHEN typeof(metadata) = 'blob' THEN json(CAST(metadata AS TEXT)) "
    "WHEN json_valid(metadata) THEN metadata ELSE '{}' END";

// Just ENOENT counts as missing. Another stat failure, such as a denied permission, gives false,
// so the caller goes on to open the database and reports the real error.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

base::Result<ReadOnlyDB> openMastracodeDB(const std::string& db_path) {
  // "?" and "#" would be read as URI syntax by other openers; refused before
  // anything is opened.
  if (db_path.find_first_of("?#") != std::string::npos) {
    // A "#" also joins the database path to the thread id in virtual paths, so a path that held
    // one could not be split without doubt.
    return base::Errorf("mastracode db path contains reserved characters: {}", db_path);
  }
  base::Result<ReadOnlyDB> db = ReadOnlyDB::Open(db_path);
  if (!db.ok()) return base::Wrapf(db.status(), "opening mastracode db {}", db_path);
  return db;
}

// One row of mastra_threads as text. The two times are empty when the column is NULL, while id,
// resource_id and title must be present or loadThread fails.
struct mastracodeThreadRow {
  std::string id, resource_id, title, metadata_json, created_at, updated_at;
};

struct mastracodeMessageRow {
  std::string id, role, msg_type, content, created_at;
};

// The defaults double as the values for absent members: no project path sends the project choice
// to the resource id, and zero token counts mean there is no thread total to fall back on.
struct mastracodeMetadata {
  std::string current_model_id;
  std::string project_path;
  bool forked_subagent = false;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// A thread's modification time is its own updatedAt, not that of the database file the threads
// share, so an update to one thread does not make its neighbours look changed.
int64_t mastracodeMtimeNS(std::string_view text) { return parseMastracodeTimestamp(text).UnixNanos(); }

// Decides whether the listing hides a thread. It logs nothing, since it runs for each listed row;
// decodeMetadata reports bad metadata when the thread is parsed.
bool isForkedSubagent(std::string_view metadata) {
  // kMetadataSQL yields "{}" for NULL, empty or non-JSON text, so threads without metadata skip
  // the JSON parser.
  if (metadata.empty() || metadata == "{}") return false;
  JsonDoc doc;
  if (!doc.Parse(metadata) || !doc.Root().IsObject()) return false;
  TypedDecoder dec;
  const std::optional<bool> forked = dec.Bool(doc.Root(), "forkedSubagent");
  // A forkedSubagent that is not a boolean, such as the string "true", counts as false and the
  // thread stays listed. decodeMetadata reads it the same way, so listing and parse agree on which
  // threads exist.
  return dec.ok() && forked.value_or(false);
}

// Members of the wrong type count as absent; the first mismatch is logged.
mastracodeMetadata decodeMetadata(const std::string& thread_id, std::string_view text) {
  mastracodeMetadata out;
  JsonDoc doc;
  TypedDecoder dec;
  if (!doc.Parse(text)) {
    base::Logf("mastracode: malformed metadata on thread {}: invalid JSON", thread_id);
    // Bad metadata does not fail the thread: it is parsed with the defaults, so its project comes
    // from the resource id and its messages carry no model.
    return out;
  }
  if (dec.Record(doc.Root(), "metadata")) {
    const JsonValue root = doc.Root();
    out.current_model_id = dec.String(root, "currentModelId");
    out.project_path = dec.String(root, "projectPath");
    out.forked_subagent = dec.Bool(root, "forkedSubagent").value_or(false);
    // The value is dropped; the read is there for its type check, so that a mismatch reaches the
    // log line below. The loop over the other token counts does the same.
    dec.String(root, "parentThreadId");
    const JsonValue usage = dec.Object(root, "tokenUsage");
    if (dec.Record(usage, "tokenUsage")) {
      out.prompt_tokens = dec.Int(usage, "promptTokens").value_or(0);
      out.completion_tokens = dec.Int(usage, "completionTokens").value_or(0);
      for (std::string_view name : {"totalTokens", "cachedInputTokens", "cacheCreationInputTokens"})
        dec.Int(usage, name);
    }
  }
  if (!dec.ok())
    base::Logf("mastracode: malformed metadata on thread {}: {}", thread_id, dec.status().message());
  return out;
}

// Expects id in column 0 and updatedAt in column 1, so both queries that use it must keep that
// order; their callbacks read the metadata from column 2 themselves. Returns false for a row
// without an id, before null_times is touched, so such a row is not counted under both headings.
bool MastraMetaFromRow(const ReadOnlyRow& row, sqliteDBSessionMeta* out, int64_t* null_times) {
  if (row.IsNull(0) || row.Text(0).empty()) return false;
  out->session_id = std::string(row.Text(0));
  if (row.IsNull(1)) ++*null_times;
  out->mtime_ns = mastracodeMtimeNS(row.Text(1));
  return true;
}

// An unknown id gives an empty optional with an OK status, and a failed query gives an error. The
// caller needs the two apart, because a thread may be deleted between listing and parse.
base::Result<std::optional<mastracodeThreadRow>> loadThread(const ReadOnlyDB& db, const std::string& id) {
  std::optional<mastracodeThreadRow> found;
  base::Status st = db.Query("SELECT id, resourceId, title, " + std::string(kMetadataSQL) +
                                 ", createdAt, updatedAt FROM mastra_threads WHERE id = ? LIMIT 1",
                             {id}, [&](const ReadOnlyRow& row) {
                               // The macros below return from the callback, not from loadThread.
                               // found is set last, so a row that fails halfway leaves it empty.
                               mastracodeThreadRow r;
                               TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
                               TW_ASSIGN_OR_RETURN(r.resource_id, row.RequireText(1));
                               TW_ASSIGN_OR_RETURN(r.title, row.RequireText(2));
                               r.metadata_json = std::string(row.Text(3));
                               // As in the listing, a NULL time is no time rather than a failure.
                               r.created_at = std::string(row.Text(4));
                               r.updated_at = std::string(row.Text(5));
                               found = std::move(r);
                               return base::Status::OK();
                             });
  if (!st.ok()) return base::Wrapf(st, "loading mastracode thread {}", id);
  return found;
}

// The id breaks ties between messages with equal createdAt, which keeps the order, and with it the
// ordinals, the same from one parse to the next.
base::Result<std::vector<mastracodeMessageRow>> loadMastracodeMessages(const ReadOnlyDB& db,
                                                                       const std::string& id) {
  std::vector<mastracodeMessageRow> out;
  base::Status st = db.Query(
      "SELECT id, role, type, content, createdAt FROM mastra_messages WHERE thread_id = ? "
      "ORDER BY createdAt ASC, id ASC",
      {id}, [&](const ReadOnlyRow& row) {
        mastracodeMessageRow r;
        TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
        TW_ASSIGN_OR_RETURN(r.role, row.RequireText(1));
        TW_ASSIGN_OR_RETURN(r.msg_type, row.RequireText(2));
        TW_ASSIGN_OR_RETURN(r.content, row.RequireText(3));
        // Unlike the thread's own times, a message's createdAt is required: one NULL here fails
        // the load of the whole thread.
        TW_ASSIGN_OR_RETURN(r.created_at, row.RequireText(4));
        out.push_back(std::move(r));
        return base::Status::OK();
      });
  if (!st.ok()) return base::Wrapf(st, "loading messages for {}", id);
  return out;
}

// What the message pass hands to buildMastracodeSession. first_message stays empty when no user
// message has text.
struct parsedMessages {
  std::vector<ParsedMessage> messages;
  std::string first_message;
  int64_t users = 0;
  // Newest time over the rows read, including rows that give no message; zero when no time could
  // be parsed.
  timeutil::Time latest;
};

// One "v2" content object as a message; false when it does not decode.
bool decodeV2(const mastracodeMessageRow& row, ParsedMessage* m, int64_t* estimate) {
  JsonDoc doc;
  if (!doc.Parse(row.content)) {
    base::Logf("mastracode: malformed content on message {}: invalid JSON", row.id);
    return false;
  }
  TypedDecoder dec;
  // The message is built in a local and copied out at the end, so the caller's message and
  // estimate stay untouched when decoding fails.
  ParsedMessage out;
  int64_t tokens = 0;
  if (dec.Record(doc.Root(), "content")) {
    dec.Int(doc.Root(), "format");
    for (JsonValue part : dec.Array(doc.Root(), "parts").Children()) {
      if (!dec.Record(part, "parts")) continue;
      const std::string type = dec.String(part, "type");
      const std::string text = dec.String(part, "text");
      // These two values are not used, but reading them checks their type: a mismatch is
      // remembered by the decoder and rejects the message after the loop.
      dec.String(part, "reasoning");
      dec.Int(part, "createdAt");
      const JsonValue invocation = dec.Object(part, "toolInvocation");
      // The estimate is looked up outside the decoder, so a missing or wrongly typed one counts as
      // 0 and does not reject the message.
      const JsonValue estimate_value = RecordField(
          RecordField(RecordField(RecordField(part, "providerMetadata"), "mastra"), "tokenEstimate"),
          "tokens");
      const int64_t part_tokens = estimate_value.IsNumber() ? estimate_value.Int() : 0;
      if (type == "text") {
        // Newlines go between non-empty texts, so the parts "a", "" and "b" give "a", one newline,
        // "b", with no blank line for the empty part.
        if (!out.content.empty() && !text.empty()) out.content.push_back('\n');
        out.content += text;
      } else if (type == "reasoning") {
        // The reasoning text itself is not kept. The flag alone is enough for
        // parseMastracodeMessages to keep a message that has neither text nor tool calls.
        out.has_thinking = true;
      } else if (type == "tool-invocation") {
        if (!invocation.IsObject()) continue;  // its estimate is not counted either
        ParsedToolCall call;
        call.tool_use_id = dec.String(invocation, "toolCallId");
        call.tool_name = dec.String(invocation, "toolName");
        call.category = std::string(NormalizeToolCategory(call.tool_name));
        const std::string_view args = RecordField(invocation, "args").Raw();
        // Arguments are stored as their raw JSON text. A call without any gets "{}", so input_json
        // always holds a value.
        call.input_json = args.empty() ? "{}" : std::string(args);
        const std::string_view result = RecordField(invocation, "result").Raw();
        // A result is kept only once the invocation's state is "result"; in another state the call
        // is recorded without one. The state is read first, so its type is checked even when there
        // is no result.
        if (dec.String(invocation, "state") == "result" && !result.empty()) {
          ParsedToolResult r;
          r.tool_use_id = call.tool_use_id;
          r.content_raw = std::string(result);
          // The length is that of the raw JSON text, so the quotes and escapes of a string result
          // are counted.
          r.content_length = static_cast<int64_t>(result.size());
          out.tool_results.push_back(std::move(r));
        }
        out.tool_calls.push_back(std::move(call));
      }
      // Parts of an unknown type add no content, but their estimate still counts towards the
      // message.
      tokens = SumTokenCounts({tokens, part_tokens});
    }
  }
  // Stricter than decodeMetadata, which keeps the members that fit: here one mismatch in any part
  // drops the whole message.
  if (!dec.ok()) {
    base::Logf("mastracode: malformed content on message {}: {}", row.id, dec.status().message());
    return false;
  }
  *m = std::move(out);
  *estimate = tokens;
  return true;
}

// Turns the ordered rows into messages and gathers the session's counts on the way. A row that
// does not decode is left out and the rest go on, so one bad message does not cost the thread.
parsedMessages parseMastracodeMessages(const std::vector<mastracodeMessageRow>& rows,
                                       const std::string& model) {
  parsedMessages out;
  for (const mastracodeMessageRow& row : rows) {
    const timeutil::Time at = parseMastracodeTimestamp(row.created_at);
    // Taken before the filters below, so a row of another type or with broken content still moves
    // the session's end time.
    if (at.After(out.latest)) out.latest = at;
    const std::string role = base::AsciiLower(row.role);
    if (row.msg_type != "v2") continue;
    ParsedMessage m;
    int64_t estimate = 0;
    if (!decodeV2(row, &m, &estimate)) continue;
    // Roles are compared in lower case and anything but user is stored as assistant. "User"
    // becomes user; "system" becomes assistant with is_system set, which keeps it apart from real
    // replies.
    m.role = std::string(role == kRoleUser ? kRoleUser : kRoleAssistant);
    m.is_system = role != kRoleUser && role != kRoleAssistant;
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = at;
    // The model comes from the thread's metadata, so each message of a thread gets the same one,
    // whichever model was current when it was written.
    m.model = model;
    m.has_tool_use = !m.tool_calls.empty();
    // The same estimate means output for an assistant message and context for a user message.
    // Parts of 12 and 30 tokens give output_tokens 42 in the first case and context_tokens 42 in
    // the second.
    if (estimate > 0) {
      if (m.role == kRoleAssistant) {
        m.output_tokens = estimate;
        m.has_output_tokens = true;
      } else {
        m.context_tokens = estimate;
        m.has_context_tokens = true;
      }
      m.token_presence_known = true;
    } else if (m.role == kRoleAssistant) {
      m.token_presence_known = true;  // known to have none
    }
    // Tool results need no test of their own, because decodeV2 adds one only together with its
    // call.
    if (m.content.empty() && m.tool_calls.empty() && !m.has_thinking) continue;
    if (m.role == kRoleUser) {
      // A user message without text, such as one with just a tool call, still counts here but
      // cannot supply the preview.
      ++out.users;
      if (out.first_message.empty() && !m.content.empty()) out.first_message = FirstMessagePreview(m.content);
    }
    out.messages.push_back(std::move(m));
  }
  // Numbering waits until the filters are done so that ordinals run from 0 without gaps: of three
  // rows whose second is dropped, the others get 0 and 1.
  for (size_t i = 0; i < out.messages.size(); ++i) out.messages[i].ordinal = static_cast<int64_t>(i);
  return out;
}

// Three results are possible: an error, an empty optional for a thread that gives no session (a
// forked sub-agent, or no message worth keeping), and the finished session.
base::Result<std::optional<ParseResult>> buildMastracodeSession(const ReadOnlyDB& db,
                                                                const std::string& db_path,
                                                                const std::string& thread_id,
                                                                const std::string& machine) {
  TW_ASSIGN_OR_RETURN(std::optional<mastracodeThreadRow> row, loadThread(db, thread_id));
  if (!row) {
    // The text names the thread alone; the cause lets the provider tell a
    // vanished thread (the empty outcome) from a failure.
    return base::Status::WrapWithText(ErrNoRows(), "mastracode thread " + thread_id + " not found");
  }
  const mastracodeMetadata meta = decodeMetadata(row->id, row->metadata_json);
  // Checked before the messages are loaded, so a forked thread costs a single row read.
  if (meta.forked_subagent) return std::optional<ParseResult>();
  TW_ASSIGN_OR_RETURN(std::vector<mastracodeMessageRow> rows, loadMastracodeMessages(db, thread_id));
  parsedMessages parsed = parseMastracodeMessages(rows, meta.current_model_id);
  // The start time below falls back on the first message, so the list must not be empty past this
  // point.
  if (parsed.messages.empty()) return std::optional<ParseResult>();

  ParseResult out;
  ParsedSession& s = out.session;
  std::string project =
      meta.project_path.empty() ? "" : ExtractProjectFromCwdWithBranch(meta.project_path, "");
  // The project is chosen in order: from the project path, then from the resource id without its
  // hash suffix, then "unknown".
  if (project.empty()) project = sanitizeMastracodeResource(row->resource_id);
  if (project.empty()) project = "unknown";
  timeutil::Time start = parseMastracodeTimestamp(row->created_at);
  if (start.IsZero()) start = parsed.messages.front().timestamp;
  timeutil::Time end = parsed.latest;
  // updatedAt is the last resort, used when no message time could be read, since it may move for
  // reasons other than a new message.
  if (end.IsZero()) end = parseMastracodeTimestamp(row->updated_at);

  s.id = "mastracode:" + thread_id;
  s.project = std::move(project);
  s.machine = machine;
  s.agent = std::string(kAgentMastraCode);
  s.cwd = meta.project_path;
  s.first_message = std::move(parsed.first_message);
  s.display_name = std::string(base::TrimSpace(row->title));
  s.started_at = start;
  s.ended_at = end;
  s.message_count = static_cast<int64_t>(parsed.messages.size());
  s.user_message_count = parsed.users;
  // Must be built exactly as virtual_path is in ListMastracodeSessionMeta, or a parsed session
  // would not match its listed source. The mtime likewise goes through the same function as the
  // listing's.
  s.file.path = db_path + "#" + thread_id;
  s.file.mtime = mastracodeMtimeNS(row->updated_at);
  SumMessageTokens(parsed.messages, &s);
  // The thread's own totals fill in only what the messages could not give, so this must follow
  // SumMessageTokens. With no estimates and completionTokens at 500, the total is 500; a count of
  // zero leaves the total marked as absent.
  if (!s.has_total_output_tokens && meta.completion_tokens > 0) {
    s.total_output_tokens = meta.completion_tokens;
    s.has_total_output_tokens = true;
  }
  if (!s.has_peak_context_tokens && meta.prompt_tokens > 0) {
    s.peak_context_tokens = meta.prompt_tokens;
    s.has_peak_context_tokens = true;
  }
  out.messages = std::move(parsed.messages);
  return std::optional<ParseResult>(std::move(out));
}

base::Result<std::vector<sqliteDBSessionMeta>> listMastracodeProviderMeta(const std::string& db_path) {
  TW_ASSIGN_OR_RETURN(std::vector<MastracodeSessionMeta> listed, ListMastracodeSessionMeta(db_path));
  std::vector<sqliteDBSessionMeta> out;
  out.reserve(listed.size());
  for (MastracodeSessionMeta& m : listed) out.push_back({std::move(m.thread_id), m.file_mtime});
  return out;
}

// The listing's entry for one thread, read as one row with the listing's
// rules (forked sub-agents are not listed).
base::Result<std::optional<sqliteDBSessionMeta>> lookupMastracodeProviderMeta(const std::string& db_path,
                                                                              const std::string& id) {
  // A missing database means the thread is not there, which is an empty answer and not an error,
  // as in the listing.
  if (Missing(db_path)) return std::optional<sqliteDBSessionMeta>();
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openMastracodeDB(db_path));
  std::optional<sqliteDBSessionMeta> found;
  // MastraMetaFromRow needs a counter, but the count is not logged for a single lookup.
  int64_t null_times = 0;
  base::Status st = db.Query(
      "SELECT id, updatedAt, " + std::string(kMetadataSQL) + " FROM mastra_threads WHERE id = ? LIMIT 1",
      {id}, [&](const ReadOnlyRow& row) {
        sqliteDBSessionMeta meta;
        if (MastraMetaFromRow(row, &meta, &null_times) && !isForkedSubagent(row.Text(2))) {
          found = std::move(meta);
        }
        return base::Status::OK();
      });
  if (!st.ok()) return base::Status::Wrap(st, "listing mastracode threads");
  return found;
}

// True for an empty string as well, so callers check the length or emptiness themselves. Capital
// letters do not pass.
bool isHexLower(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts the lower-case form of 8-4-4-4-12 digits, 36 characters with its dashes. The version and
// variant digits are not checked.
bool isCanonicalUUID(std::string_view s) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '-') return false;
      ++pos;
    }
    // The length test comes first, because substr would cut a short last group and the shorter
    // piece could still pass as hex.
    if (pos + kGroups[i] > s.size() || !isHexLower(s.substr(pos, kGroups[i]))) return false;
    pos += kGroups[i];
  }
  return pos == s.size();
}

// Tells a readable name from a chain of hex groups: "my-app" gives true, "dead-beef" gives false.
// Empty segments from doubled or outer dashes do not count.
bool hasNonHexSegment(std::string_view s) {
  size_t start = 0;
  // start may equal the size after a trailing dash, which yields one empty segment; the next step
  // moves it past the end and stops the loop.
  while (start <= s.size()) {
    size_t dash = s.find('-', start);
    if (dash == std::string_view::npos) dash = s.size();
    const std::string_view segment = s.substr(start, dash - start);
    if (!segment.empty() && !isHexLower(segment)) return true;
    start = dash + 1;
  }
  return false;
}

}  // namespace

std::string FindMastracodeDBPath(const std::string& dir) { return findDBPathIn(dir, kMastracodeDBName); }

base::Result<std::vector<MastracodeSessionMeta>> ListMastracodeSessionMeta(const std::string& db_path) {
  if (Missing(db_path)) return std::vector<MastracodeSessionMeta>{};
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openMastracodeDB(db_path));
  std::vector<MastracodeSessionMeta> out;
  int64_t without_id = 0;
  int64_t null_times = 0;
  base::Status st = db.Query("SELECT id, updatedAt, " + std::string(kMetadataSQL) + " FROM mastra_threads",
                             {}, [&](const ReadOnlyRow& row) {
                               sqliteDBSessionMeta meta;
                               if (!MastraMetaFromRow(row, &meta, &null_times)) {
                                 ++without_id;
                                 // OK moves on to the next row; an error here would end the whole
                                 // listing.
                                 return base::Status::OK();
                               }
                               if (isForkedSubagent(row.Text(2))) return base::Status::OK();
                               MastracodeSessionMeta m;
                               // The path is built before the next line moves session_id away.
                               m.virtual_path = db_path + "#" + meta.session_id;
                               m.thread_id = std::move(meta.session_id);
                               m.file_mtime = meta.mtime_ns;
                               out.push_back(std::move(m));
                               return base::Status::OK();
                             });
  if (!st.ok()) return base::Status::Wrap(st, "listing mastracode threads");
  // Counted over the whole query and logged once, so a database with many such rows does not flood
  // the log.
  if (without_id > 0 || null_times > 0) {
    base::Logf("mastracode db {}: {} thread rows without an id skipped, {} without an update time", db_path,
               without_id, null_times);
  }
  return out;
}

base::Result<std::optional<ParseResult>> ParseMastracodeSession(const std::string& db_path,
                                                                const std::string& thread_id,
                                                                const std::string& machine) {
  // Here a missing database is an error, unlike in the listing and the lookup: the caller asked
  // for a particular thread.
  if (Missing(db_path)) return base::Errorf("mastracode db not found: {}", db_path);
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openMastracodeDB(db_path));
  return buildMastracodeSession(db, db_path, thread_id, machine);
}

// Tries RFC 3339 first, then a date and time separated by a space. Blank or unreadable text gives
// the zero time, which callers test with IsZero to pick a fallback.
timeutil::Time parseMastracodeTimestamp(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  if (timeutil::Time got = timeutil::ParseRFC3339(t); !got.IsZero()) return got;
  return timeutil::ParseDateTime(t, ' ', false);
}

// Drops a hash-like suffix from a resource id to get a project name: "my-app-1a2b3c4d" becomes
// "my-app". A canonical UUID is returned whole.
std::string sanitizeMastracodeResource(std::string_view resource) {
  const std::string_view s = base::TrimSpace(resource);
  if (s.empty()) return "";
  if (isCanonicalUUID(s)) return std::string(s);
  const size_t dash = s.rfind('-');
  if (dash == std::string_view::npos) return std::string(s);
  const std::string_view suffix = s.substr(dash + 1);
  // A short hex-looking ending may be a word of the name, so "my-app-beef" stays as it is.
  if (suffix.size() < 8) return std::string(s);
  const std::string_view head = s.substr(0, dash);
  // The head must hold a segment that is not hex; "dead-beef-1a2b3c4d" is therefore kept whole, as
  // an identifier rather than a name with a suffix.
  if (isHexLower(suffix) && hasNonHexSegment(head)) return std::string(head);
  return std::string(s);
}

// list_meta and lookup_meta must apply the same rules on ids, times and forked threads, so a
// change to one filter belongs in the other too.
sqliteDBProviderSpec mastracodeProviderSpec() {
  sqliteDBProviderSpec spec;
  spec.agent = std::string(kAgentMastraCode);
  spec.db_base_name = std::string(kMastracodeDBName);
  spec.find_db_path = FindMastracodeDBPath;
  spec.list_meta = listMastracodeProviderMeta;
  spec.lookup_meta = lookupMastracodeProviderMeta;
  spec.parse_one = ParseMastracodeSession;
  return spec;
}

}  // namespace tarnwick::parser
