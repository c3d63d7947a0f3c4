// Devin's database: the candidate files of a configured directory, the
// listing of its visible sessions and the parse of one session (its row,
// then its message nodes in node order).
#include "internal/parser/devin/devin.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// Above this an epoch number counts milliseconds; up to it, seconds.
constexpr int64_t kDevinSecondsLimit = 1000000000000LL;
// The Unix nanoseconds of 0001-01-01T00:00:00Z, wrapped to 64 bits: what an unset
// instant contributes to the metadata hash, which stored hashes depend on.
constexpr int64_t kZeroTimeUnixNanos = -6795364578871345152LL;

// The listing's columns; the update number is the first non-NULL of
// last_activity_at and created_at.
constexpr std::string_view kMetaColumns =
    "SELECT id, COALESCE(title, ''), COALESCE(working_directory, ''), COALESCE(model, ''), "
    "COALESCE(created_at, 0), last_activity_at, COALESCE(last_activity_at, created_at, 0) FROM sessions ";
// A NULL in hidden counts as visible; only the value 1 hides a session.
constexpr std::string_view kVisible = "COALESCE(hidden, 0) != 1";

// Gives 0 on success. The callers compare with ENOENT alone, so another failure, such as a denied
// directory, goes on to the open and is reported from there.
int StatErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

base::Result<ReadOnlyDB> openDevinDB(const std::string& db_path) {
  base::Result<ReadOnlyDB> db = ReadOnlyDB::Open(db_path);
  if (!db.ok()) return base::Wrapf(db.status(), "opening devin db {}", db_path);
  return db;
}

int64_t devinUnixNanos(int64_t value) { return devinUnixTime(value).UnixNanos(); }

// One listing row; false for a row without an id.
bool MetaFromRow(const std::string& db_path, const ReadOnlyRow& row, DevinSessionMeta* out) {
  // Without an id the virtual path would end in "#" and name no session, so NULL and the empty
  // text are both refused.
  if (row.IsNull(0) || row.Text(0).empty()) return false;
  out->session_id = std::string(row.Text(0));
  out->virtual_path = db_path + "#" + out->session_id;
  out->title = std::string(row.Text(1));
  out->cwd = std::string(row.Text(2));
  out->model = std::string(row.Text(3));
  out->created_at = devinUnixTime(row.Int(4));
  // Left unset for NULL, while updated_at below falls back to created_at. The two can therefore
  // differ, and the metadata hash takes in both.
  if (!row.IsNull(5)) out->last_activity = devinUnixTime(row.Int(5));
  out->updated_at = devinUnixTime(row.Int(6));
  out->file_mtime = out->updated_at.UnixNanos();
  return true;
}

struct devinSessionRow {
  std::string id, working_directory, model, title;
  int64_t created_at = 0;
  int64_t last_activity_at = 0;
};

struct devinMessageNodeRow {
  std::string chat_message;
  int64_t created_at = 0;
};

// Loads the row a parse needs. The id, the directory and both times go through the Require calls,
// whose failure ends the query with an error; a missing model or title is just empty. No matching
// row gives a success without a value.
base::Result<std::optional<devinSessionRow>> loadDevinSessionRow(const ReadOnlyDB& db,
                                                                 const std::string& id) {
  std::optional<devinSessionRow> found;
  const std::string columns =
      "SELECT id, working_directory, COALESCE(model, ''), COALESCE(title, ''), created_at, last_activity_at "
      "FROM sessions ";
  // With an id the hidden column is ignored, so a hidden session can still be parsed by name.
  // Without one, the least recently active session with hidden = 0 is taken; a NULL does not match
  // here, unlike in kVisible.
  const std::string sql = id.empty() ? columns + "WHERE hidden = 0 ORDER BY last_activity_at ASC LIMIT 1"
                                     : columns + "WHERE id = ? LIMIT 1";
  auto scan = [&](const ReadOnlyRow& row) -> base::Status {
    devinSessionRow r;
    TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
    TW_ASSIGN_OR_RETURN(r.working_directory, row.RequireText(1));
    r.model = std::string(row.Text(2));
    r.title = std::string(row.Text(3));
    TW_ASSIGN_OR_RETURN(r.created_at, row.RequireInt(4));
    TW_ASSIGN_OR_RETURN(r.last_activity_at, row.RequireInt(5));
    found = std::move(r);
    return base::Status::OK();
  };
  // The statement for an empty id has no placeholder, so nothing may be bound to it.
  base::Status st = id.empty() ? db.Query(sql, {}, scan) : db.Query(sql, {id}, scan);
  if (!st.ok()) return base::Wrapf(st, "loading devin session {}", id);
  return found;
}

