// The task history's housekeeping: closing tasks a previous process left
// running (the data directory's owner does this when it starts), and the
// one-time copy of stored insights into the history, run by Open.
#include "internal/db/tasks.h"

#include <sqlite3.h>

#include "internal/base/json_writer.h"
#include "internal/db/db.h"
#include "internal/db/ledger/task_rows.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// The key in the stats table whose nonzero value says that the copy is complete. With another text
// here, BackfillInsightTasks would go through the insights of existing indexes again.
constexpr std::string_view kInsightTasksMarker = "tasks_insights_backfill_v1";

// The columns of one task insert, in order; created_at "" means now.
constexpr std::string_view kInsertTaskSQL = R"sql(
INSERT INTO tasks (kind, status, title, project, agent, model, params_json, summary_json, result_json,
                   ref_id, dedupe_key, error, created_at, started_at, completed_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,
        COALESCE(NULLIF(?, ''), strftime('%Y-%m-%dT%H:%M:%fZ','now')), ?, ?))sql";

// A duplicate dedupe key within a kind, told by SQLite's own result code.
bool IsUniqueConstraint(const base::Status& st) {
  // As() finds the SQLite error beneath the text that InsertTaskLocked wraps around it, and gives
  // null for a failure of another origin. The extended code is needed because plain
  // SQLITE_CONSTRAINT also covers NOT NULL, CHECK and foreign key failures.
  const auto* e = st.As<sql::SqliteError>();
  return e != nullptr && e->extended_code() == SQLITE_CONSTRAINT_UNIQUE;
}

// The first match wins: an agent analysis gets its fixed title whatever its dates, and an insight
// without a start date is just "Insight". January 1 to January 7 shows both dates, while a start
// equal to the end shows the day once.
std::string InsightTaskTitle(const Insight& in) {
  if (in.type == "agent_analysis") return "Agent analysis insight";
  if (in.date_from.empty()) return "Insight";
  if (in.date_from != in.date_to) return "Activity insight " + in.date_from + " \u2013 " + in.date_to;
  return "Activity insight " + in.date_from;
}

// Writes an explicit null for an absent value, so the object has the same keys for each insight.
void StringOrNull(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// Both objects are written with their keys in ascending byte order.
std::string InsightParamsJSON(const Insight& in) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("agent", in.agent);
  w.KV("date_from", in.date_from);
  w.KV("date_to", in.date_to);
  // The prompt's text is not copied, only whether there is any: NULL and an empty prompt both give
  // false.
  w.KV("has_prompt", in.prompt.has_value() && !in.prompt->empty());
  StringOrNull(w, "project", in.project);
  w.KV("type", in.type);
  w.EndObject();
  return w.Take();
}

std::string InsightSummaryJSON(const Insight& in) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("agent", in.agent);
  // size() counts bytes, not characters, so text outside ASCII counts for more than its visible
  // length.
  w.KV("content_length", static_cast<int64_t>(in.content.size()));
  w.KV("date_from", in.date_from);
  w.KV("date_to", in.date_to);
  StringOrNull(w, "model", in.model);
  w.KV("type", in.type);
  w.EndObject();
  return w.Take();
}

}  // namespace

// The values are bound by position, so their order must match the column list of kInsertTaskSQL.
// An absent optional is stored as NULL.
base::Result<int64_t> InsertTaskLocked(sql::Conn& conn, const Task& t) {
  base::Status st =
      conn.Exec(kInsertTaskSQL,
                {t.kind, t.status, t.title, t.project, t.agent, t.model, t.params_json, t.summary_json,
                 t.result_json, t.ref_id, t.dedupe_key, t.error, t.created_at, t.started_at, t.completed_at});
  if (!st.ok()) return base::Status::Wrap(st, "inserting task");
  // SQLite keeps the last row id per connection. It is this task's id only while nobody else
  // inserts on `conn` in between, which the write token held by the caller prevents.
  return conn.LastInsertRowId();
}

