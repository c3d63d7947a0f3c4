// Stars (a mark on a whole session) and pins (a mark with an optional note on
// one message). Both live in tables of their own, so re-syncs never touch
// them; writes hold the write token, reads use the reader pool.
#include "internal/db/sessions/stars_pins.h"

#include <set>

#include "internal/db/db.h"
#include "internal/db/db_impl.h"

namespace tarnwick::db {

namespace {

// Selecting the id from `sessions` makes an unknown id insert nothing instead of leaving a star
// without a session. A repeated star is ignored, so both cases report zero changes.
constexpr std::string_view kStarInsert =
    "INSERT OR IGNORE INTO starred_sessions (session_id) SELECT id FROM sessions WHERE id = ?";

// The scan functions read these by position, 0 to 5. A column added here shifts the joined ones,
// which start at 6 in ScanPinnedRowWithContent.
constexpr std::string_view kPinColumns = "p.id, p.session_id, p.message_id, p.ordinal, p.note, p.created_at";

base::Status ScanPinnedRow(const sql::Stmt& s, PinnedMessage* p) {
  p->id = s.Int(0);
  TW_RETURN_IF_ERROR(s.RequiredText(1, &p->session_id));
  p->message_id = s.Int(2);
  p->ordinal = s.Int(3);
  p->note = s.OptText(4);
  return s.RequiredText(5, &p->created_at);
}

// Needs the longer column list that ListPinnedMessages selects across sessions. The message is
// LEFT JOINed there, so a pin whose message row is gone still comes back, without content and
// role.
base::Status ScanPinnedRowWithContent(const sql::Stmt& s, PinnedMessage* p) {
  TW_RETURN_IF_ERROR(ScanPinnedRow(s, p));
  p->content = s.OptText(6);
  p->role = s.OptText(7);
  p->session_project = s.OptText(8);
  p->session_agent = s.OptText(9);
  p->session_display_name = s.OptText(10);
  p->session_first_message = s.OptText(11);
  return base::Status::OK();
}

}  // namespace

// True when the session is starred after the call, newly or from before; false when no such
// session is stored. The write token is held over both statements, so no other holder of it can
// write between the insert and the check.
base::Result<bool> DB::StarSession(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto n = lease->ExecChanges(kStarInsert, {id});
  if (!n.ok()) return base::Wrapf(n.status(), "starring session {}", id);
  if (*n > 0) return true;
  // Zero changes has two meanings, already starred or unknown id, and this lookup tells them
  // apart.
  auto found = lease->QueryInt("SELECT 1 FROM sessions WHERE id = ?", {id});
  if (!found.ok()) return base::Wrapf(found.status(), "checking session {}", id);
  return found->has_value();
}

// Deleting a star that is not there matches no row and still returns OK.
base::Status DB::UnstarSession(std::string_view id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  base::Status st = lease->Exec("DELETE FROM starred_sessions WHERE session_id = ?", {id});
  if (!st.ok()) return base::Wrapf(st, "unstarring session {}", id);
  return base::Status::OK();
}

base::Result<std::vector<std::string>> DB::ListStarredSessionIDs(const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  sql::ScopedContext scoped(lease.conn(), ctx);
  auto stmt = lease->Prepare("SELECT session_id FROM starred_sessions ORDER BY created_at DESC");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "listing starred sessions");
  std::vector<std::string> out;
  // A failure on the first step is reported as the listing failing; one on a later step goes up
  // without that prefix.
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return first ? base::Status::Wrap(row.status(), "listing starred sessions") : row.status();
    first = false;
    if (!*row) break;
    std::string id;
    base::Status st = stmt->RequiredText(0, &id);
    if (!st.ok()) return base::Status::Wrap(st, "scanning starred session");
    out.push_back(std::move(id));
  }
  return out;
}

