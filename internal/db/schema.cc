#include "internal/db/schema.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"

namespace tarnwick::db {

namespace schema {

// Statement order matters only in that each table precedes its indexes and
// triggers; the order below is the documented one.
const std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  machine TEXT NOT NULL DEFAULT 'local',
  agent TEXT NOT NULL DEFAULT 'claude',
  first_message TEXT,
  display_name TEXT,
  started_at TEXT,
  ended_at TEXT,
  message_count INTEGER NOT NULL DEFAULT 0,
  user_message_count INTEGER NOT NULL DEFAULT 0,
  file_path TEXT,
  file_size INTEGER,
  file_mtime INTEGER,
  file_hash TEXT,
  local_modified_at TEXT,
  parent_session_id TEXT,
  relationship_type TEXT NOT NULL DEFAULT '',
  git_branch TEXT,
  source_session_id TEXT,
  source_version TEXT,
  malformed_lines INTEGER NOT NULL DEFAULT 0,
  is_truncated INTEGER NOT NULL DEFAULT 0,
  total_output_tokens INTEGER NOT NULL DEFAULT 0,
  peak_context_tokens INTEGER NOT NULL DEFAULT 0,
  has_total_output_tokens INTEGER NOT NULL DEFAULT 0,
  has_peak_context_tokens INTEGER NOT NULL DEFAULT 0,
  is_automated INTEGER NOT NULL DEFAULT 0,
  cwd TEXT,
  termination_status TEXT,
  risk_score INTEGER,
  risk_grade TEXT,
  risk_factors TEXT,
  deleted_at TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS parser_display_names (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  display_name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  thinking_text TEXT NOT NULL DEFAULT '',
  timestamp TEXT,
  has_thinking INTEGER NOT NULL DEFAULT 0,
  has_tool_use INTEGER NOT NULL DEFAULT 0,
  content_length INTEGER NOT NULL DEFAULT 0,
  is_system INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  token_usage TEXT NOT NULL DEFAULT '',
  context_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  has_context_tokens INTEGER NOT NULL DEFAULT 0,
  has_output_tokens INTEGER NOT NULL DEFAULT 0,
  claude_message_id TEXT NOT NULL DEFAULT '',
  claude_request_id TEXT NOT NULL DEFAULT '',
  source_type TEXT NOT NULL DEFAULT '',
  source_subtype TEXT NOT NULL DEFAULT '',
  source_uuid TEXT NOT NULL DEFAULT '',
  source_parent_uuid TEXT NOT NULL DEFAULT '',
  is_sidechain INTEGER NOT NULL DEFAULT 0,
  is_compact_boundary INTEGER NOT NULL DEFAULT 0,
  stop_reason TEXT NOT NULL DEFAULT '',
  UNIQUE(session_id, ordinal)
);

CREATE TABLE IF NOT EXISTS stats (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO stats (key, value) VALUES ('session_count', 0);
INSERT OR IGNORE INTO stats (key, value) VALUES ('message_count', 0);

CREATE TRIGGER IF NOT EXISTS sessions_insert_stats AFTER INSERT ON sessions BEGIN
  UPDATE stats SET value = value + 1 WHERE key = 'session_count';
END;
CREATE TRIGGER IF NOT EXISTS sessions_delete_stats AFTER DELETE ON sessions BEGIN
  UPDATE stats SET value = value - 1 WHERE key = 'session_count';
END;
CREATE TRIGGER IF NOT EXISTS messages_insert_stats AFTER INSERT ON messages BEGIN
  UPDATE stats SET value = value + 1 WHERE key = 'message_count';
END;
CREATE TRIGGER IF NOT EXISTS messages_delete_stats AFTER DELETE ON messages BEGIN
  UPDATE stats SET value = value - 1 WHERE key = 'message_count';
END;

-- A session's messages are read through the table's own unique key
-- (session_id, ordinal), in order and filtered on their role from there: an
-- index of its own on those columns, or on the session and the role, would
-- be a second copy of every session id the key holds already.
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions(ended_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project);
CREATE INDEX IF NOT EXISTS idx_sessions_machine ON sessions(machine);
CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_session_id) WHERE parent_session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_file_path ON sessions(file_path) WHERE file_path IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at);
CREATE INDEX IF NOT EXISTS idx_sessions_message_count ON sessions(message_count);
CREATE INDEX IF NOT EXISTS idx_sessions_user_message_count ON sessions(user_message_count);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent);

