// Trash, restore, rename, permanent deletion and the prune command's
// candidates. Every permanent deletion records the id in excluded_sessions
// (never imported again) and pg_deletion_queue (deleted remotely by the next
// push) in the same transaction as the delete.
#include <span>

#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/list.h"
#include "internal/db/search.h"

namespace tarnwick::db {

namespace {

// DeleteSessions binds one parameter per id, and SQLite caps the parameters of one statement, so
// long id lists are cut into batches of this size.
constexpr size_t kDeleteBatch = 500;
// Spliced into the statement text rather than bound, because a bound value would be stored as this
// literal string instead of being evaluated. It yields UTC with milliseconds in a fixed-width
// form, so text order is time order.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

}  // namespace

// Moves a live session to the trash by stamping deleted_at; the row itself stays. An id that is
// unknown or already trashed matches no row and still gives OK, so the first deletion time
// survives repeated calls.
base::Status DB::SoftDeleteSession(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  // Argument {0} is used twice, and SQLite holds 'now' constant within one statement step, so both
  // columns get the same time.
  return lease->Exec(fmt::format("UPDATE sessions SET deleted_at = {0}, local_modified_at = {0} "
                                 "WHERE id = ? AND deleted_at IS NULL",
                                 kNow),
                     {id});
}

// Clears deleted_at and returns the number of rows changed: 1 for a trashed session, 0 for one
// that is live or unknown.
base::Result<int64_t> DB::RestoreSession(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  return lease->ExecChanges(
      fmt::format("UPDATE sessions SET deleted_at = NULL, local_modified_at = {} "
                  "WHERE id = ? AND deleted_at IS NOT NULL",
                  kNow),
      {id});
}

// Sets the display name of a live session, or clears it to NULL when name is nullopt. The new name
// and the removal of the parser's entry commit together.
base::Status DB::RenameSession(std::string_view id, const std::optional<std::string>& name) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(lease.conn()));
  TW_RETURN_IF_ERROR(tx.Exec(fmt::format("UPDATE sessions SET display_name = ?, local_modified_at = {} "
                                         "WHERE id = ? AND deleted_at IS NULL",
                                         kNow),
                             {name, id}));
  // Runs whether or not the update matched, so renaming a trashed session leaves its name alone
  // but still drops its parser_display_names row.
  TW_RETURN_IF_ERROR(tx.Exec("DELETE FROM parser_display_names WHERE session_id = ?", {id}));
  return tx.Commit();
}

// Returns the latest 500 deletions, newest first. EmptyTrash has no such limit, so it can delete
// sessions that this list did not show.
base::Result<std::vector<Session>> DB::ListTrashedSessions(const base::Context& ctx) {
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "querying trashed sessions");
  sql::ScopedContext scoped(lease->conn(), ctx);
  auto stmt = lease->conn().Prepare(fmt::format(
      "SELECT {} FROM sessions WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC LIMIT 500",
      kSessionColumns));
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "querying trashed sessions");
  return ScanSessionRows(*stmt);
}

// Permanently deletes one session only if it is in the trash, and returns 1 or 0 accordingly.
base::Result<int64_t> DB::DeleteSessionIfTrashed(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "begin delete-if-trashed tx");
  // The trash condition is part of the DELETE, so no separate check can go stale before the row is
  // removed. The statement goes through the lease but runs on the connection that tx was begun on,
  // so it belongs to that transaction.
  auto n = lease->ExecChanges("DELETE FROM sessions WHERE id = ? AND deleted_at IS NOT NULL", {id});
  if (!n.ok()) return base::Wrapf(n.status(), "deleting trashed session {}", id);
  if (*n == 0) return int64_t{0};  // the transaction rolls back on the way out
  // OR IGNORE lets an id that is already recorded pass without failing the deletion.
  base::Status st = tx->Exec("INSERT OR IGNORE INTO excluded_sessions (id) VALUES (?)", {id});
  if (!st.ok()) return base::Wrapf(st, "excluding session {}", id);
  st = tx->Exec("INSERT OR IGNORE INTO pg_deletion_queue (session_id) VALUES (?)", {id});
  if (!st.ok()) return base::Wrapf(st, "queuing pg deletion {}", id);
  st = tx->Commit();
  if (!st.ok()) return base::Status::Wrap(st, "commit delete-if-trashed");
  return *n;
}

