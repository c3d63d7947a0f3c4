// Column migrations: bring a file written by an older edition to the
// current set of columns, and create the indexes whose columns an older file
// may lack when the schema script runs.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/migrate/backfills.h"
#include "internal/db/schema.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"

namespace tarnwick::db {

namespace {

struct ColumnStep {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// In order; each is added only when its table lacks a column of that name,
// with the same definition as in the schema script.
constexpr ColumnStep kColumnSteps[] = {
    {"sessions", "display_name", "TEXT"},
    {"sessions", "deleted_at", "TEXT"},
    {"messages", "is_system", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "model", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "token_usage", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "context_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "total_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "peak_context_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "has_context_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "has_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "has_total_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "has_peak_context_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "local_modified_at", "TEXT"},
    {"sessions", "is_automated", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "claude_message_id", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "claude_request_id", "TEXT NOT NULL DEFAULT ''"},
    {"sessions", "cwd", "TEXT"},
    {"sessions", "termination_status", "TEXT"},
    {"sessions", "git_branch", "TEXT"},
    {"sessions", "source_session_id", "TEXT"},
    {"sessions", "source_version", "TEXT"},
    {"sessions", "malformed_lines", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "is_truncated", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "thinking_text", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "source_type", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "source_subtype", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "source_uuid", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "source_parent_uuid", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "is_sidechain", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "is_compact_boundary", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "stop_reason", "TEXT NOT NULL DEFAULT ''"},
    {"runs", "request_fingerprint", "TEXT"},
    {"tool_calls", "file_path", "TEXT"},
    {"sessions", "risk_score", "INTEGER"},
    {"sessions", "risk_grade", "TEXT"},
    {"sessions", "risk_factors", "TEXT"},
    {"model_pricing", "cache_creation_1h_per_mtok", "REAL NOT NULL DEFAULT 0"},
};

// The usage reports find a window's rows by their time; only rows that
// carry usage are indexed (kUsageRowCondition). The index holds every
// message column those reports read, in the order they want the rows, so a
// whole year of usage is read from its pages alone instead of a random read
// of each message row (whose usage columns lie after the content, across
// its overflow pages). An index of an earlier definition (the time alone)
// is made again; SQLite keeps it current on every write of a message.
constexpr std::string_view kUsageIndexName = "idx_messages_usage_time";
constexpr std::string_view kUsageIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_messages_usage_time ON messages(timestamp, session_id, ordinal, model, "
    "token_usage, claude_message_id, claude_request_id) "
    "WHERE token_usage != '' AND model != '' AND model != '<synthetic>'";
constexpr int64_t kUsageIndexColumns = 7;

// Indexes of earlier editions that the schema no longer makes: each copied
// the session id of every message beside what the table's unique key
// (session_id, ordinal) holds, and every read they served is answered
// through that key (a role is checked on the session's rows it finds). A
// file of an earlier edition gives their pages back to its free list, where
// the next writes reuse them.
constexpr std::string_view kDroppedIndexes[] = {"idx_messages_session_ordinal", "idx_messages_session_role"};

base::Status DropRetiredIndexes(sql::Conn& conn) {
  for (std::string_view name : kDroppedIndexes) {
    auto present =
        conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
    if (!present.ok()) return present.status();
    if (present->value_or(0) == 0) continue;
    // The names are this program's constants; DDL takes no parameters.
    TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("DROP INDEX IF EXISTS {}", name)));
    base::Logf("migration: dropped {} (the messages' unique key serves its reads)", name);
  }
  return base::Status::OK();
}

base::Status EnsureUsageIndex(sql::Conn& conn) {
  auto columns = conn.QueryInt("SELECT COUNT(*) FROM pragma_index_info(?)", {kUsageIndexName});
  if (!columns.ok()) return columns.status();
  const int64_t have = columns->value_or(0);
  if (have == kUsageIndexColumns) return base::Status::OK();
  if (have != 0) {
    base::Logf("migration: widening {} (the usage reports read their rows from it)", kUsageIndexName);
    base::Status st = conn.ExecScript(fmt::format("DROP INDEX IF EXISTS {}", kUsageIndexName));
    if (!st.ok()) return st;
  }
  return conn.ExecScript(kUsageIndexSql);
}

// Tables whose ids must never be handed out again once their row is gone:
// a task names its insight by id (ref_id, and the dedupe key
// "insight:<id>" under a unique index), and a client patches a task by
// the id it was given. SQLite reuses the highest id of a deleted row unless
// the table is declared AUTOINCREMENT, which cannot be added in place: a
// table made before is rebuilt once with every row and id kept. `floor` is
// a query for the highest id the rest of the index still remembers (NULL
// when none); the table's counter starts at least there.
struct AutoincrementStep {
  std::string_view table;
  std::string_view floor;
};
constexpr AutoincrementStep kAutoincrementSteps[] = {
    {"insights",
     "SELECT MAX(n) FROM (SELECT CAST(ref_id AS INTEGER) AS n FROM tasks WHERE kind = 'insight' AND ref_id "
     "GLOB '[0-9]*' UNION ALL SELECT CAST(substr(dedupe_key, 9) AS INTEGER) FROM tasks WHERE kind = "
     "'insight' AND dedupe_key GLOB 'insight:[0-9]*')"},
    {"tasks", "SELECT NULL"},
};

base::Result<bool> isAutoincrement(sql::Conn& conn, std::string_view table) {
  auto stmt = conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt.ok()) return stmt.status();
  TW_RETURN_IF_ERROR(stmt->BindAll({table}));
  TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
  if (!row) return false;
  return base::AsciiLower(stmt->Text(0)).find("autoincrement") != std::string::npos;
}

// The columns of `table` that `from` has too, joined with ", ".
base::Result<std::string> sharedColumns(sql::Conn& conn, std::string_view table, std::string_view from) {
  auto stmt = conn.Prepare(
      "SELECT t.name FROM pragma_table_info(?) t WHERE t.name IN (SELECT name FROM pragma_table_info(?)) "
      "ORDER BY t.cid");
  if (!stmt.ok()) return stmt.status();
  TW_RETURN_IF_ERROR(stmt->BindAll({table, from}));
  std::string out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    if (!out.empty()) out += ", ";
    out += stmt->Text(0);
  }
  return out;
}

// Rebuilds `step.table` as the schema script declares it, in one
// transaction: renamed aside, its indexes dropped (the script makes them
// again on the new table), the script run, the rows copied with their ids,
// the old table dropped and the counter raised to the floor.
base::Status rebuildWithAutoincrement(sql::Conn& conn, const AutoincrementStep& step) {
  const std::string aside = std::string(step.table) + "_before_autoincrement";
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return tx.status();
  TW_RETURN_IF_ERROR(conn.ExecScript(
      fmt::format("DROP TABLE IF EXISTS {0}; ALTER TABLE {1} RENAME TO {0}", aside, step.table)));
  std::vector<std::string> indexes;
  {
    auto stmt = conn.Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL");
    if (!stmt.ok()) return stmt.status();
    TW_RETURN_IF_ERROR(stmt->BindAll({aside}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
      if (!row) break;
      indexes.push_back(stmt->Text(0));
    }
  }
  for (const std::string& index : indexes) {
    // Names read from the schema itself.
    TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("DROP INDEX \"{}\"", index)));
  }
  TW_RETURN_IF_ERROR(conn.ExecScript(schema::kSchemaScript));
  TW_ASSIGN_OR_RETURN(std::string columns, sharedColumns(conn, step.table, aside));
  TW_RETURN_IF_ERROR(conn.ExecScript(
      fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2}; DROP TABLE {2}", step.table, columns, aside)));
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> floor, conn.QueryInt(step.floor));
  const int64_t at_least = floor.value_or(0);
  if (at_least > 0) {
    TW_RETURN_IF_ERROR(
        conn.Exec("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?", {at_least, step.table}));
    TW_RETURN_IF_ERROR(conn.Exec(
        "INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence "
        "WHERE name = ?)",
        {step.table, at_least, step.table}));
  }
  return tx->Commit();
}

