// Carrying the user's data from the current index file into a rebuilt one:
// permanently deleted ids, insights, the task history and the run ledger,
// sessions whose sources are gone, trash state, renames, stars and pins,
// and every other table only the index holds (index_tables.h).
// The old file is attached read-only and never written.
#include "internal/db/carryover.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/migrate/carryover_fault.h"
#include "internal/db/migrate/index_tables.h"
#include "internal/db/search_keys.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

namespace {

// Held during the call through the hook as well as around the pointer, so a hook that called
// SetCarryOverFaultForTesting would deadlock on this non-recursive mutex.
std::mutex fault_mu;
// Owned here: SetCarryOverFaultForTesting deletes the previous object and allocates the next. Null
// means that no failure is injected.
CarryOverFault* fault_hook = nullptr;  // guarded by fault_mu

// The injected failure of one step, or OK (always OK outside tests).
base::Status injected(std::string_view step) {
  std::lock_guard<std::mutex> lock(fault_mu);
  if (fault_hook == nullptr || !*fault_hook) return base::Status::OK();
  return (*fault_hook)(step);
}

// Runs one statement of a copy unless a test made the step fail.
base::Status stepExec(sql::Conn& conn, std::string_view step, std::string_view script) {
  // The hook is asked first, so an injected failure leaves the statement unexecuted and the caller
  // takes the same way out as after a real SQL error.
  TW_RETURN_IF_ERROR(injected(step));
  return conn.ExecScript(script);
}

// A query that fails reads as "no such table", so callers skip the optional copy. Where a failed
// probe has to be reported, the copy queries sqlite_master itself.
bool oldDBHasTable(sql::Conn& conn, std::string_view table) {
  auto v = conn.QueryInt("SELECT 1 FROM old_db.sqlite_master WHERE type='table' AND name=?", {table});
  return v.ok() && v->value_or(0) == 1;
}

bool oldDBHasColumn(sql::Conn& conn, std::string_view table, std::string_view column) {
  // `table` is one of this file's constant table names.
  auto stmt = conn.Prepare(fmt::format("PRAGMA old_db.table_info({})", table));
  if (!stmt.ok()) return false;
  // The position of the "name" column is looked up in the result instead of being assumed.
  int name_col = -1;
  for (int i = 0; i < stmt->ColumnCount(); ++i) {
    if (stmt->ColumnName(i) == "name") name_col = i;
  }
  if (name_col < 0) return false;
  for (;;) {
    auto row = stmt->Step();
    // The end of the rows and a read error both answer false, so the column is then left out of
    // the copy.
    if (!row.ok() || !*row) return false;
    if (stmt->Text(name_col) == column) return true;
  }
}

// Puts the prefix before each column: {"a", "b"} with "tc." gives "tc.a, tc.b". The prefix is
// needed where a join makes bare names ambiguous.
std::string JoinPrefixed(const std::vector<std::string>& cols, std::string_view prefix) {
  std::string out;
  for (const std::string& c : cols) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + c;
  }
  return out;
}

// Builds one list that serves as both the INSERT and the SELECT columns, so values pair up by name
// whatever the column order in either file. The unconditional names must exist in the old file;
// the others are probed, and main's default fills those it lacks. A new sessions column has to be
// added here, or carried sessions lose its value.
std::string orphanSessionCols(sql::Conn& conn) {
  std::vector<std::string> cols = {"id", "project", "machine", "agent", "first_message"};
  if (oldDBHasColumn(conn, "sessions", "display_name")) cols.push_back("display_name");
  for (const char* c : {"started_at", "ended_at", "message_count", "user_message_count", "file_path",
                        "file_size", "file_mtime", "file_hash", "parent_session_id", "relationship_type"}) {
    cols.push_back(c);
  }
  for (const char* c : {"git_branch", "source_session_id", "source_version", "malformed_lines",
                        "is_truncated", "local_modified_at", "total_output_tokens", "peak_context_tokens",
                        "has_total_output_tokens", "has_peak_context_tokens", "is_automated", "cwd",
                        "termination_status", "risk_score", "risk_grade", "risk_factors"}) {
    if (oldDBHasColumn(conn, "sessions", c)) cols.push_back(c);
  }
  if (oldDBHasColumn(conn, "sessions", "deleted_at")) cols.push_back("deleted_at");
  cols.push_back("created_at");
  return JoinPrefixed(cols, "");
}