// Deletes a session whether live or trashed. Unlike DeleteSessionIfTrashed it reports no count, so
// an unknown id simply gives OK.
base::Status DB::DeleteSession(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "begin delete tx");
  auto n = lease->ExecChanges("DELETE FROM sessions WHERE id = ?", {id});
  if (!n.ok()) return base::Wrapf(n.status(), "deleting session {}", id);
  // Ids are recorded only when a row was really removed; otherwise a mistyped id would be barred
  // from later import.
  if (*n > 0) {
    base::Status st = tx->Exec("INSERT OR IGNORE INTO excluded_sessions (id) VALUES (?)", {id});
    if (!st.ok()) return base::Wrapf(st, "excluding session {}", id);
    st = tx->Exec("INSERT OR IGNORE INTO pg_deletion_queue (session_id) VALUES (?)", {id});
    if (!st.ok()) return base::Wrapf(st, "queuing pg deletion {}", id);
  }
  return tx->Commit();
}

base::Result<int64_t> DB::EmptyTrash() {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "begin empty-trash tx");
  // Both inserts take their ids from the trashed rows, so they must run before the DELETE;
  // afterwards the SELECTs would find nothing to record.
  base::Status st =
      tx->Exec("INSERT OR IGNORE INTO excluded_sessions (id) SELECT id FROM sessions WHERE deleted_at IS NOT NULL");
  if (!st.ok()) return base::Status::Wrap(st, "excluding trashed sessions");
  st = tx->Exec(
      "INSERT OR IGNORE INTO pg_deletion_queue (session_id) SELECT id FROM sessions WHERE deleted_at IS NOT NULL");
  if (!st.ok()) return base::Status::Wrap(st, "queuing pg deletions");
  auto n = lease->ExecChanges("DELETE FROM sessions WHERE deleted_at IS NOT NULL");
  if (!n.ok()) return base::Status::Wrap(n.status(), "emptying trash");
  st = tx->Commit();
  if (!st.ok()) return base::Status::Wrap(st, "commit empty-trash");
  return *n;
}

// Deletes the given sessions, live or trashed, and returns how many rows existed. One transaction
// spans all batches, so a failure in a later batch also undoes the earlier ones. A repeated id
// counts once, since its row matches once within a batch and is gone for later batches.
base::Result<int64_t> DB::DeleteSessions(const std::vector<std::string>& ids) {
  if (ids.empty()) return int64_t{0};
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning transaction");
  int64_t total = 0;
  for (size_t start = 0; start < ids.size(); start += kDeleteBatch) {
    // The last batch is cut to what remains: 1001 ids give batches of 500, 500 and 1.
    std::span<const std::string> batch(ids.data() + start, std::min(kDeleteBatch, ids.size() - start));
    std::vector<sql::Value> args(batch.begin(), batch.end());
    std::string ph = sql::Placeholders(batch.size());
    // Selecting from sessions records only ids that have a row, and has to come before the batch's
    // DELETE.
    base::Status st = lease->Exec(
        fmt::format("INSERT OR IGNORE INTO excluded_sessions (id) SELECT id FROM sessions WHERE id IN ({})", ph),
        args);
    if (!st.ok()) return base::Status::Wrap(st, "excluding batch");
    st = lease->Exec(fmt::format("INSERT OR IGNORE INTO pg_deletion_queue (session_id) SELECT id FROM sessions "
                                 "WHERE id IN ({})",
                                 ph),
                     args);
    if (!st.ok()) return base::Status::Wrap(st, "queuing pg deletions");
    auto n = lease->ExecChanges(fmt::format("DELETE FROM sessions WHERE id IN ({})", ph), args);
    if (!n.ok()) return base::Status::Wrap(n.status(), "deleting batch");
    total += *n;
  }
  base::Status st = tx->Commit();
  if (!st.ok()) return base::Status::Wrap(st, "committing transaction");
  return total;
}

