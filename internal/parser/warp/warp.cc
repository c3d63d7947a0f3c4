// Warp's database: the listing of its conversations and the parse of one
// conversation (one row of agent_conversations, then its exchanges in
// ai_queries ordered by start time).
#include "internal/parser/warp/warp.h"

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

// True only when the path does not exist. Any other failure of stat, such as a denied directory,
// gives false, so the caller goes on to open the database and reports the real cause instead of
// treating it as absent.
bool NoFileAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Adds the path to a failure to open. It does not look for a missing file itself, because its
// callers answer that differently: the listing is empty, the lookup finds nothing, and the parse
// fails.
base::Result<ReadOnlyDB> openWarpDB(const std::string& db_path) {
  base::Result<ReadOnlyDB> db = ReadOnlyDB::Open(db_path);
  if (!db.ok()) return base::Wrapf(db.status(), "opening warp db {}", db_path);
  return db;
}

// The time is kept as the stored text and parsed only when the session is built; an empty string
// stands for NULL.
struct warpConversationRow {
  std::string id;
  std::string conversation_data;
  std::string last_modified_at;
};

// One exchange as read, before any decoding. The input is JSON text, and columns that were NULL
// hold the default given in the query.
struct warpExchangeRow {
  std::string exchange_id;
  std::string start_ts;
  std::string input;
  std::string model_id;
  std::string working_dir;
  std::string output_status;
};

// Used for the listing, the single lookup and the parsed session alike, so the same stored text
// gives the same modification time in all three.
int64_t warpMtimeNS(std::string_view text) { return parseWarpTimestamp(text).UnixNanos(); }

// One listing row; false for a row without an id. A NULL time reads as no
// time.
bool MetaFromRow(const ReadOnlyRow& row, sqliteDBSessionMeta* out, int64_t* null_times) {
  if (row.IsNull(0) || row.Text(0).empty()) return false;
  out->session_id = std::string(row.Text(0));
  // Counted after the id check, so a row lacking both is reported once, as a row without an id.
  if (row.IsNull(1)) ++*null_times;
  out->mtime_ns = warpMtimeNS(row.Text(1));
  return true;
}

// Reads one conversation by its id. The optional tells "no row" from a row with empty columns, and
// a missing row becomes an error here, so callers can rely on a filled result.
base::Result<warpConversationRow> loadOneWarpConversation(const ReadOnlyDB& db, const std::string& id) {
  std::optional<warpConversationRow> found;
  base::Status st = db.Query(
      "SELECT conversation_id, COALESCE(conversation_data, '{}'), last_modified_at "
      "FROM agent_conversations WHERE conversation_id = ? LIMIT 1",
      {id}, [&](const ReadOnlyRow& row) {
        warpConversationRow r;
        // The macro returns from the lambda, not from the function around it, so an unreadable id
        // becomes the status of the row callback.
        TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
        r.conversation_data = std::string(row.Text(1));
        // As in the listing, a NULL time is no time rather than a failure.
        r.last_modified_at = std::string(row.Text(2));
        found = std::move(r);
        return base::Status::OK();
      });
  // Set only when the query itself succeeded, so an earlier failure keeps its own cause. It also
  // guards the dereference of the optional at the end.
  if (st.ok() && !found) st = ErrNoRows();
  if (!st.ok()) return base::Wrapf(st, "loading warp conversation {}", id);
  return std::move(*found);
}

// The order is part of the result: the session is built by taking the first usable time as its
// start and the last exchange as its end. The database sorts by the stored start_ts, not by the
// parsed instant.
base::Result<std::vector<warpExchangeRow>> loadWarpExchanges(const ReadOnlyDB& db, const std::string& id) {
  std::vector<warpExchangeRow> out;
  base::Status st = db.Query(
      "SELECT exchange_id, start_ts, COALESCE(input, '[]'), COALESCE(model_id, ''), "
      "COALESCE(working_directory, ''), COALESCE(output_status, '') "
      "FROM ai_queries WHERE conversation_id = ? ORDER BY start_ts ASC",
      {id}, [&](const ReadOnlyRow& row) {
        warpExchangeRow r;
        // The id and the start time must be present as text; the other columns have defaults, so a
        // NULL there does not fail the load.
        TW_ASSIGN_OR_RETURN(r.exchange_id, row.RequireText(0));
        TW_ASSIGN_OR_RETURN(r.start_ts, row.RequireText(1));
        r.input = std::string(row.Text(2));
        r.model_id = std::string(row.Text(3));
        r.working_dir = std::string(row.Text(4));
        r.output_status = std::string(row.Text(5));
        out.push_back(std::move(r));
        return base::Status::OK();
      });
  if (!st.ok()) return base::Wrapf(st, "loading exchanges for {}", id);
  return out;
}

