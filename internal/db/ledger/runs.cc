// The run ledger: admission, start, completion, annotation and single reads
// of `runs`. Every write holds the write token for its whole statement
// sequence; AdmitRun alone waits for it with the caller's context.
#include "internal/db/runs.h"

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/db/constants.h"
#include "internal/db/db.h"
#include "internal/db/ledger/run_rows.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

// These four outcomes are returned from this file unwrapped. A missing run is kNotFound, while the
// other three are kConflict.
const base::Status kErrRunNotFound = base::NewSentinel(base::Status::Code::kNotFound, "run not found");
const base::Status kErrRunIdempotencyConflict =
    base::NewSentinel(base::Status::Code::kConflict, "run idempotency key conflicts with persisted input");
const base::Status kErrAgentSessionActiveRun =
    base::NewSentinel(base::Status::Code::kConflict, "agent session already has an active run");
const base::Status kErrRunCompletionConflict =
    base::NewSentinel(base::Status::Code::kConflict, "run completion conflicts with persisted state");

namespace {

// Gives the write token back on every way out of a scope that took it with
// LockContext.
class AdoptedToken {
 public:
  // Does not lock: the caller must already hold the token. Building it after a failed LockContext
  // would release a token that was never taken.
  explicit AdoptedToken(ContextMutex& mu) : mu_(mu) {}
  ~AdoptedToken() { mu_.Unlock(); }
  AdoptedToken(const AdoptedToken&) = delete;
  AdoptedToken& operator=(const AdoptedToken&) = delete;

 private:
  ContextMutex& mu_;
};

// AdmitRun uses this to tell an insert cut short by its context, whose result is unknown, from one
// that plainly failed.
bool IsContextEnd(const base::Status& st) {
  return st.IsCancelled() || st.IsDeadlineExceeded();
}

// The checks of a new run, in their fixed order.
base::Status ValidateRunInsert(const Run& run) {
  if (run.id.empty() || run.kind.empty() || run.backend.empty()) {
    return base::Status::Error("insert run: id, kind, and backend are required");
  }
  TW_RETURN_IF_ERROR(CheckRunInsertStatus(run.status));
  // An absent params_json passes, while a present one is checked even when it is an empty text.
  if (run.params_json && !base::IsValidJson(*run.params_json)) {
    return base::Status::Error("insert run: params_json is not valid JSON");
  }
  return base::Status::OK();
}

// The insert itself: ten columns, NULL for every absent optional field.
base::Status InsertRunRow(sql::Conn& conn, const Run& run) {
  // created_at is not among the columns, so a time set in run is not written and the table's
  // default applies. The result, error and later times are left out as well.
  base::Status st = conn.Exec(
      "INSERT INTO runs (id, kind, backend, skill_slug, status, title, project, params_json, "
      "request_fingerprint, agent_session_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {run.id, run.kind, run.backend, run.skill_slug, run.status, run.title, run.project, run.params_json,
       run.request_fingerprint, run.agent_session_ref});
  if (!st.ok()) return base::Status::Wrap(st, "insert run");
  return base::Status::OK();
}

// CompleteRun stores an empty text as NULL, so a stored NULL matches an empty request. A stored
// "x" matches only "x", and a stored empty text matches nothing.
bool SameOptional(const std::optional<std::string>& stored, const std::string& requested) {
  if (!stored) return requested.empty();
  return !requested.empty() && *stored == requested;
}

// Whether the stored terminal state (outbox row included) is the one the
// request asks for.
base::Result<bool> CompletionMatches(sql::Conn& conn, std::string_view id, const RunCompletion& c) {
  auto stmt = conn.Prepare("SELECT status, result_json, error, completed_at FROM runs WHERE id = ?");
  // A failed prepare or bind is carried into row, so the one check below covers all three steps.
  base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return base::Status::Wrap(row.status(), "complete run lookup");
  if (!*row) return kErrRunNotFound;
  std::string status = stmt->Text(0);
  std::optional<std::string> result = stmt->OptText(1);
  std::optional<std::string> error = stmt->OptText(2);
  bool completed = !stmt->IsNull(3);
  // The columns were copied out first, because SQLite's column data does not outlive a reset.
  stmt->Reset();
  if (status != c.status || !completed || !SameOptional(result, c.result_json) ||
      !SameOptional(error, c.error)) {
    return false;
  }
  // The payload is compared as text, so the same JSON with other spacing does not match. A missing
  // outbox row matches only a request that has no archive.
  auto archive = conn.Prepare("SELECT payload_json FROM run_archives WHERE run_id = ?");
  st = archive.ok() ? archive->BindAll({id}) : archive.status();
  row = st.ok() ? archive->Step() : base::Result<bool>(st);
  if (!row.ok()) return base::Status::Wrap(row.status(), "complete run archive lookup");
  if (!*row) return c.archive_json.empty();
  return !c.archive_json.empty() && archive->TextView(0) == c.archive_json;
}

}  // namespace