// Lists live sessions that match every given filter, latest activity first. Each predicate with a
// placeholder pushes its argument at the same time, because the values are bound by position.
base::Result<std::vector<Session>> DB::FindPruneCandidates(const PruneFilter& filter) {
  if (!filter.HasFilters()) return base::Status::Error("at least one filter is required");
  std::vector<std::string> preds = {"s.deleted_at IS NULL"};
  std::vector<SqlArg> args;
  if (!filter.project.empty()) {
    // Substring match with LIKE wildcards escaped, so "y_p" finds "my_proj" but not "myXproj".
    preds.push_back("s.project LIKE ? ESCAPE '\\'");
    args.emplace_back(fmt::format("%{}%", EscapeLike(filter.project)));
  }
  // Tests presence rather than value: a limit of 0 is a real filter that selects sessions without
  // any non-system user message.
  if (filter.max_messages) {
    preds.push_back(
        "(SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id AND m.role = 'user' AND m.is_system = 0) "
        "<= ?");
    args.emplace_back(*filter.max_messages);
  }
  // Last known activity: the end time, else the start, else creation. NULLIF turns empty strings
  // into NULL so that COALESCE passes over them.
  constexpr std::string_view kLast =
      "COALESCE(NULLIF(s.ended_at, ''), NULLIF(s.started_at, ''), s.created_at)";
  if (!filter.before.empty()) {
    // A text comparison, so a bare date works as a bound: "2025-01-01T00:00:00Z" sorts before
    // "2025-06-01".
    preds.push_back(fmt::format("{} < ?", kLast));
    args.emplace_back(filter.before);
  }
  if (!filter.first_message.empty()) {
    preds.push_back("s.first_message LIKE ? ESCAPE '\\'");
    // Only the end is open, which makes this a prefix match. SQLite's LIKE ignores ASCII case, so
    // "FIX" matches "fix the bug".
    args.emplace_back(EscapeLike(filter.first_message) + "%");
  }
  // Keeps out any session that another one names as parent. The subquery does not look at the
  // child's deleted_at, so a trashed child protects its parent too.
  preds.push_back("NOT EXISTS (SELECT 1 FROM sessions c WHERE c.parent_session_id = s.id)");
  std::string where;
  for (size_t i = 0; i < preds.size(); ++i) where += (i ? " AND " : "") + preds[i];
  std::string cols;
  {
    // Prefixes each column with the table alias: "id, project" becomes "s.id, s.project". The
    // split relies on ", " standing between columns and nowhere inside one.
    std::string list(kSessionColumns);
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(", ", start);
      std::string col = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      cols += (cols.empty() ? "s." : ", s.") + col;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
  }
  std::string query = fmt::format("SELECT {}, s.file_path, s.file_size FROM sessions s WHERE {} ORDER BY {} DESC",
                                  cols, where, kLast);
  auto lease = AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "finding prune candidates");
  std::vector<sql::Value> values = ArgValues(args);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(values) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "finding prune candidates");
  std::vector<Session> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    Session s;
    st = ScanSessionRow(*stmt, &s);
    if (!st.ok()) return base::Status::Wrap(st, "scanning prune candidate");
    // The two extra columns follow kSessionColumns, so these indexes hold only while that list has
    // exactly 26 entries (0 to 25). Changing the list means changing both numbers.
    s.file_path = stmt->OptText(26);
    s.file_size = stmt->OptInt(27);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnwick::db
