// The archive outbox: the due rows of `run_archives` and the dispatcher's and
// the user's transitions of one row. Every update of a delivery outcome is
// guarded by status "pending", so a user's retry and the dispatcher's mark
// are safe in either order.
#include "internal/base/json_writer.h"
#include "internal/db/db.h"
#include "internal/db/ledger/run_rows.h"
#include "internal/db/runs.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

// Both sentinels are returned without a wrapping prefix, while database errors get one. Callers
// recognise them with Is().
const base::Status kErrRunArchiveNotFound =
    base::NewSentinel(base::Status::Code::kNotFound, "run archive not found");
// The row exists, but its status rules out the requested transition.
const base::Status kErrRunArchiveNotPending = base::NewSentinel("run archive is not pending");

namespace {

constexpr int64_t kDefaultArchiveListLimit = 50;
constexpr int64_t kMaxArchiveListLimit = 500;

// The status of one outbox row read through `conn`; nullopt when missing.
base::Result<std::optional<std::string>> ArchiveStatus(sql::Conn& conn, std::string_view run_id) {
  // Runs on the caller's connection. After a guarded update that changed no row, this is the same
  // leased writer, so the lookup explains that very update.
  auto stmt = conn.Prepare("SELECT status FROM run_archives WHERE run_id = ?");
  base::Status st = stmt.ok() ? stmt->BindAll({run_id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->Text(0));
}

// Takes a connection, not a lease, so that GetRunArchive can use it on a reader and
// RetryRunArchive inside its open transaction.
base::Result<std::optional<RunArchive>> ReadArchive(sql::Conn& conn, std::string_view run_id) {
  auto stmt = conn.Prepare(std::string("SELECT ") + std::string(kRunArchiveColumns) +
                           " FROM run_archives WHERE run_id = ?");
  base::Status st = stmt.ok() ? stmt->BindAll({run_id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<RunArchive>();
  RunArchive a;
  TW_RETURN_IF_ERROR(ScanRunArchiveRow(*stmt, &a));
  return std::optional<RunArchive>(std::move(a));
}

}  // namespace

// Reads by position, so the order here must match kRunArchiveColumns. It writes straight into *a:
// after an error the record may be half filled, and the callers here then drop it.
base::Status ScanRunArchiveRow(const sql::Stmt& stmt, RunArchive* a) {
  TW_RETURN_IF_ERROR(stmt.RequiredText(0, &a->run_id));
  TW_RETURN_IF_ERROR(stmt.RequiredText(1, &a->payload_json));
  TW_RETURN_IF_ERROR(stmt.RequiredText(2, &a->status));
  a->attempts = stmt.Int(3);
  a->last_error = stmt.OptText(4);
  a->next_attempt_at = stmt.OptText(5);
  TW_RETURN_IF_ERROR(stmt.RequiredText(6, &a->created_at));
  TW_RETURN_IF_ERROR(stmt.RequiredText(7, &a->updated_at));
  a->completed_at = stmt.OptText(8);
  return base::Status::OK();
}

// Keys come out in the order of the calls, the same order in which ScanRunArchiveRow reads the
// columns.
std::string RunArchiveJSON(const RunArchive& a) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("run_id", a.run_id);
  w.KV("payload_json", a.payload_json);
  w.KV("status", a.status);
  w.KV("attempts", a.attempts);
  w.KV("last_error", a.last_error);
  w.KV("next_attempt_at", a.next_attempt_at);
  w.KV("created_at", a.created_at);
  w.KV("updated_at", a.updated_at);
  w.KV("completed_at", a.completed_at);
  w.EndObject();
  return w.Take();
}

// A row is due when it is pending and its next_attempt_at is NULL or has passed, so one that has
// never failed is due at once. Listing claims nothing: a row is returned again by later calls
// until a transition moves it out of this condition.
base::Result<std::vector<RunArchive>> RunLedger::ListPendingRunArchives(int64_t limit) {
  // Limits are clamped, not refused: 0 and -3 become 50, 501 becomes 500. A negative value must
  // not reach the query, because SQLite takes a negative LIMIT as no limit.
  if (limit <= 0) limit = kDefaultArchiveListLimit;
  if (limit > kMaxArchiveListLimit) limit = kMaxArchiveListLimit;
  auto lease = db_.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "list pending run archives");
  // next_attempt_at carries up to nine fraction digits and created_at exactly
  // three, so their texts do not sort by time ("...:02Z" after "...:02.5Z"):
  // rows are ordered by the instant itself.
  auto stmt = lease->conn().Prepare(
      std::string("SELECT ") + std::string(kRunArchiveColumns) +
      " FROM run_archives WHERE status = 'pending' AND "
      "(next_attempt_at IS NULL OR julianday(next_attempt_at) <= julianday('now')) "
      "ORDER BY julianday(COALESCE(next_attempt_at, created_at)), created_at, run_id LIMIT ?");
  base::Status st = stmt.ok() ? stmt->BindAll({limit}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "list pending run archives");
  std::vector<RunArchive> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "list pending run archives");
    if (!*row) break;
    RunArchive a;
    st = ScanRunArchiveRow(*stmt, &a);
    if (!st.ok()) return base::Status::Wrap(st, "scan pending run archive");
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<RunArchive> RunLedger::GetRunArchive(std::string_view run_id) {
  // An empty id gets the same answer as an unknown one, without a query.
  if (run_id.empty()) return kErrRunArchiveNotFound;
  auto lease = db_.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "get run archive");
  auto a = ReadArchive(lease->conn(), run_id);
  if (!a.ok()) return base::Status::Wrap(a.status(), "get run archive");
  if (!a->has_value()) return kErrRunArchiveNotFound;
  return std::move(**a);
}