// Reads the nodes in node_id order, which becomes the message order. One row that fails to scan
// fails the whole load, unlike a node with bad JSON, which buildDevinSession skips later.
base::Result<std::vector<devinMessageNodeRow>> loadDevinMessageNodes(const ReadOnlyDB& db,
                                                                     const std::string& id) {
  std::vector<devinMessageNodeRow> out;
  base::Status st =
      db.Query("SELECT chat_message, created_at FROM message_nodes WHERE session_id = ? ORDER BY node_id ASC",
               {id}, [&](const ReadOnlyRow& row) {
                 devinMessageNodeRow r;
                 TW_ASSIGN_OR_RETURN(r.chat_message, row.RequireText(0));
                 TW_ASSIGN_OR_RETURN(r.created_at, row.RequireInt(1));
                 out.push_back(std::move(r));
                 return base::Status::OK();
               });
  if (!st.ok()) return base::Wrapf(st, "loading message nodes for {}", id);
  return out;
}

// Prefers the time inside the message. If that is missing or cannot be parsed, the node's column
// is used, which itself gives the zero time for values of 0 or less.
timeutil::Time devinMessageTimestamp(const JsonValue& node, int64_t created_at) {
  const std::string_view text = node.Get("metadata.created_at").Str();
  if (!text.empty()) {
    if (timeutil::Time t = ParseTimestamp(text); !t.IsZero()) return t;
  }
  return devinUnixTime(created_at);
}

// Tells a null or missing value from a real 0, so that a count of 0 is still reported as given.
bool present(const JsonValue& v) { return v.Exists() && !v.IsNull(); }

// Turns one assistant node into a message. Given the thinking "hm" and the text "ok", the content
// is "[Thinking]\nhm\n[/Thinking]\nok" and the content length is 2 + 2 = 4, as the marker lines
// are not counted.
ParsedMessage buildDevinAssistantMessage(const JsonValue& node, int64_t ordinal, timeutil::Time at,
                                         const std::string& fallback_model) {
  ParsedMessage m;
  const std::string_view text = node.Member("content").Str();
  // The thinking comes either as an object with a "thinking" member or directly as a string; the
  // object form is tried first. Thinking made of blanks counts as none.
  std::string_view thinking = base::TrimSpace(node.Get("thinking.thinking").Str());
  if (thinking.empty()) thinking = base::TrimSpace(node.Member("thinking").Str());
  if (!thinking.empty()) {
    m.content = "[Thinking]\n" + std::string(thinking) + "\n[/Thinking]";
  }
  if (!text.empty()) {
    if (!m.content.empty()) m.content.push_back('\n');
    m.content.append(text);
  }
  for (JsonValue call : node.Member("tool_calls").Children()) {
    const std::string_view name = call.Member("name").Str();
    // A call without a name is left out, and does not set has_tool_use either.
    if (name.empty()) continue;
    const JsonValue arguments = call.Member("arguments");
    ParsedToolCall c;
    c.tool_use_id = std::string(call.Member("id").Str());
    c.tool_name = std::string(name);
    c.category = std::string(NormalizeToolCategory(name));
    // The arguments keep their raw JSON text instead of being written anew, so member order and
    // spacing stay as in the database.
    c.input_json = std::string(arguments.Raw());
    c.file_path = std::string(resolveFilePath(arguments));
    m.tool_calls.push_back(std::move(c));
  }
  const std::string_view model = node.Get("metadata.generation_model").Str();
  // A node that names no model takes the one handed in by the caller, the last model seen earlier
  // in the session.
  m.model = model.empty() ? fallback_model : std::string(model);
  m.claude_request_id = std::string(node.Get("metadata.request_id").Str());
  const JsonValue metrics = node.Get("metadata.metrics");
  if (metrics.IsObject()) {
    // Set as soon as there is a metrics object, even if it gives no counts. Without the object the
    // flag and the figures stay at their defaults.
    m.token_presence_known = true;
    // The counts as a usage object too, so that they reach the usage and
    // cost reports; a null count is not given.
    auto given = [&](std::string_view key) -> std::optional<int64_t> {
      const JsonValue v = metrics.Member(key);
      if (!present(v)) return std::nullopt;
      return v.Int();
    };
    SetTokenFigures({.input = given("input_tokens"),
                     .output = given("output_tokens"),
                     .cache_creation = given("cache_creation_tokens"),
                     .cache_read = given("cache_read_tokens")},
                    &m);
  }
  m.role = std::string(kRoleAssistant);
  m.ordinal = ordinal;
  m.thinking_text = std::string(thinking);
  m.timestamp = at;
  m.has_thinking = !thinking.empty();
  m.has_tool_use = !m.tool_calls.empty();
  m.content_length = static_cast<int64_t>(text.size() + thinking.size());
  return m;
}