// tablesToCarryWhole copies the kCarriedWhole entries and passes over the other listed ones, which
// are rebuilt, derived or handled by a copy of their own. A table missing from this list counts as
// unknown and is carried whole, so a new table needs an entry with its fate.
constexpr IndexTable kIndexTables[] = {
    {"sessions", TableFate::kRebuilt},
    {"parser_display_names", TableFate::kRebuilt},
    {"messages", TableFate::kRebuilt},
    {"tool_calls", TableFate::kRebuilt},
    {"tool_result_events", TableFate::kRebuilt},
    {"messages_fts", TableFate::kDerived},
    {"messages_fts_data", TableFate::kDerived},
    {"messages_fts_idx", TableFate::kDerived},
    {"messages_fts_docsize", TableFate::kDerived},
    {"messages_fts_config", TableFate::kDerived},
    {"message_search_keys", TableFate::kDerived},
    {"message_cjk_runs", TableFate::kDerived},
    {"message_joins", TableFate::kDerived},
    {"session_facts", TableFate::kDerived},
    {"session_tool_call_counts", TableFate::kDerived},
    {"stats", TableFate::kDerived},
    {"skipped_files", TableFate::kDerived},
    {"excluded_sessions", TableFate::kCarried},
    {"starred_sessions", TableFate::kCarried},
    {"pinned_messages", TableFate::kCarried},
    {"insights", TableFate::kCarried},
    {"tasks", TableFate::kCarried},
    {"runs", TableFate::kCarried},
    {"run_archives", TableFate::kCarried},
    {"model_pricing", TableFate::kCarriedWhole},
    {"pg_deletion_queue", TableFate::kCarriedWhole},
    {"pg_sync_state", TableFate::kCarriedWhole},
    {"cloudsync_manifest", TableFate::kCarriedWhole},
    {"sqlite_sequence", TableFate::kIdCounters},
};

// The tables of the attached old file that CopyRemainingTablesFrom carries
// whole: those listed so, and those the list does not know. SQLite's own
// tables and the shadow tables of unknown virtual tables stay behind.
base::Result<std::vector<std::string>> tablesToCarryWhole(sql::Conn& conn) {
  // In LIKE a bare underscore matches any character, hence the escape: sqlite_sequence is filtered
  // out, but a table named sqlitex would stay. The id counters are therefore not copied as a
  // table; CopyRemainingTablesFrom merges them at its end.
  auto stmt = conn.Prepare(
      "SELECT name, sql FROM old_db.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name");
  if (!stmt.ok()) return stmt.status();
  std::vector<std::pair<std::string, std::string>> tables;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    // The definition is lowercased only for the prefix tests below; the name keeps its case
    // because it goes into later statements.
    tables.emplace_back(stmt->Text(0), base::AsciiLower(stmt->Text(1)));
  }
  // A virtual table of another edition cannot be made again from its text
  // alone (its module may be missing): it stays behind with its shadow
  // tables, "<name>_...".
  std::vector<std::string> virtual_tables;
  // The prefixes are gathered in a pass of their own, since a shadow table may sort anywhere
  // relative to other names. A virtual table notes_fts gives "notes_fts_", which holds back
  // notes_fts_data and notes_fts_idx.
  for (const auto& [name, text] : tables) {
    if (text.starts_with("create virtual table")) virtual_tables.push_back(name + "_");
  }
  std::vector<std::string> out;
  for (const auto& [name, text] : tables) {
    const IndexTable* known = nullptr;
    for (const IndexTable& t : kIndexTables) {
      if (t.name == name) known = &t;
    }
    // The list decides before the virtual table tests, so a listed table follows its fate whatever
    // its definition looks like.
    if (known != nullptr) {
      if (known->fate == TableFate::kCarriedWhole) out.push_back(name);
      continue;
    }
    if (text.starts_with("create virtual table") ||
        std::any_of(virtual_tables.begin(), virtual_tables.end(),
                    [&](const std::string& prefix) { return name.starts_with(prefix); })) {
      continue;
    }
    base::Logf("resync: carrying table {} that this edition does not know", name);
    out.push_back(name);
  }
  return out;
}

// The columns of main.`table` that old_db.`table` has too, in main's order.
base::Result<std::string> carriedColumns(sql::Conn& conn, const std::string& table) {
  auto stmt = conn.Prepare(
      "SELECT m.name FROM pragma_table_info(?1, 'main') m WHERE m.name IN (SELECT name FROM "
      "pragma_table_info(?1, 'old_db')) ORDER BY m.cid");
  if (!stmt.ok()) return stmt.status();
  TW_RETURN_IF_ERROR(stmt->BindAll({table}));
  std::string out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    if (!out.empty()) out += ", ";
    // Quoted because a column of an unknown table may be a keyword or contain spaces. An empty
    // result means that the two tables share no column.
    out += "\"" + stmt->Text(0) + "\"";
  }
  return out;
}

// Makes old_db.`table` and its indexes in main from their definitions (the
// texts SQLite keeps are those of plain CREATE statements).
base::Status createFromOldDefinition(sql::Conn& conn, const std::string& table) {
  // The ordering term is 0 for the table and 1 for an index, so the table exists before its
  // indexes are made. Indexes that SQLite creates for UNIQUE or PRIMARY KEY have a NULL sql and
  // come back with the table itself.
  auto stmt = conn.Prepare(
      "SELECT sql FROM old_db.sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL ORDER BY type = 'index', "
      "name");
  if (!stmt.ok()) return stmt.status();
  TW_RETURN_IF_ERROR(stmt->BindAll({table}));
  // The texts are collected first so that no CREATE runs while the schema is still being stepped
  // through.
  std::vector<std::string> statements;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    statements.push_back(stmt->Text(0));
  }
  for (const std::string& text : statements) {
    // An unqualified CREATE makes its object in main.
    TW_RETURN_IF_ERROR(conn.ExecScript(text));
  }
  return base::Status::OK();
}

}  // namespace