// Makes a failed row due again at once: status returns to pending, and the error, the next attempt
// time and the completion time are cleared. attempts is kept, so a row that failed after 5
// attempts is pending with 5. A completed row is not matched by the update and is returned
// unchanged, with OK.
base::Result<RunArchive> RunLedger::RetryRunArchive(std::string_view run_id) {
  if (run_id.empty()) return kErrRunArchiveNotFound;
  TokenGuard token(db_.WriteToken());
  auto lease = db_.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "retry run archive begin");
  sql::Conn& conn = lease->conn();
  // The update and the read back share one transaction, so the returned record is what this call
  // left behind. The error returns below leave without Commit.
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "retry run archive begin");
  base::Status st = conn.Exec(
      "UPDATE run_archives SET status = 'pending', last_error = NULL, next_attempt_at = NULL, "
      "completed_at = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
      "WHERE run_id = ? AND status IN ('pending', 'failed')",
      {run_id});
  if (!st.ok()) return base::Status::Wrap(st, "retry run archive update");
  // The number of changed rows is not checked, since zero may just mean a completed row. This read
  // is what tells that case from a missing row, the one case reported as not found.
  auto a = ReadArchive(conn, run_id);
  if (!a.ok()) return base::Status::Wrap(a.status(), "retry run archive lookup");
  if (!a->has_value()) return kErrRunArchiveNotFound;
  st = tx->Commit();
  if (!st.ok()) return base::Status::Wrap(st, "retry run archive commit");
  return std::move(**a);
}

namespace {

// The guarded update of a pending outbox row and its diagnosis.
base::Status UpdatePendingRunArchive(DB& db, std::string_view sql, std::initializer_list<sql::Value> args,
                                     std::string_view run_id) {
  // The token is taken before the writer, as in the other writes here, and both are held until the
  // diagnosis is done. A writer that needs the token therefore cannot change the row between the
  // failed update and the lookup.
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "update run archive");
  auto changed = lease->conn().ExecChanges(sql, args);
  if (!changed.ok()) return base::Status::Wrap(changed.status(), "update run archive");
  // The WHERE clause asks for the id and for status pending, so zero changes has two possible
  // causes; the status lookup decides which one to report.
  if (*changed > 0) return base::Status::OK();
  auto status = ArchiveStatus(lease->conn(), run_id);
  if (!status.ok()) return base::Status::Wrap(status.status(), "update run archive lookup");
  if (!status->has_value()) return kErrRunArchiveNotFound;
  return kErrRunArchiveNotPending;
}

}  // namespace