// Builds the session in one pass over the nodes. A session without nodes, or whose nodes are all
// dropped, gives a success without a value and not an error.
base::Result<std::optional<ParseResult>> buildDevinSession(const ReadOnlyDB& db, const std::string& db_path,
                                                           const std::string& machine,
                                                           const devinSessionRow& row) {
  TW_ASSIGN_OR_RETURN(std::vector<devinMessageNodeRow> nodes, loadDevinMessageNodes(db, row.id));
  if (nodes.empty()) return std::optional<ParseResult>();

  ParseResult out;
  std::vector<ParsedMessage>& messages = out.messages;
  int64_t users = 0;
  std::string first_message;
  std::string last_model;
  TimeSpan span;
  // One document is reused for all nodes. What a message needs is copied into its own strings
  // before the next Parse replaces the content.
  JsonDoc doc;
  for (const devinMessageNodeRow& n : nodes) {
    if (!doc.Parse(n.chat_message)) continue;  // not JSON: dropped without a trace
    const JsonValue node = doc.Root();
    const std::string_view role = node.Member("role").Str();
    const timeutil::Time at = devinMessageTimestamp(node, n.created_at);
    span.Widen(at);  // every valid node, also one dropped below
    // The next free index, so dropped nodes leave no gap: a user node, a broken one and an
    // assistant node give the ordinals 0 and 1.
    const int64_t ordinal = static_cast<int64_t>(messages.size());
    ParsedMessage m;
    // A tool's output becomes a message in the user role that carries only a result. It is not
    // added to the count of user messages, and its text stays out of the content.
    if (role == "tool") {
      const std::string_view call_id = node.Member("tool_call_id").Str();
      // Without the call id the output could not be matched to its tool call.
      if (call_id.empty()) continue;
      const std::string_view output = node.Member("content").Str();
      m.role = std::string(kRoleUser);
      m.content_length = static_cast<int64_t>(output.size());
      ParsedToolResult r;
      r.tool_use_id = std::string(call_id);
      r.content_length = static_cast<int64_t>(output.size());
      // Stored as a JSON string, quoted and escaped, while the length above counts the plain
      // output.
      base::AppendJsonString(&r.content_raw, output);
      m.tool_results.push_back(std::move(r));
    } else if (role == "user") {
      // The reminders are removed before trimming, so a message that holds nothing else becomes
      // empty and is dropped by the next line.
      std::string text(base::TrimSpace(StripSystemReminders(node.Member("content").Str())));
      if (text.empty()) continue;
      m.role = std::string(kRoleUser);
      m.content_length = static_cast<int64_t>(text.size());
      ++users;
      if (first_message.empty()) first_message = FirstMessagePreview(text);
      m.content = std::move(text);
    } else if (role == "system") {
      const std::string_view text = node.Member("content").Str();
      if (text.empty()) continue;
      // System text is filed under the assistant role and told apart by is_system, so it does not
      // count as a user message.
      m.role = std::string(kRoleAssistant);
      m.is_system = true;
      m.content = std::string(text);
      m.content_length = static_cast<int64_t>(text.size());
    } else if (role == "assistant") {
      // The last model is passed as the fallback: after a reply by model "a", a reply without a
      // model is credited to "a" too. Before the first named model it stays empty.
      m = buildDevinAssistantMessage(node, ordinal, at, last_model);
      // A node with neither text, thinking nor a named call is dropped together with any metrics.
      // It does not change last_model, because the update comes after this check.
      if (m.content.empty() && m.tool_calls.empty() && !m.has_thinking) continue;
      if (!m.model.empty()) last_model = m.model;
    } else {
      continue;
    }
    m.ordinal = ordinal;
    m.timestamp = at;
    messages.push_back(std::move(m));
  }
  if (messages.empty()) return std::optional<ParseResult>();

  ParsedSession& s = out.session;
  std::string project = ExtractProjectFromCwdWithBranch(row.working_directory, "");
  if (project.empty()) project = "devin";
  // The times of the nodes come first; the columns of the session row fill in only if no node gave
  // a usable time.
  timeutil::Time start = span.start;
  if (start.IsZero() && row.created_at > 0) start = devinUnixTime(row.created_at);
  timeutil::Time end = span.end;
  if (end.IsZero() && row.last_activity_at > 0) end = devinUnixTime(row.last_activity_at);
  struct stat st;
  // The size is that of the whole database file, shared by its sessions, and 0 if the file cannot
  // be read by stat.
  const int64_t size = ::stat(db_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  s.id = "devin:" + row.id;
  s.project = std::move(project);
  s.machine = machine;
  s.agent = std::string(kAgentDevin);
  s.cwd = row.working_directory;
  s.source_session_id = row.id;
  s.first_message = std::move(first_message);
  s.display_name = row.title;
  // The title wins, and the preview of the first user message stands in when it is empty. This has
  // to come after s.first_message is set above, because the local variable has been moved from.
  s.session_name = std::string(base::TrimSpace(firstNonEmptyJSONLString({row.title, s.first_message})));
  s.started_at = start;
  s.ended_at = end;
  s.message_count = static_cast<int64_t>(messages.size());
  s.user_message_count = users;
  s.file.path = db_path + "#" + row.id;
  s.file.size = size;
  // Taken from the session's own activity and not from the database file, so writes to other
  // sessions do not make this one look changed.
  s.file.mtime = devinUnixNanos(row.last_activity_at);
  SumMessageTokens(messages, &s);
  return std::optional<ParseResult>(std::move(out));
}

// The leading NUL keeps neighbouring fields apart in the hashed text. An unset instant is written
// as the fixed constant, so the hash does not depend on what UnixNanos gives for it.
void AppendHashInstant(std::string* data, timeutil::Time t) {
  data->push_back('\0');
  data->append(std::to_string(t.IsZero() ? kZeroTimeUnixNanos : t.UnixNanos()));
}

}  // namespace