std::span<const IndexTable> IndexTables() { return kIndexTables; }

// An empty function clears the hook. Deleting under the lock means that no copy can be inside the
// old hook at that moment.
void SetCarryOverFaultForTesting(CarryOverFault fault) {
  std::lock_guard<std::mutex> lock(fault_mu);
  delete fault_hook;
  fault_hook = fault ? new CarryOverFault(std::move(fault)) : nullptr;
}

// The frame every copy shares: write token, one writer connection held
// throughout, the old file attached read-only, and the clean-up in order on
// every way out (the body's transaction rolls itself back on destruction).
template <typename F>
static auto WithOldDB(ContextMutex& token_mu, std::function<base::Result<Lease>()> acquire,
                      const std::string& path, F body) -> decltype(body(std::declval<sql::Conn&>())) {
  // The token is taken before the writer and, as locals are destroyed in reverse, given up after
  // the writer has gone back. The body runs with the token held and must not take it again.
  TokenGuard token(token_mu);
  auto lease = acquire();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "acquiring connection");
  sql::Conn& conn = lease->conn();
  const std::string uri = sql::ReadOnlyFileURI(path);
  // The schema name old_db is fixed: the statements in the bodies and the probes above refer to
  // it.
  base::Status st = conn.Exec("ATTACH DATABASE ? AS old_db", {uri});
  if (!st.ok()) return base::Status::Wrap(st, "attaching source db");
  // The body's locals, its transaction and statements included, are gone once this returns. That
  // matters for the clean-up, because DETACH fails while the old file is still in use by either.
  auto result = body(conn);
  // Temp tables belong to the connection and would outlive this copy, making the next CREATE TEMP
  // TABLE of the same name fail. Clean-up errors are dropped so that the caller gets the body's
  // result.
  static_cast<void>(
      conn.ExecScript("DROP TABLE IF EXISTS temp._orphan_exclude_ids; DROP TABLE IF EXISTS "
                      "temp._orphaned_ids; DROP TABLE IF EXISTS temp._renamed_ids"));
  // Were the file left attached, the next ATTACH under the name old_db on this connection would
  // fail.
  static_cast<void>(conn.ExecScript("DETACH DATABASE old_db"));
  return result;
}

// Needs to run before the orphan copy, which reads main.excluded_sessions to keep permanently
// deleted sessions from coming back. Ids that main already lists keep their own row.
base::Status CopyExcludedSessionsFrom(DB& db, const std::string& old_db_path) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [](sql::Conn& conn) -> base::Status {
        auto has = conn.QueryInt(
            "SELECT 1 FROM old_db.sqlite_master WHERE type='table' AND name='excluded_sessions'");
        if (!has.ok()) return base::Status::Wrap(has.status(), "probing excluded_sessions table");
        // An old file without the table has nothing to carry, which is success; only a probe that
        // fails is an error.
        if (!has->has_value()) return base::Status::OK();
        base::Status st = stepExec(
            conn, "excluded_sessions",
            "INSERT OR IGNORE INTO main.excluded_sessions (id, created_at) SELECT id, created_at FROM "
            "old_db.excluded_sessions");
        if (!st.ok()) return base::Status::Wrap(st, "copying excluded sessions");
        return base::Status::OK();
      });
}

// The ids are copied as they are, and OR IGNORE keeps main's row where one would clash. An old
// file without an insights table makes this return an error.
base::Status CopyInsightsFrom(DB& db, const std::string& old_db_path) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [](sql::Conn& conn) -> base::Status {
        base::Status st = stepExec(conn, "insights",
                                   "INSERT OR IGNORE INTO main.insights (id, type, date_from, date_to, "
                                   "project, agent, model, prompt, content, "
                                   "created_at) SELECT id, type, date_from, date_to, project, agent, model, "
                                   "prompt, content, created_at FROM "
                                   "old_db.insights");
        if (!st.ok()) return base::Status::Wrap(st, "copying insights");
        return base::Status::OK();
      });
}

base::Result<int64_t> CopyOrphanedDataFrom(DB& db, const std::string& old_db_path) {
  return CopyOrphanedDataFromExcluding(db, old_db_path, {});
}