// Counts one attempt and leaves the row pending, hidden from ListPendingRunArchives until
// next_attempt has passed. There is no upper bound on attempts here: giving up takes a separate
// call of MarkRunArchiveFailed.
base::Status RunLedger::RecordRunArchiveFailure(std::string_view run_id, std::string_view error,
                                                timeutil::Time next_attempt) {
  if (run_id.empty()) return base::Status::Error("record run archive failure: run id is required");
  if (error.empty()) return base::Status::Error("record run archive failure: error is required");
  // A real time is required because a NULL next_attempt_at means due now, which would drop the
  // delay between attempts.
  if (next_attempt.IsZero()) {
    return base::Status::Error("record run archive failure: next attempt time is required");
  }
  const std::string next = timeutil::Format(next_attempt);
  return UpdatePendingRunArchive(
      db_,
      "UPDATE run_archives SET attempts = attempts + 1, last_error = ?, next_attempt_at = ?, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE run_id = ? AND status = 'pending'",
      {error, next, run_id}, run_id);
}

namespace {

// Moves a pending row to target, completed or failed, and counts the final attempt. It does its
// own diagnosis instead of using UpdatePendingRunArchive, because a row already in the target
// status must give OK here.
base::Status MarkRunArchiveTerminal(DB& db, std::string_view run_id, std::string_view target,
                                    std::optional<std::string_view> error) {
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Wrapf(lease.status(), "mark run archive {}", target);
  sql::Conn& conn = lease->conn();
  // Without an error this binds NULL, and COALESCE then keeps the stored text: a row that failed
  // once with "timeout" and then completes still shows "timeout".
  sql::Value error_value = error ? sql::Value(*error) : sql::Value();
  auto changed = conn.ExecChanges(
      "UPDATE run_archives SET status = ?, attempts = attempts + 1, last_error = COALESCE(?, last_error), "
      "next_attempt_at = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
      "completed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE run_id = ? AND status = 'pending'",
      {target, error_value, run_id});
  if (!changed.ok()) return base::Wrapf(changed.status(), "mark run archive {}", target);
  if (*changed > 0) return base::Status::OK();
  // The update matched nothing, so the row is missing, already in the target status, or in the
  // other terminal status. Only the last of these gives kErrRunArchiveNotPending.
  auto status = ArchiveStatus(conn, run_id);
  if (!status.ok()) return base::Wrapf(status.status(), "mark run archive {} lookup", target);
  if (!status->has_value()) return kErrRunArchiveNotFound;
  // A repeat of the same outcome is harmless and counts no attempt.
  if (**status == target) return base::Status::OK();
  return kErrRunArchiveNotPending;
}

}  // namespace

base::Status RunLedger::MarkRunArchiveCompleted(std::string_view run_id) {
  if (run_id.empty()) return base::Status::Error("mark run archive completed: run id is required");
  return MarkRunArchiveTerminal(db_, run_id, kRunArchiveCompleted, std::nullopt);
}

// The error is stored only by the call that ends the pending state. A second call with "other"
// after "gone" returns OK, and last_error stays "gone".
base::Status RunLedger::MarkRunArchiveFailed(std::string_view run_id, std::string_view error) {
  if (run_id.empty()) return base::Status::Error("mark run archive failed: run id is required");
  if (error.empty()) return base::Status::Error("mark run archive failed: error is required");
  return MarkRunArchiveTerminal(db_, run_id, kRunArchiveFailed, error);
}

}  // namespace tarnwick::db