base::Status EnsureAutoincrementIds(sql::Conn& conn) {
  for (const AutoincrementStep& step : kAutoincrementSteps) {
    TW_ASSIGN_OR_RETURN(bool done, isAutoincrement(conn, step.table));
    if (done) continue;
    base::Status st = rebuildWithAutoincrement(conn, step);
    if (!st.ok()) return base::Wrapf(st, "rebuilding {}", step.table);
    base::Logf("migration: rebuilt {} so that the ids of deleted rows are not used again", step.table);
  }
  return base::Status::OK();
}

// The per-session tool call counts: made and filled from the calls in one
// transaction when the table or one of its triggers is missing (a file of an
// older edition), so that no open sees the table without its counts.
base::Status EnsureToolCallCounts(sql::Conn& conn) {
  // The names are this program's constants: the table, then its triggers.
  const std::span<const std::string_view> triggers = std::span(schema::kToolCallCountObjects).subspan(1);
  std::string names = fmt::format("'{}'", schema::kToolCallCountObjects[0]), drops;
  for (std::string_view trigger : triggers) {
    names += fmt::format(", '{}'", trigger);
    drops += fmt::format("DROP TRIGGER IF EXISTS {};", trigger);
  }
  drops += fmt::format("DROP TABLE IF EXISTS {}", schema::kToolCallCountObjects[0]);
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> present,
      conn.QueryInt(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name IN ({})", names)));
  if (present.value_or(0) == static_cast<int64_t>(std::size(schema::kToolCallCountObjects)))
    return base::Status::OK();
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
  TW_RETURN_IF_ERROR(conn.ExecScript(drops));
  TW_RETURN_IF_ERROR(conn.ExecScript(schema::kCreateToolCallCounts));
  TW_ASSIGN_OR_RETURN(int64_t counted, conn.ExecChanges(schema::kFillToolCallCounts));
  TW_RETURN_IF_ERROR(tx.Commit());
  if (counted > 0) base::Logf("migration: counted the tool calls of {} session(s)", counted);
  return base::Status::OK();
}

}  // namespace