CREATE TABLE IF NOT EXISTS tool_calls (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tool_name TEXT NOT NULL,
  category TEXT NOT NULL,
  tool_use_id TEXT,
  input_json TEXT,
  file_path TEXT,
  skill_name TEXT,
  result_content_length INTEGER,
  result_content TEXT,
  subagent_session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_calls_category ON tool_calls(category);
CREATE INDEX IF NOT EXISTS idx_tool_calls_skill ON tool_calls(skill_name) WHERE skill_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tool_calls_subagent ON tool_calls(subagent_session_id)
  WHERE subagent_session_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS tool_result_events (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tool_call_message_ordinal INTEGER NOT NULL,
  call_index INTEGER NOT NULL DEFAULT 0,
  tool_use_id TEXT,
  agent_id TEXT,
  subagent_session_id TEXT,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  content TEXT NOT NULL,
  content_length INTEGER NOT NULL DEFAULT 0,
  timestamp TEXT,
  event_index INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_tool_result_events_session ON tool_result_events(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_result_events_call
  ON tool_result_events(session_id, tool_call_message_ordinal, call_index, event_index);

CREATE TABLE IF NOT EXISTS insights (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  date_from TEXT NOT NULL,
  date_to TEXT NOT NULL,
  project TEXT,
  agent TEXT NOT NULL,
  model TEXT,
  prompt TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_insights_lookup ON insights(type, date_from, project);
CREATE INDEX IF NOT EXISTS idx_insights_created ON insights(created_at DESC);

-- Tasks table for local activity ledger entries.
-- result_json may hold large detail payloads: list queries select the
-- lightweight columns only.
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  title TEXT NOT NULL,
  project TEXT,
  agent TEXT,
  model TEXT,
  params_json TEXT,
  summary_json TEXT,
  result_json TEXT,
  ref_id TEXT,
  dedupe_key TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  started_at TEXT,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks(created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_kind_created ON tasks(kind, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_status_created ON tasks(status, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_project_created ON tasks(project, created_at DESC, id DESC)
  WHERE project IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_kind_dedupe ON tasks(kind, dedupe_key)
  WHERE dedupe_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS pinned_messages (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  note TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  UNIQUE(session_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_pinned_session ON pinned_messages(session_id);
CREATE INDEX IF NOT EXISTS idx_pinned_created ON pinned_messages(created_at DESC);

CREATE TABLE IF NOT EXISTS starred_sessions (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS excluded_sessions (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS skipped_files (
  file_path TEXT PRIMARY KEY,
  file_mtime INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS pg_deletion_queue (
  session_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS pg_sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS model_pricing (
  model_pattern TEXT PRIMARY KEY,
  input_per_mtok REAL NOT NULL DEFAULT 0,
  output_per_mtok REAL NOT NULL DEFAULT 0,
  cache_creation_per_mtok REAL NOT NULL DEFAULT 0,
  cache_read_per_mtok REAL NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  cache_creation_1h_per_mtok REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  backend TEXT NOT NULL,
  skill_slug TEXT,
  status TEXT NOT NULL,
  title TEXT,
  project TEXT,
  params_json TEXT,
  request_fingerprint TEXT,
  result_json TEXT,
  error TEXT,
  agent_session_ref TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  started_at TEXT,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_runs_created ON runs(created_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_runs_kind_created ON runs(kind, created_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_runs_status ON runs(status, created_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_runs_session_status ON runs(kind, agent_session_ref, status, created_at DESC, id);

CREATE TABLE IF NOT EXISTS run_archives (
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'completed', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  last_error TEXT,
  next_attempt_at TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_run_archives_pending ON run_archives(status, next_attempt_at, created_at, run_id);
)sql";

// The prefix indexes answer a search for the words beginning with one or two
// characters (`s*`, `ba*`) from lists of their own; without them such a
// search merges the lists of every word it covers, most of the index.
const std::string_view kFtsTable = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  content,
  content='messages',
  content_rowid='id',
  tokenize='porter unicode61',
  prefix='1 2'
);
)sql";

const std::string_view kFtsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

namespace {
const std::string kFtsScriptText = std::string(kFtsTable) + std::string(kFtsTriggers);
}  // namespace
const std::string_view kFtsScript = kFtsScriptText;

const std::string_view kFtsRebuild = "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')";

const std::string_view kCreatePgDeletionQueue = R"sql(
CREATE TABLE IF NOT EXISTS pg_deletion_queue (
  session_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
))sql";

const std::string_view kCreateParserDisplayNames = R"sql(
CREATE TABLE IF NOT EXISTS parser_display_names (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  display_name TEXT NOT NULL
))sql";

const std::string_view kCreateToolCallCounts = R"sql(
CREATE TABLE IF NOT EXISTS session_tool_call_counts (
  session_id TEXT PRIMARY KEY,
  tool_call_count INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS tool_call_counts_insert AFTER INSERT ON tool_calls
WHEN new.session_id IS NOT NULL BEGIN
  INSERT INTO session_tool_call_counts (session_id, tool_call_count) VALUES (new.session_id, 1)
    ON CONFLICT(session_id) DO UPDATE SET tool_call_count = tool_call_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS tool_call_counts_delete AFTER DELETE ON tool_calls BEGIN
  UPDATE session_tool_call_counts SET tool_call_count = tool_call_count - 1 WHERE session_id = old.session_id;
  DELETE FROM session_tool_call_counts WHERE session_id = old.session_id AND tool_call_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS tool_call_counts_update AFTER UPDATE OF session_id ON tool_calls
WHEN old.session_id IS NOT new.session_id BEGIN
  UPDATE session_tool_call_counts SET tool_call_count = tool_call_count - 1 WHERE session_id = old.session_id;
  DELETE FROM session_tool_call_counts WHERE session_id = old.session_id AND tool_call_count <= 0;
  INSERT INTO session_tool_call_counts (session_id, tool_call_count)
    SELECT new.session_id, 1 WHERE new.session_id IS NOT NULL
    ON CONFLICT(session_id) DO UPDATE SET tool_call_count = tool_call_count + 1;
END)sql";

const std::string_view kToolCallCountObjects[4] = {"session_tool_call_counts", "tool_call_counts_insert",
                                                   "tool_call_counts_delete", "tool_call_counts_update"};
const std::string_view kToolCallCountInsertTrigger = "tool_call_counts_insert";

const std::string_view kFillToolCallCounts =
    "INSERT INTO session_tool_call_counts (session_id, tool_call_count) SELECT session_id, COUNT(*) FROM "
    "tool_calls WHERE session_id IS NOT NULL GROUP BY session_id";

const std::string_view kSessionsScanCondition = "typeof(id) != ''";
namespace {
const std::string kCreateSessionsScanIndexText =
    "CREATE INDEX IF NOT EXISTS idx_sessions_scan ON sessions(id, file_path, file_size, file_mtime, file_hash, "
    "project, machine, message_count, user_message_count, relationship_type, is_automated, deleted_at, "
    "started_at, created_at, ended_at, parent_session_id) WHERE " +
    std::string(kSessionsScanCondition);
}  // namespace
const std::string_view kCreateSessionsScanIndex = kCreateSessionsScanIndexText;

}  // namespace schema

namespace {

constexpr std::string_view kFtsTriggerNames = "'messages_ai', 'messages_ad', 'messages_au'";

// How many of the full-text table's three triggers the file has.
base::Result<int64_t> CountFullTextTriggers(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> triggers,
                      conn.QueryInt(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
                                                "AND tbl_name = 'messages' AND name IN ({})",
                                                kFtsTriggerNames)));
  return triggers.value_or(0);
}

// What the full-text table lacks, found before the open's script creates
// what is missing: "" when it indexes every message through its three
// triggers. Cheap on any index: the table's row count is its averages
// record, and the messages are counted by the counter the schema's triggers
// keep, and counted row by row only when the two differ.
base::Result<std::string> MissingFullText(sql::Conn& conn, bool table, int64_t* messages) {
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> counted,
                      conn.QueryInt("SELECT value FROM stats WHERE key = 'message_count'"));
  *messages = counted.value_or(-1);
  TW_ASSIGN_OR_RETURN(int64_t triggers, CountFullTextTriggers(conn));
  if (!table) return std::string("its table was missing");
  if (triggers < 3) return std::string("its triggers were missing");
  base::Result<FtsTotals> totals = ReadFtsTotals(conn);
  if (!totals.ok()) return fmt::format("its row count could not be read: {}", totals.status().message());
  if (totals->rows == *messages) return std::string();
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> exact, conn.QueryInt("SELECT COUNT(*) FROM messages"));
  *messages = exact.value_or(0);
  if (totals->rows == *messages) {
    // The counter went astray (another program's writes): set right, so
    // that the next open needs no count.
    (void)conn.Exec("UPDATE stats SET value = ? WHERE key = 'message_count'", {*messages});
    return std::string();
  }
  return fmt::format("it indexed {} of {} messages", totals->rows, *messages);
}

// Whether the file has the full-text table (with or without its triggers).
base::Result<bool> HasFullTextTable(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> tables,
      conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts'"));
  return tables.value_or(0) > 0;
}

// The fill of the full-text table from `messages`, with the search keys'
// document sizes, inside the caller's transaction.
base::Status FillFullTextStep(sql::Conn& conn) {
  TW_RETURN_IF_ERROR(conn.Exec(schema::kFtsRebuild));
  return RefreshSearchKeySizesStep(conn);
}

// The full-text table and its triggers, made when missing, and the table
// filled again from `messages` when it does not index every message: a file
// whose table was emptied, or whose triggers went missing while messages
// were written (an import or another program cut off, a full disk), would
// otherwise never find those messages. The fill is one transaction; one that
// fails for lack of space (or on a file that cannot be written) leaves the
// table as it was, says so in the log and lets the open go on (the next open
// fills it).
base::Status InitFullText(sql::Conn& conn) {
  base::Result<bool> table = HasFullTextTable(conn);
  if (!table.ok()) return base::Status::Wrap(table.status(), "checking fts table");
  int64_t messages = -1;
  base::Result<std::string> missing = MissingFullText(conn, *table, &messages);
  if (!missing.ok()) return base::Status::Wrap(missing.status(), "checking fts table");

  base::Status fts = conn.ExecScript(schema::kFtsScript);
  if (!fts.ok()) {
    // SQLite built without FTS5: go on without full-text search.
    auto fts_module = conn.QueryInt("SELECT COUNT(*) FROM pragma_module_list WHERE name = 'fts5'");
    if (fts_module.ok() && fts_module->value_or(0) == 0) return base::Status::OK();
    return base::Status::Wrap(fts, "initializing FTS");
  }
  if (missing->empty()) return base::Status::OK();

  const auto started = std::chrono::steady_clock::now();
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    TW_RETURN_IF_ERROR(FillFullTextStep(conn));
    return tx.Commit();
  }();
  // A new file's table (no message yet) is made without a word.
  const bool quiet = !*table && messages <= 0;
  if (st.ok()) {
    if (!quiet) {
      base::Logf("db: the full-text index was filled again ({}) in {}", *missing,
                 base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)));
    }
    return base::Status::OK();
  }
  const auto* sqlite = st.As<sql::SqliteError>();
  if (sql::IsDiskFull(st) || (sqlite != nullptr && sqlite->code() == SQLITE_READONLY)) {
    base::Logf("db: the full-text index could not be filled again ({}): {}; it is filled at the next open",
               *missing, st.message());
    return base::Status::OK();
  }
  return base::Status::Wrap(st, "backfilling FTS");
}

}  // namespace

// The drop is one transaction, and it decides on the messages inside it: no
// writer of this process or another can add one between the test and the
// drop.
base::Result<bool> DB::DeferFullTextWhileEmpty() {
  bool deferred = false;
  TW_RETURN_IF_ERROR(Update([&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    TW_ASSIGN_OR_RETURN(bool table, HasFullTextTable(conn));
    if (!table) return base::Status::OK();
    TW_ASSIGN_OR_RETURN(int64_t triggers, CountFullTextTriggers(conn));
    TW_ASSIGN_OR_RETURN(std::optional<int64_t> any, conn.QueryInt("SELECT EXISTS (SELECT 1 FROM messages)"));
    if (any.value_or(1) != 0 && triggers == 3) return base::Status::OK();
    // All three go, also when only some are left: a delete trigger would
    // remove from the table entries it never held.
    for (std::string_view drop : {"DROP TRIGGER IF EXISTS messages_ai", "DROP TRIGGER IF EXISTS messages_ad",
                                  "DROP TRIGGER IF EXISTS messages_au"}) {
      TW_RETURN_IF_ERROR(conn.ExecScript(drop));
    }
    deferred = true;
    return base::Status::OK();
  }));
  return deferred;
}

base::Result<bool> DB::CompleteDeferredFullText(const std::function<void()>& before_fill) {
  // Read first, so that the caller's notice (an event sent to a client)
  // goes out without holding the write token; the fill reads it again.
  int64_t messages = -1;
  {
    TokenGuard token(impl_->token);
    TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
    TW_ASSIGN_OR_RETURN(bool table, HasFullTextTable(lease.conn()));
    if (!table) return false;
    TW_ASSIGN_OR_RETURN(std::string missing, MissingFullText(lease.conn(), true, &messages));
    if (missing.empty()) return false;
  }
  if (before_fill) before_fill();
  bool filled = false;
  TW_RETURN_IF_ERROR(Update([&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    TW_ASSIGN_OR_RETURN(bool table, HasFullTextTable(conn));
    if (!table) return base::Status::OK();
    TW_ASSIGN_OR_RETURN(std::string missing, MissingFullText(conn, true, &messages));
    if (missing.empty()) return base::Status::OK();
    TW_RETURN_IF_ERROR(conn.ExecScript(schema::kFtsTriggers));
    TW_RETURN_IF_ERROR(FillFullTextStep(conn));
    filled = true;
    return base::Status::OK();
  }));
  return filled;
}

// Lays the schema down. Runs once per open, before the handle is handed out.
base::Status DB::Init() {
  TokenGuard token(impl_->token);
  // Before the writer's connection opens, so that it can replay the token
  // streams the sync makes ahead, and every connection has the search's
  // functions.
  EnableFtsTokenReplay();
  EnableSearchFunctions();
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  sql::Conn& conn = lease.conn();

  // Statements run one by one without an enclosing transaction: a failure
  // part-way leaves what was created, which the next open finds and keeps.
  TW_RETURN_IF_ERROR(conn.ExecScript(schema::kSchemaScript));
  TW_RETURN_IF_ERROR(conn.ExecScript(kSearchKeysSchema));
  TW_RETURN_IF_ERROR(conn.ExecScript(kCJKRunsSchema));
  TW_RETURN_IF_ERROR(conn.ExecScript(kJoinsSchema));

  auto has_result_content =
      conn.QueryInt("SELECT COUNT(*) FROM pragma_table_info('tool_calls') WHERE name = 'result_content'");
  if (!has_result_content.ok())
    return base::Status::Wrap(has_result_content.status(), "probing result_content column");
  if (has_result_content->value_or(0) == 0) {
    base::Status st = conn.Exec("ALTER TABLE tool_calls ADD COLUMN result_content TEXT");
    if (!st.ok()) return base::Status::Wrap(st, "adding result_content column");
  }

  return InitFullText(conn);
}

// Raises the data version to kDataVersion; a higher version is kept.
base::Status DB::SetDataVersion() {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto version = lease->QueryInt("PRAGMA user_version");
  if (!version.ok()) return base::Status::Wrap(version.status(), "reading data version");
  if (version->value_or(0) >= kDataVersion) return base::Status::OK();
  // PRAGMA takes no parameters; the value is this program's own constant.
  base::Status st = lease->ExecScript(fmt::format("PRAGMA user_version = {}", kDataVersion));
  if (!st.ok()) return base::Status::Wrap(st, "setting data version");
  return base::Status::OK();
}

}  // namespace tarnwick::db