// An orphan is a session in the old file that main lacks, that main does not list as excluded and
// that the caller did not name. Its rows go over in one transaction, parents before children: the
// session, its messages, then the tool calls that point at those messages. The result is the
// number of orphans identified, or 0 when there are none.
base::Result<int64_t> CopyOrphanedDataFromExcluding(DB& db, const std::string& old_db_path,
                                                    const std::vector<std::string>& exclude_ids) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [&](sql::Conn& conn) -> base::Result<int64_t> {
        base::Status st = conn.ExecScript("CREATE TEMP TABLE _orphan_exclude_ids (id TEXT PRIMARY KEY)");
        if (!st.ok()) return base::Status::Wrap(st, "creating orphan exclusion table");
        for (const std::string& id : exclude_ids) {
          // An empty string names no session, and a repeated id is absorbed by OR IGNORE.
          if (id.empty()) continue;
          st = conn.Exec("INSERT OR IGNORE INTO temp._orphan_exclude_ids (id) VALUES (?)", {id});
          if (!st.ok()) return base::Wrapf(st, "recording orphan exclusion {}", id);
        }
        // The set is fixed before any insert. Evaluated later, the same query would find nothing,
        // since the copied sessions would then be in main.sessions.
        st = conn.ExecScript(
            "CREATE TEMP TABLE _orphaned_ids AS SELECT id FROM old_db.sessions WHERE id NOT IN (SELECT id "
            "FROM "
            "main.sessions) AND id NOT IN (SELECT id FROM main.excluded_sessions) AND id NOT IN (SELECT id "
            "FROM "
            "temp._orphan_exclude_ids)");
        if (!st.ok()) return base::Status::Wrap(st, "identifying orphaned sessions");
        auto count = conn.QueryInt("SELECT COUNT(*) FROM temp._orphaned_ids");
        if (!count.ok()) return base::Status::Wrap(count.status(), "counting orphaned sessions");
        const int64_t n = count->value_or(0);
        // Nothing has been written to main yet, so the common case ends without opening a
        // transaction.
        if (n == 0) return int64_t{0};

        const auto started = std::chrono::steady_clock::now();
        // From here a failure returns without Commit, so no session is left in main with only part
        // of its messages or tool calls.
        auto tx = sql::Tx::Begin(conn);
        if (!tx.ok()) return base::Status::Wrap(tx.status(), "begin orphan tx");
        const std::string scols = orphanSessionCols(conn);
        st = stepExec(conn, "orphaned_sessions",
                      fmt::format("INSERT OR IGNORE INTO main.sessions ({0}) SELECT {0} FROM old_db.sessions "
                                  "WHERE id IN (SELECT id FROM temp._orphaned_ids)",
                                  scols));
        if (!st.ok()) return base::Status::Wrap(st, "copying orphaned sessions");
        // These markers tell a name set by the parser from one set by the user. Without them a
        // later carry-over would take a parsed name for a rename. The second condition skips
        // sessions whose insert was ignored.
        if (oldDBHasTable(conn, "parser_display_names")) {
          st = conn.ExecScript(
              "INSERT OR IGNORE INTO main.parser_display_names (session_id, display_name) SELECT session_id, "
              "display_name FROM old_db.parser_display_names WHERE session_id IN (SELECT id FROM "
              "temp._orphaned_ids) "
              "AND session_id IN (SELECT id FROM main.sessions)");
          if (!st.ok()) return base::Status::Wrap(st, "copying orphaned parser display names");
        }
        // The message id is deliberately not in the list: main assigns new ids, because the old
        // ones may already belong to other messages there.
        std::vector<std::string> mcols = {"session_id", "ordinal",      "role",         "content",
                                          "timestamp",  "has_thinking", "has_tool_use", "content_length"};
        if (oldDBHasColumn(conn, "messages", "is_system")) mcols.push_back("is_system");
        for (const char* c : {"thinking_text", "model", "token_usage", "context_tokens", "output_tokens",
                              "has_context_tokens", "has_output_tokens", "claude_message_id",
                              "claude_request_id", "source_type", "source_subtype", "source_uuid",
                              "source_parent_uuid", "is_sidechain", "is_compact_boundary", "stop_reason"}) {
          if (oldDBHasColumn(conn, "messages", c)) mcols.push_back(c);
        }
        // Taken before the insert, so that the value handed to FillSearchKeysStep marks where the
        // copied messages begin.
        auto before = MaxMessageIdStep(conn);
        if (!before.ok()) return base::Status::Wrap(before.status(), "copying orphaned messages");
        st = stepExec(conn, "orphaned_messages",
                      fmt::format("INSERT INTO main.messages ({}) SELECT {} FROM old_db.messages WHERE "
                                  "session_id IN (SELECT id FROM temp._orphaned_ids)",
                                  JoinPrefixed(mcols, ""), JoinPrefixed(mcols, "")));
        if (!st.ok()) return base::Status::Wrap(st, "copying orphaned messages");
        // Runs in the same transaction as the insert, so the messages and their derived search
        // rows are committed or rolled back together.
        st = FillSearchKeysStep(conn, *before);
        if (!st.ok()) return base::Status::Wrap(st, "copying orphaned messages");
        std::vector<std::string> tcols = {"session_id", "tool_name", "category", "tool_use_id", "input_json"};
        if (oldDBHasColumn(conn, "tool_calls", "file_path")) tcols.push_back("file_path");
        tcols.push_back("skill_name");
        tcols.push_back("result_content_length");
        if (oldDBHasColumn(conn, "tool_calls", "result_content")) tcols.push_back("result_content");
        tcols.push_back("subagent_session_id");
        // Old message ids mean nothing in main, so each call finds its new parent by session and
        // ordinal. A call on old message 40, ordinal 3 of session s, gets whatever id main gave to
        // (s, 3). The inner joins drop a call whose message is not in both files.
        st = conn.ExecScript(fmt::format(
            "INSERT INTO main.tool_calls (message_id, {}) SELECT nm.id, {} FROM old_db.tool_calls tc JOIN "
            "old_db.messages om ON om.id = tc.message_id JOIN main.messages nm ON nm.session_id = "
            "om.session_id AND "
            "nm.ordinal = om.ordinal WHERE tc.session_id IN (SELECT id FROM temp._orphaned_ids)",
            JoinPrefixed(tcols, ""), JoinPrefixed(tcols, "tc.")));
        if (!st.ok()) return base::Status::Wrap(st, "copying orphaned tool_calls");
        // Events refer to their call by session, message ordinal and call index rather than by
        // message id, so they need no translation.
        if (oldDBHasTable(conn, "tool_result_events")) {
          constexpr std::string_view kEventCols =
              "session_id, tool_call_message_ordinal, call_index, tool_use_id, agent_id, "
              "subagent_session_id, "
              "source, status, content, content_length, timestamp, event_index";
          st =
              conn.ExecScript(fmt::format("INSERT INTO main.tool_result_events ({0}) SELECT {0} FROM "
                                          "old_db.tool_result_events WHERE session_id IN (SELECT id FROM "
                                          "temp._orphaned_ids)",
                                          kEventCols));
          if (!st.ok()) return base::Status::Wrap(st, "copying orphaned tool_result_events");
        }
        // The carried sessions' analytics figures, from the rows they now have.
        std::vector<std::string> carried;
        {
          auto ids = conn.Prepare(
              "SELECT id FROM temp._orphaned_ids WHERE id IN (SELECT id FROM main.sessions) ORDER BY id");
          if (!ids.ok()) return base::Status::Wrap(ids.status(), "listing carried sessions");
          for (;;) {
            auto row = ids->Step();
            if (!row.ok()) return base::Status::Wrap(row.status(), "listing carried sessions");
            if (!*row) break;
            carried.push_back(ids->Text(0));
          }
        }
        // Comes after messages, tool calls and events, since the figures are computed from those
        // rows.
        for (const std::string& id : carried) {
          st = RefreshSessionFactsStep(conn, id);
          if (!st.ok()) return base::Status::Wrap(st, "copying orphaned sessions");
        }
        st = tx->Commit();
        if (!st.ok()) return base::Status::Wrap(st, "committing orphaned data");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        base::Logf("resync: copied {} orphaned sessions in {}", n,
                   base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)));
        return n;
      });
}