// One transaction covers the whole list, and Commit is reached after the last id has gone in; an
// error returns before it. Unknown, repeated and already starred ids insert nothing and are no
// error. An empty list returns without waiting for the write token.
base::Status DB::BulkStarSessions(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Status::OK();
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning transaction");
  auto stmt = tx->Prepare(kStarInsert);
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "preparing statement");
  for (const std::string& id : ids) {
    base::Status st = stmt->BindAll({id});
    if (st.ok()) st = stmt->Exec();
    if (!st.ok()) return base::Wrapf(st, "starring session {}", id);
  }
  return tx->Commit();
}

// The ordinal is copied from the message row, and the WHERE on both ids makes a message of another
// session insert nothing. Pinning again keeps the existing row and its id but replaces the note,
// so passing no note clears the old one.
base::Result<int64_t> DB::PinMessage(std::string_view session_id, int64_t message_id,
                                     const std::optional<std::string>& note) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  base::Status st = lease->Exec(
      "INSERT INTO pinned_messages (session_id, message_id, ordinal, note) "
      "SELECT session_id, id, ordinal, ? FROM messages WHERE id = ? AND session_id = ? "
      "ON CONFLICT(session_id, message_id) DO UPDATE SET note = excluded.note",
      {note, message_id, session_id});
  if (!st.ok()) return base::Status::Wrap(st, "pinning message");
  // Read back by key because the statement above may have updated an existing pin instead of
  // inserting one.
  auto id = lease->QueryInt("SELECT id FROM pinned_messages WHERE session_id = ? AND message_id = ?",
                            {session_id, message_id});
  if (!id.ok()) return base::Status::Wrap(id.status(), "retrieving pin id");
  // 0 tells the caller that no pin is stored for the pair, as with an unknown message id; it does
  // not come back as an error.
  return id->value_or(0);
}

base::Status DB::UnpinMessage(std::string_view session_id, int64_t message_id) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  return lease->Exec("DELETE FROM pinned_messages WHERE session_id = ? AND message_id = ?",
                     {session_id, message_id});
}

// An empty `session_id` lists across sessions, without those in the trash and with at most the 500
// newest pins. A given id has neither limit, and its pins come without content, role or session
// fields.
base::Result<std::vector<PinnedMessage>> DB::ListPinnedMessages(const base::Context& ctx,
                                                                std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  bool across = session_id.empty();
  std::string query =
      across ? fmt::format("SELECT {}, m.content, m.role, s.project, s.agent, s.display_name, s.first_message "
                           "FROM pinned_messages p JOIN sessions s ON s.id = p.session_id "
                           "LEFT JOIN messages m ON m.id = p.message_id "
                           "WHERE s.deleted_at IS NULL ORDER BY p.created_at DESC LIMIT 500",
                           kPinColumns)
             : fmt::format("SELECT {} FROM pinned_messages p WHERE p.session_id = ? ORDER BY p.created_at DESC",
                           kPinColumns);
  auto stmt = lease->Prepare(query);
  // The query across sessions has no placeholder, so there is nothing to bind. The prepare result
  // is tested first, as `stmt` may hold no statement.
  base::Status st = stmt.ok() ? (across ? base::Status::OK() : stmt->BindAll({session_id})) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "listing pinned messages");
  std::vector<PinnedMessage> out;
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return first ? base::Status::Wrap(row.status(), "listing pinned messages") : row.status();
    first = false;
    if (!*row) break;
    PinnedMessage p;
    st = across ? ScanPinnedRowWithContent(*stmt, &p) : ScanPinnedRow(*stmt, &p);
    if (!st.ok()) return base::Status::Wrap(st, "scanning pinned message");
    out.push_back(std::move(p));
  }
  return out;
}

// A session that is unknown or has no pins gives an empty set, not an error.
base::Result<std::set<int64_t>> GetPinnedMessageIDs(DB& db, const base::Context& ctx,
                                                    std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, lease->Prepare("SELECT message_id FROM pinned_messages WHERE session_id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id}));
  std::set<int64_t> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    out.insert(stmt.Int(0));
  }
  return out;
}

}  // namespace tarnwick::db