// The conversation record has only a total per tool, not where each use happened. Each use
// therefore becomes an assistant message of its own, all with the time and model passed in, and
// numbered on from the last prompt. With the next ordinal at 5, two uses of one tool and one of
// another give messages 5, 6 and 7.
void synthesizeWarpToolMessages(const std::string& conversation_id, timeutil::Time at,
                                const std::string& model, const std::array<int64_t, 13>& counts,
                                int64_t* ordinal, std::vector<ParsedMessage>* out) {
  for (size_t i = 0; i < kWarpCountedTools.size(); ++i) {
    int64_t count = counts[i];
    // Zero and negative counts both mean nothing to add.
    if (count <= 0) continue;
    const std::string_view tool = kWarpCountedTools[i];
    // Each use costs one message, so an absurd count in the database would otherwise fill memory.
    // The log line keeps the claimed number, which the session no longer shows.
    if (count > kWarpMaxToolCount) {
      base::Logf("warp: conversation {} claims {} uses of {}; keeping {}", conversation_id, count, tool,
                 kWarpMaxToolCount);
      count = kWarpMaxToolCount;
    }
    const std::string category(NormalizeToolCategory(tool));
    for (int64_t n = 0; n < count; ++n) {
      ParsedMessage m;
      m.ordinal = (*ordinal)++;
      m.role = std::string(kRoleAssistant);
      m.has_tool_use = true;
      // The text names the category alone; the tool's own name is in the call below.
      m.content = "[" + category + "]";
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = at;
      m.model = model;
      ParsedToolCall call;
      call.tool_name = std::string(tool);
      call.category = category;
      m.tool_calls.push_back(std::move(call));
      out->push_back(std::move(m));
    }
  }
}

// Gathers times, model and directory from the exchanges, turns their queries into user messages,
// then adds the tool messages from the conversation record. Gives no session when there are no
// exchanges or none has query text.
base::Result<std::optional<ParseResult>> buildWarpSession(const ReadOnlyDB& db,
                                                          const warpConversationRow& row,
                                                          const std::string& db_path,
                                                          const std::string& machine) {
  TW_ASSIGN_OR_RETURN(std::vector<warpExchangeRow> exchanges, loadWarpExchanges(db, row.id));
  if (exchanges.empty()) return std::optional<ParseResult>();

  ParseResult out;
  timeutil::Time started;
  timeutil::Time current;
  std::string model;
  std::string cwd;
  std::string first_message;
  int64_t ordinal = 0;
  int64_t users = 0;
  for (const warpExchangeRow& ex : exchanges) {
    // Updated before the text check, so an exchange without a query still moves the end of the
    // session. The first time that parses becomes the start.
    current = parseWarpTimestamp(ex.start_ts);
    if (started.IsZero()) started = current;
    // An exchange without a model inherits the one before it, and a textless exchange can still
    // change it. The directory works the other way: the first one found is kept.
    if (!ex.model_id.empty()) model = ex.model_id;
    if (cwd.empty()) cwd = ex.working_dir;
    std::string text = extractWarpQueryText(ex.input);
    if (text.empty()) continue;
    ParsedMessage m;
    m.ordinal = ordinal++;
    m.role = std::string(kRoleUser);
    // The length is taken here and the preview just below, because the text is moved into the
    // message after that.
    m.content_length = static_cast<int64_t>(text.size());
    m.timestamp = current;
    m.model = model;
    if (users++ == 0) first_message = FirstMessagePreview(text);
    m.content = std::move(text);
    out.messages.push_back(std::move(m));
  }
  // Tool counts alone do not make a session; at least one prompt is needed.
  if (users == 0) return std::optional<ParseResult>();

  std::string project = cwd.empty() ? "" : ExtractProjectFromCwdWithBranch(cwd, "");
  if (project.empty()) project = "unknown";
  const WarpConversationMeta meta = parseWarpConversationMeta(row.conversation_data);
  // Must follow the loop, which leaves the last exchange's time and model in these variables and
  // the next free ordinal in the counter.
  synthesizeWarpToolMessages(row.id, current, model, meta.counts, &ordinal, &out.messages);

  ParsedSession& s = out.session;
  s.id = "warp:" + row.id;
  s.project = std::move(project);
  s.machine = machine;
  s.agent = std::string(kAgentWarp);
  s.cwd = std::move(cwd);
  s.first_message = std::move(first_message);
  s.started_at = started;
  s.ended_at = current;
  // Includes the added tool messages: three prompts and four tool uses give a count of seven, of
  // which three are user messages.
  s.message_count = static_cast<int64_t>(out.messages.size());
  s.user_message_count = users;
  // The same form, database path, "#" and id, as the virtual path in the listing, so the two can
  // be matched. Change both together.
  s.file.path = db_path + "#" + row.id;
  s.file.mtime = warpMtimeNS(row.last_modified_at);
  // A total of zero may just mean that the record had no usage, so it is left unset instead of
  // being reported as a known zero.
  if (meta.token_total > 0) {
    s.total_output_tokens = meta.token_total;
    s.has_total_output_tokens = true;
  }
  return std::optional<ParseResult>(std::move(out));
}