namespace {

// CopySessionMetadataFrom, with or without the pinned messages.
base::Status CopySessionMetadataParts(DB& db, const std::string& old_db_path, bool pins) {
  // The changes are made in one transaction, so a failure with pins leaves nothing behind and
  // SalvageFrom can call again without them. Sessions carried as orphans must already be in main:
  // stars and pins of absent sessions are passed over, and the updates match by id.
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [pins](sql::Conn& conn) -> base::Status {
        auto tx = sql::Tx::Begin(conn);
        if (!tx.ok()) return base::Status::Wrap(tx.status(), "begin metadata tx");
        // Older files may lack any of these. has_modified and has_markers choose how a user's
        // rename is told from a name that the parser wrote.
        const bool has_name = oldDBHasColumn(conn, "sessions", "display_name");
        const bool has_deleted = oldDBHasColumn(conn, "sessions", "deleted_at");
        const bool has_modified = oldDBHasColumn(conn, "sessions", "local_modified_at");
        const bool has_markers = oldDBHasTable(conn, "parser_display_names");

        base::Status st;
        if (has_deleted) {
          // The old value wins even when it is NULL, so a session that was not in the trash before
          // does not end up there now.
          st = stepExec(conn, "deleted_at",
                        "UPDATE main.sessions SET deleted_at = o.deleted_at FROM old_db.sessions o WHERE "
                        "o.id = main.sessions.id");
          if (!st.ok()) return base::Status::Wrap(st, "copying deleted_at");
        }
        if (has_name) {
          std::string renamed;
          // With both sources a session counts as renamed if it has a name and no marker, or if it
          // was modified and its name differs from the marker's. Marker "Fix login" and name "My
          // title" with a modified time is a rename; equal names are not. A modified session with
          // a marker and a NULL name also qualifies, so a name the user cleared stays cleared.
          if (has_modified && has_markers) {
            renamed =
                "SELECT o.id FROM old_db.sessions o LEFT JOIN old_db.parser_display_names om ON "
                "om.session_id = o.id "
                "WHERE (o.display_name IS NOT NULL AND om.session_id IS NULL) OR (o.local_modified_at IS NOT "
                "NULL AND "
                "o.local_modified_at != '' AND NOT (om.session_id IS NOT NULL AND COALESCE(o.display_name, "
                "'') = "
                "om.display_name))";
          } else if (has_modified) {
            // Without old markers a present name is taken as the user's. A modified session
            // without a name is included only when main has no parser marker for it, so a freshly
            // parsed name is not wiped by an old NULL.
            renamed =
                "SELECT o.id FROM old_db.sessions o WHERE o.display_name IS NOT NULL OR (o.local_modified_at "
                "IS NOT "
                "NULL AND o.local_modified_at != '' AND o.id NOT IN (SELECT session_id FROM "
                "main.parser_display_names))";
          } else {
            // With neither source to consult, having a name is the only evidence of a rename.
            renamed = "SELECT o.id FROM old_db.sessions o WHERE o.display_name IS NOT NULL";
          }
          // Kept as a table because two statements need the same set, and the DELETE below changes
          // a marker table that one form of the query reads.
          st = conn.ExecScript("CREATE TEMP TABLE _renamed_ids AS " + renamed);
          if (!st.ok()) return base::Status::Wrap(st, "copying display_name");
          // The name and its modified time move together, so the next carry-over reaches the same
          // verdict from this file.
          st = stepExec(
              conn, "display_name",
              std::string("UPDATE main.sessions SET display_name = o.display_name") +
                  (has_modified ? ", local_modified_at = o.local_modified_at" : "") +
                  " FROM old_db.sessions o WHERE o.id = main.sessions.id AND o.id IN (SELECT id FROM "
                  "temp._renamed_ids)");
          if (!st.ok()) {
            static_cast<void>(conn.ExecScript("DROP TABLE IF EXISTS temp._renamed_ids"));
            return base::Status::Wrap(st, "copying display_name");
          }
          // Without an old local_modified_at column only the name comparison
          // decides which markers go.
          const std::string modified_test =
              has_modified ? "(o.local_modified_at IS NOT NULL AND o.local_modified_at != '') OR " : "";
          // A carried rename must not keep a parser marker that no longer describes it. Suppose
          // main's marker says "Fix login", the carried name is "My title" and the modified time
          // is empty: with the marker kept, the next carry-over would match neither arm and lose
          // the rename. IS NOT compares NULL as a value, so a cleared name counts as different
          // too. An unmodified session whose name equals the marker keeps it.
          st = conn.ExecScript(
              "DELETE FROM main.parser_display_names WHERE session_id IN (SELECT o.id FROM old_db.sessions o "
              "JOIN "
              "temp._renamed_ids r ON r.id = o.id LEFT JOIN main.parser_display_names nm ON nm.session_id = "
              "o.id "
              "WHERE " +
              modified_test + "nm.session_id IS NULL OR o.display_name IS NOT nm.display_name)");
          // Dropped before the status is checked, so the table goes on both ways out.
          static_cast<void>(conn.ExecScript("DROP TABLE IF EXISTS temp._renamed_ids"));
          if (!st.ok()) return base::Status::Wrap(st, "clearing legacy display_name parser markers");
        }
        // The filter keeps a star from pointing at a session that main does not have.
        if (oldDBHasTable(conn, "starred_sessions")) {
          st = stepExec(conn, "starred_sessions",
                        "INSERT OR IGNORE INTO main.starred_sessions (session_id, created_at) SELECT "
                        "session_id, created_at FROM "
                        "old_db.starred_sessions WHERE session_id IN (SELECT id FROM main.sessions)");
          if (!st.ok()) return base::Status::Wrap(st, "copying starred sessions");
        }
        if (pins && oldDBHasTable(conn, "pinned_messages")) {
          // As with tool calls, the pin's message is found again by session and ordinal, because
          // main numbers its messages anew. A pin whose message is not in both files is left out.
          st = stepExec(
              conn, "pinned_messages",
              "INSERT OR IGNORE INTO main.pinned_messages (session_id, message_id, ordinal, note, "
              "created_at) "
              "SELECT p.session_id, nm.id, p.ordinal, p.note, p.created_at FROM old_db.pinned_messages p "
              "JOIN old_db.messages om ON om.id = p.message_id "
              "JOIN main.messages nm ON nm.session_id = om.session_id AND nm.ordinal = om.ordinal "
              "WHERE p.session_id IN (SELECT id FROM main.sessions)");
          if (!st.ok()) return base::Status::Wrap(st, "copying pinned messages");
        }
        return tx->Commit();
      });
}

}  // namespace