// Closes each row marked running without asking whose it is, so a call made while another process
// works on the same index would cancel that process's tasks too. An end time or error text already
// present is kept; NULL and '' both count as no error.
base::Status CancelStaleRunningTasks(DB& db) {
  // Taken before the writer lease and declared first, so it is also released last, after the lease
  // has been given back.
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  base::Status st = lease.ok() ? lease->conn().Exec(R"sql(
UPDATE tasks SET
  status = 'canceled',
  completed_at = COALESCE(completed_at, strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  error = CASE WHEN error IS NULL OR error = '' THEN ? ELSE error END
WHERE status = 'running')sql",
                                                    {kTaskInterruptedByRestart})
                               : lease.status();
  if (!st.ok()) return base::Status::Wrap(st, "canceling stale running tasks");
  return base::Status::OK();
}

// Opens no transaction around its inserts, so it can stop with only some insights copied. The
// marker is therefore written last: a later call starts from the beginning, and the unique dedupe
// key makes it pass over the tasks already there.
base::Status BackfillInsightTasks(DB& db) {
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "probing task backfill marker");
  sql::Conn& conn = lease->conn();

  // A missing row and a value of 0 both count as not done, so setting the value to 0 asks for
  // another run.
  auto done = conn.QueryInt("SELECT COUNT(*) FROM stats WHERE key = ? AND value != 0", {kInsightTasksMarker});
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing task backfill marker");
  if (done->value_or(0) > 0) return base::Status::OK();

  // Every row is read before the first insert: the writer pool has one
  // connection, and the statement is finalized before writing.
  std::vector<Insight> insights;
  {
    auto stmt = conn.Prepare(
        "SELECT id, type, date_from, date_to, project, agent, model, prompt, content, created_at "
        "FROM insights ORDER BY id");
    if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "querying insights for task backfill");
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
      if (!row) break;
      Insight in;
      in.id = stmt->Int(0);
      // `st` keeps the first failure: once it is bad, the later required columns are not read, and
      // one check after the last column covers them all.
      base::Status st = stmt->RequiredText(1, &in.type);
      if (st.ok()) st = stmt->RequiredText(2, &in.date_from);
      if (st.ok()) st = stmt->RequiredText(3, &in.date_to);
      in.project = stmt->OptText(4);
      if (st.ok()) st = stmt->RequiredText(5, &in.agent);
      in.model = stmt->OptText(6);
      in.prompt = stmt->OptText(7);
      if (st.ok()) st = stmt->RequiredText(8, &in.content);
      if (st.ok()) st = stmt->RequiredText(9, &in.created_at);
      if (!st.ok()) return base::Status::Wrap(st, "scanning insight for task backfill");
      insights.push_back(std::move(in));
    }
  }

  for (const Insight& in : insights) {
    std::string id = std::to_string(in.id);
    Task t;
    t.kind = std::string(kTaskKindInsight);
    t.status = std::string(kTaskStatusSucceeded);
    t.title = InsightTaskTitle(in);
    t.project = in.project;
    t.agent = in.agent;
    t.model = in.model;
    t.params_json = InsightParamsJSON(in);
    t.summary_json = InsightSummaryJSON(in);
    t.ref_id = id;
    // Names the insight the task came from: insight 4 gives "insight:4". A rerun recognises copied
    // insights by this text, so a change in its form would copy them a second time.
    t.dedupe_key = "insight:" + id;
    // An insight carries a single time, which serves as creation, start and end alike.
    t.created_at = in.created_at;
    t.started_at = in.created_at;
    t.completed_at = in.created_at;
    auto inserted = InsertTaskLocked(conn, t);
    // An insight whose task exists already (an earlier, interrupted run).
    if (!inserted.ok() && !IsUniqueConstraint(inserted.status())) {
      // Returns before the marker is set, so the next run tries again.
      return inserted.status();
    }
  }

  base::Status st =
      conn.Exec("INSERT INTO stats (key, value) VALUES (?, 1) ON CONFLICT(key) DO UPDATE SET value = 1",
                {kInsightTasksMarker});
  if (!st.ok()) return base::Status::Wrap(st, "marking task backfill complete");
  return base::Status::OK();
}

}  // namespace tarnwick::db