// Reshapes the public listing for the provider, which takes only the id and the modification time;
// the virtual path is dropped.
base::Result<std::vector<sqliteDBSessionMeta>> listWarpProviderMeta(const std::string& db_path) {
  TW_ASSIGN_OR_RETURN(std::vector<WarpSessionMeta> listed, ListWarpSessionMeta(db_path));
  std::vector<sqliteDBSessionMeta> out;
  out.reserve(listed.size());
  for (WarpSessionMeta& m : listed) out.push_back({std::move(m.session_id), m.file_mtime});
  return out;
}

// The listing's entry for one conversation, read as one row.
base::Result<std::optional<sqliteDBSessionMeta>> lookupWarpProviderMeta(const std::string& db_path,
                                                                        const std::string& id) {
  if (NoFileAt(db_path)) return std::optional<sqliteDBSessionMeta>();
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openWarpDB(db_path));
  std::optional<sqliteDBSessionMeta> found;
  int64_t null_times = 0;
  base::Status st = db.Query(
      "SELECT conversation_id, last_modified_at FROM agent_conversations WHERE conversation_id = ? "
      "LIMIT 1",
      {id}, [&](const ReadOnlyRow& row) {
        sqliteDBSessionMeta meta;
        // A row without an id leaves the result empty, so the lookup agrees with the listing,
        // which skips such rows.
        if (MetaFromRow(row, &meta, &null_times)) found = std::move(meta);
        return base::Status::OK();
      });
  if (!st.ok()) return base::Status::Wrap(st, "listing warp conversations");
  return found;
}

}  // namespace

std::string FindWarpDBPath(const std::string& dir) { return findDBPathIn(dir, kWarpDBName); }

// Lists the conversations without reading their exchanges, so an entry can still turn out to have
// no session when it is parsed. A missing database is an empty list.
base::Result<std::vector<WarpSessionMeta>> ListWarpSessionMeta(const std::string& db_path) {
  if (NoFileAt(db_path)) return std::vector<WarpSessionMeta>{};
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openWarpDB(db_path));
  std::vector<WarpSessionMeta> out;
  int64_t without_id = 0;
  int64_t null_times = 0;
  base::Status st = db.Query("SELECT conversation_id, last_modified_at FROM agent_conversations", {},
                             [&](const ReadOnlyRow& row) {
                               sqliteDBSessionMeta meta;
                               if (!MetaFromRow(row, &meta, &null_times)) {
                                 // Returns OK so that one bad row does not end the query; it is
                                 // only counted for the log line below.
                                 ++without_id;
                                 return base::Status::OK();
                               }
                               WarpSessionMeta m;
                               // Built before the id is moved out of the row's record on the next
                               // line.
                               m.virtual_path = db_path + "#" + meta.session_id;
                               m.session_id = std::move(meta.session_id);
                               m.file_mtime = meta.mtime_ns;
                               out.push_back(std::move(m));
                               return base::Status::OK();
                             });
  if (!st.ok()) return base::Status::Wrap(st, "listing warp conversations");
  if (without_id > 0 || null_times > 0) {
    base::Logf("warp db {}: {} conversation rows without an id skipped, {} without a modification time",
               db_path, without_id, null_times);
  }
  return out;
}