base::Status CopySessionMetadataFrom(DB& db, const std::string& old_db_path) {
  return CopySessionMetadataParts(db, old_db_path, /*pins=*/true);
}

// Copies the rows with their ids, status and JSON unchanged, and keeps main's row on a clash. It
// is a single statement, so it needs no explicit transaction to be all or nothing. An old file
// without a tasks table gives an error.
base::Status CopyTasksFrom(DB& db, const std::string& old_db_path) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [](sql::Conn& conn) -> base::Status {
        base::Status st = stepExec(
            conn, "tasks",
            "INSERT OR IGNORE INTO main.tasks (id, kind, status, title, project, agent, model, params_json, "
            "summary_json, result_json, ref_id, dedupe_key, error, created_at, started_at, completed_at) "
            "SELECT id, "
            "kind, status, title, project, agent, model, params_json, summary_json, result_json, ref_id, "
            "dedupe_key, "
            "error, created_at, started_at, completed_at FROM old_db.tasks");
        if (!st.ok()) return base::Status::Wrap(st, "copying tasks");
        return base::Status::OK();
      });
}

base::Status CopyRemainingTablesFrom(DB& db, const std::string& old_db_path) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [](sql::Conn& conn) -> base::Status {
        // One transaction spans the tables and the counters. CREATE TABLE is transactional in
        // SQLite, so a failure also undoes the tables made below.
        auto tx = sql::Tx::Begin(conn);
        if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning tables copy");
        base::Result<std::vector<std::string>> tables = tablesToCarryWhole(conn);
        if (!tables.ok()) return base::Status::Wrap(tables.status(), "listing tables to copy");
        for (const std::string& table : *tables) {
          // An unknown table is normally absent from main and is first made from the old
          // definition; a listed one usually exists and keeps main's definition.
          auto here =
              conn.QueryInt("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?", {table});
          base::Status st = here.ok() ? base::Status::OK() : here.status();
          if (st.ok() && !here->has_value()) st = createFromOldDefinition(conn, table);
          // An earlier error is passed on through columns, so the checks below see one combined
          // outcome and carriedColumns runs only against a table that exists.
          base::Result<std::string> columns =
              st.ok() ? carriedColumns(conn, table) : base::Result<std::string>(st);
          // Two tables with no column in common are not an error: there is nothing to insert, and
          // st stays OK.
          if (columns.ok() && !columns->empty()) {
            // Names read from the two files' own schemas.
            st = stepExec(conn, table,
                          fmt::format("INSERT OR IGNORE INTO main.\"{0}\" ({1}) SELECT {1} FROM "
                                      "old_db.\"{0}\"",
                                      table, *columns));
          } else if (!columns.ok()) {
            st = columns.status();
          }
          if (!st.ok()) return base::Wrapf(st, "copying table {}", table);
        }
        // Last, once every carried row is in: no counter ends below the
        // old file's, whatever the copies left it at.
        if (oldDBHasTable(conn, "sqlite_sequence") && [&] {
              auto v = conn.QueryInt("SELECT 1 FROM main.sqlite_master WHERE name = 'sqlite_sequence'");
              return v.ok() && v->has_value();
            }()) {
          // Counters only rise: old 120 against main 95 becomes 120, while main 130 stays. The
          // INSERT adds counters for tables that have no entry in main yet. Without this,
          // AUTOINCREMENT could hand out again the id of a row deleted from the old file.
          base::Status st = stepExec(
              conn, "sqlite_sequence",
              "UPDATE main.sqlite_sequence SET seq = o.seq FROM old_db.sqlite_sequence o WHERE o.name = "
              "main.sqlite_sequence.name AND o.seq > main.sqlite_sequence.seq; "
              "INSERT INTO main.sqlite_sequence (name, seq) SELECT o.name, o.seq FROM old_db.sqlite_sequence "
              "o "
              "WHERE o.name IN (SELECT name FROM main.sqlite_master WHERE type = 'table') AND o.name NOT IN "
              "(SELECT name FROM main.sqlite_sequence)");
          if (!st.ok()) return base::Status::Wrap(st, "copying id counters");
        }
        base::Status st = tx->Commit();
        if (!st.ok()) return base::Status::Wrap(st, "committing tables copy");
        return base::Status::OK();
      });
}