// Tells seconds from milliseconds by size: 1735787045 is read as seconds and 1735787065000 as
// milliseconds, 20 seconds later. Values of 0 or less give the zero time.
timeutil::Time devinUnixTime(int64_t value) {
  if (value <= 0) return {};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (value <= kDevinSecondsLimit) {
    // An instant beyond the nanosecond range (after the year 2262) is no time.
    if (value > kMax / 1000000000LL) return {};
    return timeutil::Time::FromUnix(value);
  }
  // The same bound for milliseconds: above 9223372036854 the nanoseconds would overflow a signed
  // 64-bit integer.
  if (value > kMax / 1000000LL) return {};
  return timeutil::Time::FromUnixMillis(value);
}

// Lists the existing databases for a configured root, the one in "cli" first. The roots "/x/devin"
// and "/x/devin/cli" both lead to "/x/devin/cli/sessions.db" and then "/x/devin/sessions.db", so
// users may configure either.
std::vector<std::string> devinDBPathCandidates(const std::string& root) {
  if (root.empty()) return {};
  const std::string clean = base::CleanPath(root);
  std::vector<std::string> candidates;
  if (base::BaseName(clean) == "cli") {
    candidates = {base::JoinPath(clean, kDevinDBName), base::JoinPath(base::DirName(clean), kDevinDBName)};
  } else {
    candidates = {base::JoinPath({clean, "cli", kDevinDBName}), base::JoinPath(clean, kDevinDBName)};
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& c : candidates) {
    std::string cleaned = base::CleanPath(c);
    // A path that comes up twice is kept at its first place, which preserves the preference order.
    if (!seen.insert(cleaned).second) continue;
    struct stat st;
    // Missing files and directories of that name are left out here, so callers get only paths that
    // existed at this moment. The file can still vanish before it is opened.
    if (::stat(cleaned.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

base::Result<std::vector<DevinSessionMeta>> ListDevinSessionMeta(const std::string& db_path) {
  // A missing database means no sessions, not an error. ParseDevinSession treats the same state as
  // an error, because there a particular session was asked for.
  if (StatErrno(db_path) == ENOENT) return std::vector<DevinSessionMeta>{};
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openDevinDB(db_path));
  std::vector<DevinSessionMeta> out;
  int64_t without_id = 0;
  // The id as second key settles ties between equal times, so the order does not change from one
  // listing to the next.
  base::Status st = db.Query(std::string(kMetaColumns) + "WHERE " + std::string(kVisible) +
                                 " ORDER BY COALESCE(last_activity_at, created_at, 0) DESC, id DESC",
                             {}, [&](const ReadOnlyRow& row) {
                               DevinSessionMeta m;
                               if (!MetaFromRow(db_path, row, &m)) {
                                 // Such a row is counted and skipped, so that one bad row does not
                                 // hide the other sessions. The count is logged once after the
                                 // query.
                                 ++without_id;
                                 return base::Status::OK();
                               }
                               out.push_back(std::move(m));
                               return base::Status::OK();
                             });
  if (!st.ok()) return base::Status::Wrap(st, "listing devin sessions");
  if (without_id > 0) base::Logf("devin db {}: {} session rows without an id skipped", db_path, without_id);
  return out;
}

// Applies the same filter as the listing, so a hidden session, an unknown id and a missing
// database all give a success without a value.
base::Result<std::optional<DevinSessionMeta>> lookupDevinSessionMeta(const std::string& db_path,
                                                                     const std::string& session_id) {
  if (StatErrno(db_path) == ENOENT) return std::optional<DevinSessionMeta>();
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openDevinDB(db_path));
  std::optional<DevinSessionMeta> found;
  base::Status st =
      db.Query(std::string(kMetaColumns) + "WHERE id = ? AND " + std::string(kVisible) + " LIMIT 1",
               {session_id}, [&](const ReadOnlyRow& row) {
                 DevinSessionMeta m;
                 if (MetaFromRow(db_path, row, &m)) found = std::move(m);
                 return base::Status::OK();
               });
  if (!st.ok()) return base::Status::Wrap(st, "listing devin sessions");
  return found;
}

// Loads the row first and then its nodes over the same read-only connection. An unknown id gives a
// success without a value; an empty id lets loadDevinSessionRow choose the session.
base::Result<std::optional<ParseResult>> ParseDevinSession(const std::string& db_path,
                                                           const std::string& session_id,
                                                           const std::string& machine) {
  if (StatErrno(db_path) == ENOENT) return base::Errorf("devin db not found: {}", db_path);
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openDevinDB(db_path));
  TW_ASSIGN_OR_RETURN(std::optional<devinSessionRow> row, loadDevinSessionRow(db, session_id));
  if (!row) return std::optional<ParseResult>();
  return buildDevinSession(db, db_path, machine, *row);
}

// Hashes the listed metadata, so a change of title, directory, model or times shows without
// reading the messages. The order of the fields and the separators are part of the result;
// altering either would change the hash of an unchanged session.
std::string devinMetaHash(const DevinSessionMeta& meta) {
  std::string data;
  data.append(meta.session_id);
  for (const std::string* text : {&meta.title, &meta.cwd, &meta.model}) {
    // Without the separator the title "ab" with an empty directory would hash like the title "a"
    // with the directory "b".
    data.push_back('\0');
    data.append(*text);
  }
  AppendHashInstant(&data, meta.created_at);
  AppendHashInstant(&data, meta.last_activity);
  AppendHashInstant(&data, meta.updated_at);
  return base::Sha256Hex(data);
}

}  // namespace tarnwick::parser