// Returns errors without a prefix, so each caller adds its own, such as "get run" or "admit run
// lookup". It works on the caller's connection, which lets AdmitRun read under the writer lease it
// already holds.
base::Result<std::optional<Run>> ReadRunByID(sql::Conn& conn, std::string_view id) {
  auto stmt = conn.Prepare(std::string("SELECT ") + std::string(kRunColumns) + " FROM runs WHERE id = ?");
  base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<Run>();
  Run run;
  TW_RETURN_IF_ERROR(ScanRunRow(*stmt, &run));
  return std::optional<Run>(std::move(run));
}

// The indexes follow the order of kRunColumns, so a column added or moved there must change here
// too. The id, kind, backend, status and created_at are required. An error at one of them leaves
// run partly filled, so callers must drop it.
base::Status ScanRunRow(const sql::Stmt& stmt, Run* run) {
  TW_RETURN_IF_ERROR(stmt.RequiredText(0, &run->id));
  TW_RETURN_IF_ERROR(stmt.RequiredText(1, &run->kind));
  TW_RETURN_IF_ERROR(stmt.RequiredText(2, &run->backend));
  run->skill_slug = stmt.OptText(3);
  TW_RETURN_IF_ERROR(stmt.RequiredText(4, &run->status));
  run->title = stmt.OptText(5);
  run->project = stmt.OptText(6);
  run->params_json = stmt.OptText(7);
  run->request_fingerprint = stmt.OptText(8);
  run->result_json = stmt.OptText(9);
  run->error = stmt.OptText(10);
  run->agent_session_ref = stmt.OptText(11);
  TW_RETURN_IF_ERROR(stmt.RequiredText(12, &run->created_at));
  run->started_at = stmt.OptText(13);
  run->completed_at = stmt.OptText(14);
  return base::Status::OK();
}

// Writes fourteen of the fifteen columns: request_fingerprint is left out. params_json and
// result_json go through the same call as the title, so they are not nested as JSON objects.
std::string RunJSON(const Run& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("id", r.id);
  w.KV("kind", r.kind);
  w.KV("backend", r.backend);
  w.KV("skill_slug", r.skill_slug);
  w.KV("status", r.status);
  w.KV("title", r.title);
  w.KV("project", r.project);
  w.KV("params_json", r.params_json);
  w.KV("result_json", r.result_json);
  w.KV("error", r.error);
  w.KV("agent_session_ref", r.agent_session_ref);
  w.KV("created_at", r.created_at);
  w.KV("started_at", r.started_at);
  w.KV("completed_at", r.completed_at);
  w.EndObject();
  return w.Take();
}

namespace {

// One update of a run under the write token; no row changed is
// kErrRunNotFound.
base::Status UpdateRun(DB& db, std::string_view sql, std::initializer_list<sql::Value> args) {
  // The token is taken before the writer lease. Destruction runs in reverse, so the lease goes
  // back while the token is still held.
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "update run");
  auto changed = lease->conn().ExecChanges(sql, args);
  if (!changed.ok()) return base::Status::Wrap(changed.status(), "update run");
  // SQLite counts a matched row as changed even when the new value equals the old one, so zero
  // means that no row has this id.
  if (*changed == 0) return kErrRunNotFound;
  return base::Status::OK();
}

}  // namespace

void RunLedger::SetRunInsertHookForTesting(std::function<base::Status()> hook) {
  std::lock_guard lock(hook_mu_);
  insert_hook_ = std::move(hook);
}

// Validation comes before the token, so a bad run never waits for other writers. Unlike AdmitRun,
// this looks up neither the id nor the session first, and a constraint failure comes back as the
// insert's error.
base::Status RunLedger::InsertRun(const Run& run) {
  TW_RETURN_IF_ERROR(ValidateRunInsert(run));
  TokenGuard token(db_.WriteToken());
  auto lease = db_.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "insert run");
  return InsertRunRow(lease->conn(), run);
}