// Runs and their archive records go over in one transaction, so a failure in the second step also
// takes back the first. The two differ on a clash: main's run row stays, whereas its archive row
// is overwritten.
base::Status CopyRunsFrom(DB& db, const std::string& old_db_path) {
  return WithOldDB(
      db.WriteToken(), [&db] { return db.AcquireWriter(); }, old_db_path,
      [](sql::Conn& conn) -> base::Status {
        auto tx = sql::Tx::Begin(conn);
        if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning runs copy");
        base::Status st =
            stepExec(conn, "runs",
                     "INSERT OR IGNORE INTO main.runs (id, kind, backend, skill_slug, status, title, "
                     "project, params_json, "
                     "request_fingerprint, result_json, error, agent_session_ref, created_at, started_at, "
                     "completed_at) SELECT "
                     "id, kind, backend, skill_slug, status, title, project, params_json, "
                     "request_fingerprint, result_json, "
                     "error, agent_session_ref, created_at, started_at, completed_at FROM old_db.runs");
        if (!st.ok()) return base::Status::Wrap(st, "copying runs");
        auto has =
            conn.QueryInt("SELECT 1 FROM old_db.sqlite_master WHERE type='table' AND name='run_archives'");
        if (!has.ok()) return base::Status::Wrap(has.status(), "checking run archive table");
        // An old file without the archive table still carries its runs.
        if (has->has_value()) {
          // An archive record the rebuilt file already holds takes the old
          // file's delivery state: the old file saw every attempt.
          st = stepExec(
              conn, "run_archives",
              "INSERT INTO main.run_archives (run_id, payload_json, status, attempts, last_error, "
              "next_attempt_at, "
              "created_at, updated_at, completed_at) SELECT run_id, payload_json, status, attempts, "
              "last_error, "
              "next_attempt_at, created_at, updated_at, completed_at FROM old_db.run_archives WHERE true "
              "ON CONFLICT(run_id) DO UPDATE SET payload_json = excluded.payload_json, status = "
              "excluded.status, "
              "attempts = excluded.attempts, last_error = excluded.last_error, next_attempt_at = "
              "excluded.next_attempt_at, created_at = excluded.created_at, updated_at = excluded.updated_at, "
              "completed_at = excluded.completed_at");
          if (!st.ok()) return base::Status::Wrap(st, "copying run archives");
        }
        st = tx->Commit();
        if (!st.ok()) return base::Status::Wrap(st, "committing runs copy");
        return base::Status::OK();
      });
}

