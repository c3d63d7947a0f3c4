// Column migrations: bring a file written by an older edition to the
// current set of columns, and create the indexes whose columns an older file
// may lack when the schema script runs.
#include <string_view>

#include "internal/base/log.h"
#include "internal/db/backfills.h"
#include "internal/db/db.h"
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

}  // namespace

// Holds the write token throughout; every statement commits by itself, so a
// failure keeps what earlier steps did and the next open resumes.
base::Status DB::MigrateColumns() {
  TokenGuard token(token_);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  sql::Conn& conn = lease.conn();

  base::Status st = conn.ExecScript(schema::kCreatePgDeletionQueue);
  if (!st.ok()) return base::Status::Wrap(st, "creating pg_deletion_queue");
  st = conn.ExecScript(schema::kCreateParserDisplayNames);
  if (!st.ok()) return base::Status::Wrap(st, "creating parser_display_names");

  for (const ColumnStep& step : kColumnSteps) {
    auto count =
        conn.QueryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {step.table, step.column});
    if (!count.ok()) return base::Wrapf(count.status(), "probing {}.{}", step.table, step.column);
    if (count->value_or(0) != 0) continue;
    // Table, column and definition are this program's constants; DDL takes
    // no parameters.
    st = conn.ExecScript(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.table, step.column, step.definition));
    if (!st.ok()) return base::Wrapf(st, "adding {}.{}", step.table, step.column);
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
  st = EnsureUsageIndex(conn);
  if (!st.ok()) return base::Status::Wrap(st, "creating idx_messages_usage_time");
  TW_RETURN_IF_ERROR(RunBackfillsLocked(conn));
  auto keys = BackfillSearchKeysLocked(conn);
  if (!keys.ok()) return keys.status();
  TW_RETURN_IF_ERROR(BackfillCJKRunsLocked(conn));
  ranked_search_ready_.store(*keys);
  return base::Status::OK();
}

}  // namespace tarnwick::db