// Admission that can be repeated: the id names the run and the fingerprint tells a repeat from a
// clash. The flag in the result is true when this call inserted the row and false when the row was
// already there. After a plain insert the candidate is returned as it was given, without the
// values the table filled in.
base::Result<RunLedger::AdmitResult> RunLedger::AdmitRun(const base::Context& ctx, const Run& candidate) {
  TW_RETURN_IF_ERROR(ValidateRunInsert(candidate));
  if (!candidate.request_fingerprint || candidate.request_fingerprint->empty()) {
    return base::Status::Error("admit run: request fingerprint is required");
  }
  // On failure the token is not held, so this must return before the AdoptedToken below exists.
  TW_RETURN_IF_ERROR(db_.WriteToken().LockContext(ctx));
  AdoptedToken token(db_.WriteToken());
  // The token can be granted in the same instant the context ends.
  if (ctx.Done()) return ctx.Err();

  auto lease = db_.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "admit run lookup");
  sql::Conn& conn = lease->conn();
  const std::string& fingerprint = *candidate.request_fingerprint;
  {
    // Ties the statements of this block to the caller's context. The block ends before the lease
    // is given back.
    sql::ScopedContext scoped(conn, ctx);
    auto stored = ReadRunByID(conn, candidate.id);
    if (!stored.ok()) return base::Status::Wrap(stored.status(), "admit run lookup");
    // This comes before the session check on purpose of order: a repeat of a run that is still
    // active would otherwise find its own row and be refused as a busy session.
    if (stored->has_value()) {
      const Run& existing = **stored;
      // Byte for byte: a fingerprint is never normalised.
      if (!existing.request_fingerprint || *existing.request_fingerprint != fingerprint) {
        return kErrRunIdempotencyConflict;
      }
      return AdmitResult{existing, false};
    }
    // The limit is one active run per kind and session, so a chat run and an insight run may share
    // session "S". A run with no session reference, or an empty one, is not limited. The token is
    // held from this lookup to the insert, so no other ledger write can come in between.
    if (candidate.agent_session_ref && !candidate.agent_session_ref->empty()) {
      auto busy = conn.QueryInt(
          "SELECT 1 FROM runs WHERE kind = ? AND agent_session_ref = ? AND status IN ('pending', 'running') "
          "LIMIT 1",
          {candidate.kind, *candidate.agent_session_ref});
      if (!busy.ok()) return base::Status::Wrap(busy.status(), "admit run active-session lookup");
      if (busy->has_value()) return kErrAgentSessionActiveRun;
    }
    base::Status st = InsertRunRow(conn, candidate);
    if (st.ok()) {
      std::function<base::Status()> hook;
      {
        // The hook is copied under its lock and called after the lock is released, so a hook may
        // itself call SetRunInsertHookForTesting without a deadlock.
        std::lock_guard lock(hook_mu_);
        hook = insert_hook_;
      }
      // Runs after the row was written, so an error from the hook stands for an insert that landed
      // but reported a failure.
      if (hook) st = base::Status::Wrap(hook(), "insert run");
    }
    if (st.ok()) return AdmitResult{candidate, true};
    // Other errors are returned at once; only an ended context leaves it open whether the row was
    // written.
    if (!IsContextEnd(st)) return st;
    // The context ended during the insert: the row may still have landed.
    // Read it back below, with no deadline.
    conn.set_context(nullptr);
    auto landed = ReadRunByID(conn, candidate.id);
    // The first lookup found no row with this id and the token has been held since, so a row with
    // the same fingerprint is this call's own and counts as inserted. Otherwise the context's
    // error is returned.
    if (landed.ok() && landed->has_value() && (*landed)->request_fingerprint &&
        *(*landed)->request_fingerprint == fingerprint) {
      return AdmitResult{**landed, true};
    }
    return st;
  }
}

// The time is taken from SQLite's clock in UTC with three decimals, as in
// 2026-03-01T10:00:00.123Z, the same form CompleteRun uses for completed_at.
base::Status RunLedger::MarkRunStarted(std::string_view id) {
  return UpdateRun(
      db_,
      "UPDATE runs SET status = 'running', started_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?",
      {id});
}

base::Status RunLedger::SetRunAgentSessionRef(std::string_view id, std::string_view ref) {
  // A bound empty text stays an empty text, never NULL.
  return UpdateRun(db_, "UPDATE runs SET agent_session_ref = ? WHERE id = ?", {ref, id});
}