base::Result<bool> DB::HasMigratedColumns(sql::Conn& conn) {
  sql::TableColumns columns(conn);
  for (const ColumnStep& step : kColumnSteps) {
    base::Result<bool> has = columns.Has(step.table, step.column);
    if (!has.ok()) return base::Wrapf(has.status(), "probing {}.{}", step.table, step.column);
    if (!*has) return false;
  }
  return true;
}

// Holds the write token throughout; every statement commits by itself, so a
// failure keeps what earlier steps did and the next open resumes.
base::Status DB::MigrateColumns() {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  sql::Conn& conn = lease.conn();

  base::Status st = conn.ExecScript(schema::kCreatePgDeletionQueue);
  if (!st.ok()) return base::Status::Wrap(st, "creating pg_deletion_queue");
  st = conn.ExecScript(schema::kCreateParserDisplayNames);
  if (!st.ok()) return base::Status::Wrap(st, "creating parser_display_names");

  sql::TableColumns columns(conn);
  for (const ColumnStep& step : kColumnSteps) {
    base::Result<bool> has = columns.Has(step.table, step.column);
    if (!has.ok()) return base::Wrapf(has.status(), "probing {}.{}", step.table, step.column);
    if (*has) continue;
    // Table, column and definition are this program's constants; DDL takes
    // no parameters.
    st = conn.ExecScript(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column, step.definition));
    if (!st.ok()) return base::Wrapf(st, "adding {}.{}", step.table, step.column);
    columns.Added(step.table, step.column);
    base::Logf("migration: added column {}.{}", step.table, step.column);
  }

  st = conn.ExecScript(
      "CREATE INDEX IF NOT EXISTS idx_sessions_termination_status ON sessions(termination_status)");
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_sessions_termination_status");
  st = conn.ExecScript(
      "CREATE INDEX IF NOT EXISTS idx_tool_calls_file_path ON tool_calls(file_path) WHERE file_path IS NOT "
      "NULL");
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_tool_calls_file_path");
  // Deleting a message cascades to its tool calls by message_id; without this
  // index every deleted message scans the whole tool_calls table, which made
  // replacing a long session in a large index take minutes instead of a
  // second. The message reads look calls up by message_id too.
  st = conn.ExecScript("CREATE INDEX IF NOT EXISTS idx_tool_calls_message ON tool_calls(message_id)");
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_tool_calls_message");
  st = conn.ExecScript(schema::kCreateSessionsScanIndex);
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_sessions_scan");
  st = DropRetiredIndexes(conn);
  if (!st.ok()) return base::Status::Wrap(st, "dropping retired message indexes");
  st = EnsureUsageIndex(conn);
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_messages_usage_time");
  st = EnsureAutoincrementIds(conn);
  if (!st.ok()) return st;
  TW_RETURN_IF_ERROR(RunBackfillsLocked(conn));
  auto keys = BackfillSearchKeysLocked(conn);
  if (!keys.ok()) return keys.status();
  TW_RETURN_IF_ERROR(BackfillCJKRunsLocked(conn));
  TW_RETURN_IF_ERROR(BackfillJoinsLocked(conn, *keys));
  impl_->ranked_search_ready.store(*keys);
  // The analytics figures of every session that lacks current ones: all of
  // them the first time, those an interrupted or older program left after.
  st = EnsureSessionFactsTable(conn);
  if (!st.ok()) return base::Status::Wrap(st, "creating session_facts");
  auto facts = FillMissingSessionFactsLocked(conn);
  if (!facts.ok()) return base::Status::Wrap(facts.status(), "writing session_facts");
  st = EnsureToolCallCounts(conn);
  if (!st.ok()) return base::Status::Wrap(st, "counting tool calls");
  return base::Status::OK();
}

}  // namespace tarnwick::db