// Unlike the listing, this treats a missing database as an error, since the caller asked for a
// particular conversation. An unknown id is an error too, while a conversation without prompts
// gives an empty result.
base::Result<std::optional<ParseResult>> ParseWarpSession(const std::string& db_path,
                                                          const std::string& conversation_id,
                                                          const std::string& machine) {
  if (NoFileAt(db_path)) return base::Errorf("warp db not found: {}", db_path);
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openWarpDB(db_path));
  TW_ASSIGN_OR_RETURN(warpConversationRow row, loadOneWarpConversation(db, conversation_id));
  return buildWarpSession(db, row, db_path, machine);
}

// Reads token and tool totals from the conversation record. Empty, "{}" or invalid JSON gives all
// zeros, so a bad record costs the totals but not the session.
WarpConversationMeta parseWarpConversationMeta(std::string_view data) {
  WarpConversationMeta out;
  const std::string_view trimmed = base::TrimSpace(data);
  if (trimmed.empty() || trimmed == "{}") return out;
  JsonDoc doc;
  if (!doc.Parse(trimmed)) return out;
  // Decoded as Warp's own record types: a value of the wrong type anywhere
  // in the read fields fails the whole record.
  TypedDecoder dec;
  WarpConversationMeta got;
  if (dec.Record(doc.Root(), "conversation_data")) {
    const JsonValue usage = dec.Object(doc.Root(), "conversation_usage_metadata");
    if (dec.Record(usage, "conversation_usage_metadata")) {
      const JsonValue tokens = dec.Array(usage, "token_usage");
      for (JsonValue entry : tokens.Children()) {
        if (!dec.Record(entry, "token_usage")) continue;
        // The running total is part of each sum. Entries of 100 and 20, then 30 with no second
        // number, give 120 and then 150.
        got.token_total = SumTokenCounts({got.token_total, dec.Int(entry, "warp_tokens").value_or(0),
                                          dec.Int(entry, "byok_tokens").value_or(0)});
      }
      const JsonValue tools = dec.Object(usage, "tool_usage_metadata");
      if (dec.Record(tools, "tool_usage_metadata")) {
        for (size_t i = 0; i < kWarpCountedTools.size(); ++i) {
          // The counts are stored by position in the tool list, and the tool messages are built
          // from the same positions, so both must walk the same list.
          const std::string key = std::string(kWarpCountedTools[i]) + "_stats";
          const JsonValue stats = dec.Object(tools, key);
          if (dec.Record(stats, key)) got.counts[i] = dec.Int(stats, "count").value_or(0);
        }
      }
    }
  }
  // Values are collected in a separate record and handed out only if no field failed, so a late
  // type error does not leave half of the totals behind.
  if (!dec.ok()) return out;
  return got;
}

// Takes the prompt from the first element alone: [{"Query":{"text":" hi "}}] gives "hi". Input
// that is not a JSON array, is empty, or starts with something other than an object gives an empty
// string, which the session builder skips.
std::string extractWarpQueryText(std::string_view input) {
  const std::string_view trimmed = base::TrimSpace(input);
  if (trimmed.empty() || trimmed == "[]") return "";
  JsonDoc doc;
  if (!doc.Parse(trimmed) || !doc.Root().IsArray() || doc.Root().Size() == 0) return "";
  const JsonValue first = doc.Root().At(0);
  if (!first.IsObject()) return "";
  // Copied into a string because the parsed document is local and ends with this function.
  return std::string(base::TrimSpace(RecordField(RecordField(first, "Query"), "text").Str()));
}

// Tries the space-separated form first and RFC 3339 second; text that is empty gives the zero
// time, which the session builder passes over when it looks for a start.
timeutil::Time parseWarpTimestamp(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  // "YYYY-MM-DD HH:MM:SS" with six, any or no fraction digits, UTC.
  if (timeutil::Time got = timeutil::ParseDateTime(t, ' ', false); !got.IsZero()) return got;
  return timeutil::ParseRFC3339(t);
}

// Connects the functions above to the generic SQLite provider. The listing and the single lookup
// read their rows through the same helper, so a conversation has the same id and time by either
// way.
sqliteDBProviderSpec warpProviderSpec() {
  sqliteDBProviderSpec spec;
  spec.agent = std::string(kAgentWarp);
  spec.db_base_name = std::string(kWarpDBName);
  spec.find_db_path = FindWarpDBPath;
  spec.list_meta = listWarpProviderMeta;
  spec.lookup_meta = lookupWarpProviderMeta;
  spec.parse_one = ParseWarpSession;
  return spec;
}

}  // namespace tarnwick::parser