// Each part on its own, so that one that cannot be read costs only itself.
// Pins are read through the old file's messages, the largest table and so
// the likeliest to be damaged: when the metadata cannot be copied with
// them, it is copied without.
base::Status SalvageFrom(DB& db, const std::string& old_db_path) {
  std::vector<std::string> lost;
  // Set when a failure lies with the new index, where a later attempt may succeed, and not with
  // what the old file holds.
  bool index_failed = false;
  // Logs a failed part and notes it for the summary, then lets the run go on; a part that is OK
  // leaves no trace.
  auto part = [&](std::string_view what, const base::Status& st) {
    if (st.ok()) return;
    base::Logf("carry-over from {}: {}: {}", old_db_path, what, st.message());
    lost.push_back(fmt::format("{} ({})", what, st.message()));
    // Once set it stays set, so a later part that works cannot hide an earlier write failure.
    index_failed = index_failed || IsIndexIncomplete(st) || sql::IsDiskFull(st);
  };
  // The order matters: the exclusions must be in main before the orphans are chosen, or
  // permanently deleted sessions would be copied back.
  part("excluded sessions", CopyExcludedSessionsFrom(db, old_db_path));
  part("purging excluded sessions", db.PurgeExcludedSessions());
  part("insights", CopyInsightsFrom(db, old_db_path));
  part("tasks", CopyTasksFrom(db, old_db_path));
  part("runs", CopyRunsFrom(db, old_db_path));
  part("other tables", CopyRemainingTablesFrom(db, old_db_path));
  // Comes before the metadata, because stars and pins are taken only for sessions that main
  // already has.
  base::Result<int64_t> orphans = CopyOrphanedDataFrom(db, old_db_path);
  part("sessions whose sources are gone", orphans.status());
  if (orphans.ok() && *orphans > 0) {
    // Needed only when sessions arrived. A failure here is logged but not listed as lost, as the
    // rows themselves have been copied.
    if (base::Status linked = db.LinkSubagentSessions(); !linked.ok())
      base::Logf("carry-over from {}: relink subagent sessions: {}", old_db_path, linked.message());
  }
  // A first failure is put down to the pins, and its transaction has rolled back, so the second
  // call starts from unchanged rows. If that one succeeds, only the pins are reported; if it fails
  // too, both parts are listed.
  base::Status meta = CopySessionMetadataParts(db, old_db_path, /*pins=*/true);
  if (!meta.ok()) {
    part("pinned messages", meta);
    part("trash state, names and stars", CopySessionMetadataParts(db, old_db_path, /*pins=*/false));
  }
  // Done, as far as the old file can be read: unless the new index could
  // not be written, the next start does not try again.
  if (!index_failed) (void)db.env().Remove(db.Path() + "-carryover");
  // An error from here on is a report of what was left out; the parts that succeeded are already
  // committed.
  if (lost.empty()) return base::Status::OK();
  std::string text = fmt::format("carrying over from {}: not copied: ", old_db_path);
  // Joins the entries with "; ", so two losses read "insights (...); runs (...)".
  for (size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : "; ") + lost[i];
  return base::Status::Error(std::move(text));
}

}  // namespace tarnwick::db