base::Status RunLedger::SetRunTitle(std::string_view id, std::string_view title) {
  return UpdateRun(db_, "UPDATE runs SET title = ? WHERE id = ?", {title, id});
}

// Moves an active run to a terminal status and, when there is an archive payload, queues it in the
// outbox. An exact repeat of an earlier completion returns OK without writing again, so a caller
// unsure of the first outcome can call once more with the same values.
base::Status RunLedger::CompleteRun(std::string_view id, const RunCompletion& c) {
  // Only the four terminal statuses pass; 'pending' and 'running' are refused here, before the
  // token is taken.
  if (c.status != kRunStatusCompleted && c.status != kRunStatusFailed && c.status != kRunStatusAborted &&
      c.status != kRunStatusInterrupted) {
    return base::Errorf("complete run: invalid terminal status {}", base::Quote(c.status));
  }
  if (!c.result_json.empty() && !base::IsValidJson(c.result_json)) {
    return base::Status::Error("complete run: result_json is not valid JSON");
  }
  if (!c.archive_json.empty() && !base::IsValidJson(c.archive_json)) {
    return base::Status::Error("complete run: archive_json is not valid JSON");
  }
  TokenGuard token(db_.WriteToken());
  auto lease = db_.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "complete run begin");
  sql::Conn& conn = lease->conn();
  // Puts the status change and the outbox row in one transaction, so a run is never stored as
  // finished while its archive row failed to go in.
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "complete run begin");
  // The status condition in the WHERE decides which completion wins. The first call changes one
  // row; a later one finds the run terminal, changes none and goes on to the comparison below.
  auto changed = conn.ExecChanges(
      "UPDATE runs SET status = ?, result_json = ?, error = ?, "
      "completed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
      "WHERE id = ? AND status IN ('pending', 'running')",
      {c.status, sql::NullIfEmpty(c.result_json), sql::NullIfEmpty(c.error), id});
  if (!changed.ok()) return base::Status::Wrap(changed.status(), "complete run update");
  // An empty archive_json adds no outbox row. A failed insert returns before Commit, which leaves
  // the run active.
  if (*changed > 0) {
    if (!c.archive_json.empty()) {
      base::Status st =
          conn.Exec("INSERT INTO run_archives (run_id, payload_json, status) VALUES (?, ?, 'pending')",
                    {id, c.archive_json});
      if (!st.ok()) return base::Status::Wrap(st, "complete run archive");
    }
    base::Status st = tx->Commit();
    if (!st.ok()) return base::Status::Wrap(st, "complete run commit");
    return base::Status::OK();
  }
  // Nothing changed: an identical repeat succeeds, anything else conflicts.
  // The transaction is rolled back when tx goes out of scope.
  TW_ASSIGN_OR_RETURN(bool same, CompletionMatches(conn, id, c));
  if (same) return base::Status::OK();
  // An unknown id does not reach this line: CompletionMatches has already returned kErrRunNotFound
  // for it.
  return kErrRunCompletionConflict;
}

// Uses the reader pool and takes no write token, so it does not wait for a writer that holds the
// token.
base::Result<Run> RunLedger::GetRun(std::string_view id) {
  auto lease = db_.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "get run");
  auto run = ReadRunByID(lease->conn(), id);
  if (!run.ok()) return base::Status::Wrap(run.status(), "get run");
  if (!run->has_value()) return kErrRunNotFound;
  return std::move(**run);
}

// Marks every pending or running run as interrupted and returns how many there were. It does not
// look at age, so a run admitted a moment ago is ended too; call it only while no run is being
// worked on. A later CompleteRun for such a run gets kErrRunCompletionConflict unless it asks for
// exactly the stored state.
base::Result<int64_t> RunLedger::ReconcileStaleRuns() {
  TokenGuard token(db_.WriteToken());
  auto lease = db_.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "reconcile stale runs");
  // COALESCE keeps an error that is already stored and fills in the restart text only where the
  // column is NULL.
  auto changed = lease->conn().ExecChanges(
      "UPDATE runs SET status = 'interrupted', error = COALESCE(error, ?), "
      "completed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE status IN ('pending', 'running')",
      {kRunInterruptedByRestart});
  if (!changed.ok()) return base::Status::Wrap(changed.status(), "reconcile stale runs");
  return *changed;
}

}  // namespace tarnwick::db
