// The write side of `sessions` as the sync engine sees it, and the small
// reads its skip checks, incremental appends and lookups rest on.
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/db/automated.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/parser/claude/claude.h"

namespace tarnwick::db {

namespace {

// Re-syncs overwrite the parser's facts but keep what the user owns: the
// name (unless no name is stored and the user never touched the session),
// the trash state, the local-modification time and the risk columns.
constexpr std::string_view kUpsertSessionSQL = R"sql(
INSERT INTO sessions (
  id, project, machine, agent, first_message, display_name, started_at, ended_at,
  message_count, user_message_count, parent_session_id, relationship_type, git_branch,
  source_session_id, source_version, malformed_lines, is_truncated, total_output_tokens,
  peak_context_tokens, has_total_output_tokens, has_peak_context_tokens, is_automated,
  cwd, termination_status, file_path, file_size, file_mtime, file_hash)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
  project = excluded.project,
  machine = excluded.machine,
  agent = excluded.agent,
  first_message = excluded.first_message,
  display_name = CASE
    WHEN sessions.local_modified_at IS NOT NULL AND sessions.local_modified_at != '' THEN sessions.display_name
    ELSE COALESCE(sessions.display_name, excluded.display_name)
  END,
  started_at = excluded.started_at,
  ended_at = excluded.ended_at,
  message_count = excluded.message_count,
  user_message_count = excluded.user_message_count,
  parent_session_id = excluded.parent_session_id,
  relationship_type = excluded.relationship_type,
  git_branch = excluded.git_branch,
  source_session_id = excluded.source_session_id,
  source_version = excluded.source_version,
  malformed_lines = excluded.malformed_lines,
  is_truncated = excluded.is_truncated,
  total_output_tokens = excluded.total_output_tokens,
  peak_context_tokens = excluded.peak_context_tokens,
  has_total_output_tokens = excluded.has_total_output_tokens,
  has_peak_context_tokens = excluded.has_peak_context_tokens,
  is_automated = excluded.is_automated,
  cwd = COALESCE(excluded.cwd, sessions.cwd),
  termination_status = COALESCE(excluded.termination_status, sessions.termination_status),
  file_path = excluded.file_path,
  file_size = excluded.file_size,
  file_mtime = excluded.file_mtime,
  file_hash = excluded.file_hash
)sql";

}  // namespace

// Prepares `sql` into `slot` on the first call and hands back that same statement on later ones.
// Once the slot is filled, `conn` and `sql` are no longer looked at, so a slot must stay with one
// connection and one text. The pointer leads into the slot and is good only while the slot keeps
// its statement.
base::Result<sql::Stmt*> CachedStatement(sql::Conn& conn, std::optional<sql::Stmt>& slot,
                                         std::string_view sql) {
  if (!slot) {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(sql));
    slot.emplace(std::move(stmt));
  }
  return &*slot;
}

// Looks up the exclusion list, writes the row, then refiles sub-agents if asked to. It opens no
// transaction of its own; its writes belong to whatever the caller has open. A caller with many
// sessions passes one WriteStatements so that both statements are prepared once; with nullptr they
// last for this call only.
base::Status UpsertSessionStep(sql::Conn& conn, const Session& s, WriteStatements* stmts) {
  WriteStatements local;
  if (stmts == nullptr) stmts = &local;

  // A permanently deleted session must never come back, so a lookup that
  // cannot answer is this session's failure, not "not excluded".
  base::Result<bool> excluded = [&]() -> base::Result<bool> {
    TW_ASSIGN_OR_RETURN(sql::Stmt * stmt, CachedStatement(conn, stmts->excluded,
                                                          "SELECT 1 FROM excluded_sessions WHERE id = ?"));
    TW_RETURN_IF_ERROR(stmt->BindAll({s.id}));
    base::Result<bool> row = stmt->Step();
    // Reset before the result is looked at, whether Step gave a row, no row or an error: SQLite
    // refuses new bindings on a statement that is still in the middle of a run, and a cached one
    // is bound again for the next session.
    stmt->Reset();
    return row;
  }();
  if (!excluded.ok()) {
    return base::Wrapf(base::Status::Wrap(excluded.status(), "checking exclusion"), "upserting session {}",
                       s.id);
  }
  // Returned bare, without the "upserting session" prefix, because it is a refusal rather than a
  // failure. Nothing has been written at this point.
  if (*excluded) return kErrSessionExcluded;

  // Only a session with at most one user message can count as automated. With a count of 2 the
  // flag is false whatever the first message says; with 0 or 1 the first message decides, and a
  // session without one is not automated. UpdateSessionIncrementalStep uses the same limit when a
  // session grows.
  bool automated =
      s.user_message_count <= 1 && s.first_message.has_value() && IsAutomatedSession(*s.first_message);
  // Bound by position: the 28 values must stay in the order of the column list in
  // kUpsertSessionSQL. `automated` is the one value computed here instead of taken from the
  // session; it sits between has_peak_context_tokens and cwd.
  const sql::Value args[] = {
      s.id,
      s.project,
      s.machine,
      s.agent,
      s.first_message,
      s.display_name,
      s.started_at,
      s.ended_at,
      s.message_count,
      s.user_message_count,
      s.parent_session_id,
      s.relationship_type,
      s.git_branch,
      s.source_session_id,
      s.source_version,
      s.malformed_lines,
      s.is_truncated,
      s.total_output_tokens,
      s.peak_context_tokens,
      s.has_total_output_tokens,
      s.has_peak_context_tokens,
      automated,
      s.cwd,
      s.termination_status,
      s.file_path,
      s.file_size,
      s.file_mtime,
      s.file_hash,
  };
  auto stmt = CachedStatement(conn, stmts->upsert_session, kUpsertSessionSQL);
  base::Status st = stmt.ok() ? (*stmt)->BindAll(args) : stmt.status();
  if (st.ok()) st = (*stmt)->Exec();
  if (!st.ok()) {
    // A failed run must not leave the cached statement half done, or the next session of the same
    // batch would fail at its bind.
    if (stmt.ok()) (*stmt)->Reset();
    return base::Wrapf(st, "upserting session {}", s.id);
  }
  // Runs only when the session carries a project for its sub-agents and its own file is known,
  // since the sub-agents' files are matched against that path.
  if (s.subagents_project && s.file_path) {
    st = RefileSubagentsStep(conn, s.id, s.agent, *s.file_path, *s.subagents_project);
    if (!st.ok()) return base::Wrapf(st, "upserting session {}: filing its sub-agents", s.id);
  }
  return base::Status::OK();
}

// Works in two passes: collect the files of misfiled sub-agents, then update the sessions of each
// file. The SELECT is finished and closed before the first UPDATE, because SQLite does not define
// whether a running query sees rows changed under it. When everything is already filed under
// `project`, the first pass finds nothing and nothing is written.
base::Status RefileSubagentsStep(sql::Conn& conn, std::string_view parent_id, std::string_view agent,
                                 std::string_view parent_file, std::string_view project) {
  // The sub-agents that name this session as their parent, in files whose
  // parent is this file (parser::ClaudeParentSessionFile), filed elsewhere.
  std::vector<std::string> files;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(R"sql(
SELECT DISTINCT file_path FROM sessions
WHERE parent_session_id = ?1 AND agent = ?2 AND substr(id, 1, 6) = 'agent-' AND project <> ?3
  AND file_path IS NOT NULL)sql"));
    TW_RETURN_IF_ERROR(stmt.BindAll({parent_id, agent, project}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      std::string file = stmt.Text(0);
      // Naming the parent in the row is not enough; the path must also lead back to this parent
      // file. A sub-agent row whose file belongs to another parent file keeps its project.
      if (parser::ClaudeParentSessionFile(file, parent_id) == parent_file) files.push_back(std::move(file));
    }
  }
  // Every session of such a file takes the project, as a parse of the file
  // now would give them.
  for (const std::string& file : files) {
    // Deliberately wider than the SELECT: it asks for neither the parent nor the 'agent-' prefix,
    // so the file's other sessions of this agent move along. The last condition spares rows that
    // already have the project.
    TW_RETURN_IF_ERROR(
        conn.Exec("UPDATE sessions SET project = ?1 WHERE file_path = ?2 AND agent = ?3 AND project <> ?1",
                  {project, file, agent}));
  }
  return base::Status::OK();
}

// Takes the token before the writer lease; on return the lease is given back first and the token
// last.
base::Status DB::UpsertSession(const Session& s) {
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  if (!lease.ok()) return base::Wrapf(lease.status(), "upserting session {}", s.id);
  return UpsertSessionStep(lease->conn(), s, nullptr);
}

// An empty optional means that no row is stored, while a failed read comes back as an error, so a
// caller can tell a new session from a lookup that did not work.
base::Result<std::optional<StoredFileState>> ReadStoredFileStateStep(sql::Conn& conn, std::string_view id) {
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      conn.Prepare("SELECT file_path, file_size, file_mtime, file_hash FROM sessions WHERE id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<StoredFileState>();
  StoredFileState st;
  st.path = stmt.Text(0);
  st.size = stmt.Int(1);
  st.mtime = stmt.Int(2);
  st.hash = stmt.Text(3);
  return std::optional<StoredFileState>(std::move(st));
}

// The stored state is newer when it is for the same path, neither its size nor its time is behind
// the session's, and at least one of them is ahead. The optional check can still overrule that.
bool StoredFileStateIsNewer(const StoredFileState& stored, const Session& s,
                            const StoredStateCheck& still_in_file) {
  if (!s.file_path || stored.path != *s.file_path) return false;
  // A missing time or size counts as 0, so it never makes the session look later than a stored
  // state with a positive value.
  const int64_t mtime = s.file_mtime.value_or(0);
  const int64_t size = s.file_size.value_or(0);
  // Against a session of 400 bytes at time 20, a stored 500 bytes at 20 passes on as possibly
  // newer. A stored 500 at 10 or 300 at 30 is behind in one respect and is not newer, and an equal
  // 400 at 20 is not either, so an unchanged file can be written again.
  if (stored.size < size || (stored.mtime < mtime) || (stored.mtime == mtime && stored.size == size)) {
    return false;
  }
  // Asked last, so the callback runs only for states that look newer. If it answers false, the
  // stored state is no longer part of the file and must not hold the session back.
  return !still_in_file || still_in_file(stored.size, stored.hash);
}

// Needed beside the upsert, which keeps the stored termination status when the session brings
// none. For a file parsed whole, a missing status means there is none, so the old one has to go. A
// session that has a status needs nothing here, as the upsert stores it.
base::Status ClearTerminationStatusStep(sql::Conn& conn, const Session& s) {
  if (s.termination_status) return base::Status::OK();
  base::Status st = conn.Exec(
      "UPDATE sessions SET termination_status = NULL WHERE id = ? AND termination_status IS NOT NULL",
      {s.id});
  if (!st.ok()) return base::Wrapf(st, "upserting session {}", s.id);
  return base::Status::OK();
}

namespace {

// Counts, token totals, size and time are replaced by the given values, not added to, so the
// caller passes totals for the whole session. The COALESCE columns keep what is stored when the
// update brings NULL. is_automated can only be cleared: a user message count of 2 sets it to 0,
// while 1 leaves it as it was.
constexpr std::string_view kUpdateSessionIncrementalSQL = R"sql(
UPDATE sessions SET
  started_at = COALESCE(?, started_at),
  ended_at = COALESCE(?, ended_at),
  message_count = ?,
  user_message_count = ?,
  is_automated = CASE WHEN ? > 1 THEN 0 ELSE is_automated END,
  file_size = ?,
  file_mtime = ?,
  total_output_tokens = ?,
  peak_context_tokens = ?,
  has_total_output_tokens = ?,
  has_peak_context_tokens = ?,
  termination_status = COALESCE(?, termination_status),
  file_hash = COALESCE(?, file_hash)
WHERE id = ?)sql";

}  // namespace

base::Status UpdateSessionIncrementalStep(sql::Conn& conn, const SessionIncrementalUpdate& u) {
  // user_message_count is bound twice, once for its column and once for the is_automated test. An
  // empty termination status or hash is turned into NULL, since COALESCE would take an empty
  // string as a value and overwrite the stored one.
  base::Status st = conn.Exec(kUpdateSessionIncrementalSQL,
                              {u.started_at, u.ended_at, u.message_count, u.user_message_count,
                               u.user_message_count, u.file_size, u.file_mtime, u.total_output_tokens,
                               u.peak_context_tokens, u.has_total_output_tokens, u.has_peak_context_tokens,
                               sql::NullIfEmpty(u.termination_status), sql::NullIfEmpty(u.file_hash), u.id});
  if (!st.ok()) return base::Wrapf(st, "incremental update session {}", u.id);
  return base::Status::OK();
}

base::Status DB::UpdateSessionIncremental(const SessionIncrementalUpdate& u) {
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  if (!lease.ok()) return base::Wrapf(lease.status(), "incremental update session {}", u.id);
  return UpdateSessionIncrementalStep(lease->conn(), u);
}

// parser_display_names holds the title last set from the parser, the marker. While the marker
// equals the stored name, the name is still the parser's and follows it: name and marker "Fix
// build" with title "Fix tests" both become "Fix tests". With name "Mine" and marker "Fix build"
// the name stays. A missing or trashed session is left alone and reported as OK.
base::Status RefreshParserDisplayNameStep(sql::Conn& conn, std::string_view id, std::string_view raw_title,
                                          bool adopt) {
  std::string_view title = base::TrimSpace(raw_title);
  std::optional<std::string> stored_name;
  std::optional<std::string> local_modified_at;
  std::optional<std::string> marker;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(R"sql(
SELECT s.display_name, s.local_modified_at, p.display_name
FROM sessions s LEFT JOIN parser_display_names p ON p.session_id = s.id
WHERE s.id = ? AND s.deleted_at IS NULL)sql"));
    TW_RETURN_IF_ERROR(stmt.BindAll({id}));
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return base::Status::OK();
    stored_name = stmt.OptText(0);
    local_modified_at = stmt.OptText(1);
    marker = stmt.OptText(2);
  }

  // A NULL name and a blank one both count as empty. A marker of "" therefore matches a session
  // without a name, which is the state a withdrawn title leaves behind.
  std::string_view current = stored_name ? base::TrimSpace(*stored_name) : std::string_view();
  bool marker_matches = marker.has_value() && base::TrimSpace(*marker) == current;
  bool user_touched = local_modified_at.has_value() && !base::TrimSpace(*local_modified_at).empty();
  if (user_touched && !marker_matches) return base::Status::OK();  // the name is the user's

  constexpr std::string_view kSetMarker =
      "INSERT INTO parser_display_names (session_id, display_name) VALUES (?, ?) "
      "ON CONFLICT(session_id) DO UPDATE SET display_name = excluded.display_name";
  if (!title.empty()) {
    // The `adopt` case covers a name that already equals the title but has no matching marker. The
    // name stays the same apart from surrounding space; what matters is the marker, without which
    // the next parser title would find a name it may not replace.
    if (marker_matches || current.empty() || (adopt && current == title)) {
      TW_RETURN_IF_ERROR(conn.Exec("UPDATE sessions SET display_name = ? WHERE id = ?", {title, id}));
      TW_RETURN_IF_ERROR(conn.Exec(kSetMarker, {id, title}));
    }
  } else if (marker_matches) {
    // The title was withdrawn, and the name is cleared only because it was the parser's. The
    // marker is set to "" rather than deleted, so that it matches the empty name and a later title
    // is accepted even if the session has a local modification time.
    TW_RETURN_IF_ERROR(conn.Exec("UPDATE sessions SET display_name = NULL WHERE id = ?", {id}));
    TW_RETURN_IF_ERROR(conn.Exec(kSetMarker, {id, ""}));
  }
  return base::Status::OK();
}

// Name and marker change in one transaction: a new name stored without its marker would no longer
// pass as the parser's at the next refresh.
base::Status DB::RefreshParserDisplayName(std::string_view id, std::string_view raw_title, bool adopt) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(lease.conn()));
  TW_RETURN_IF_ERROR(RefreshParserDisplayNameStep(lease.conn(), id, raw_title, adopt));
  return tx.Commit();
}

// Links each session that some tool call names as its sub-agent to the session of that call. If
// several calls name it, one of them is taken in no set order. Sessions already marked 'subagent'
// keep their parent. An upsert overwrites both columns with the parser's values, so links made
// here may have to be made again after a re-sync.
base::Status DB::LinkSubagentSessions() {
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  base::Status st = lease.ok() ? lease->conn().Exec(R"sql(
UPDATE sessions SET
  parent_session_id = (
    SELECT tc.session_id FROM tool_calls tc WHERE tc.subagent_session_id = sessions.id LIMIT 1),
  relationship_type = 'subagent'
WHERE relationship_type != 'subagent'
  AND id IN (SELECT subagent_session_id FROM tool_calls WHERE subagent_session_id IS NOT NULL))sql")
                               : lease.status();
  if (!st.ok()) return base::Status::Wrap(st, "linking subagent sessions");
  return base::Status::OK();
}

// Removes rows whose id is on the exclusion list but which are still stored. The list itself is
// kept, since UpsertSessionStep relies on it to refuse those ids later.
base::Status DB::PurgeExcludedSessions() {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  return lease->Exec("DELETE FROM sessions WHERE id IN (SELECT id FROM excluded_sessions)");
}

// With a stored time of 0, StoredFileStateIsNewer answers false for any session with a positive
// file time, so the stored row cannot hold back a new parse. Size and hash stay as they are.
base::Status DB::ResetAllMtimes() {
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  base::Status st = lease.ok() ? lease->conn().Exec("UPDATE sessions SET file_mtime = 0") : lease.status();
  if (!st.ok()) return base::Status::Wrap(st, "resetting mtimes");
  return base::Status::OK();
}

// ---- Reads: every failure answers "not found" ----

namespace {

// Runs `sql` with `args` on a reader and hands the first row to `read`.
// Returns false when there is no row or anything fails.
template <typename Fn>
bool ReadOneRow(base::Result<Lease> lease, std::string_view sql, std::initializer_list<sql::Value> args,
                Fn read) {
  // On every false return `read` has not been called, so the caller's variables keep their initial
  // values. The lease and the statement end with this function, so `read` has to copy what it
  // wants to keep.
  if (!lease.ok()) return false;
  auto stmt = lease->conn().Prepare(sql);
  if (!stmt.ok() || !stmt->BindAll(args).ok()) return false;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return false;
  read(*stmt);
  return true;
}

}  // namespace

// A failed lookup answers false here, whereas UpsertSessionStep treats it as the session's
// failure. This answer is therefore only a hint, and the write path checks the list again.
bool DB::IsSessionExcluded(std::string_view id) {
  return ReadOneRow(AcquireReader(base::Context::Background()),
                    "SELECT 1 FROM excluded_sessions WHERE id = ?", {id}, [](const sql::Stmt&) {});
}

// Fills size and time only; the hash is left at its default.
std::optional<SourceFileInfo> DB::GetSessionFileInfo(std::string_view id) {
  SourceFileInfo info;
  bool found =
      ReadOneRow(AcquireReader(base::Context::Background()),
                 "SELECT file_size, file_mtime FROM sessions WHERE id = ?", {id}, [&](const sql::Stmt& s) {
                   info.size = s.Int(0);
                   info.mtime = s.Int(1);
                 });
  if (!found) return std::nullopt;
  return info;
}

std::string DB::GetSessionFilePath(std::string_view id) {
  std::string path;
  ReadOneRow(AcquireReader(base::Context::Background()), "SELECT file_path FROM sessions WHERE id = ?", {id},
             [&](const sql::Stmt& s) { path = s.Text(0); });
  return path;
}

// Reads the count stored in the session's row, not the number of message rows. A stored 0 is told
// apart from a missing session by the empty optional.
std::optional<int64_t> DB::GetSessionMessageCount(std::string_view id) {
  int64_t count = 0;
  bool found = ReadOneRow(AcquireReader(base::Context::Background()),
                          "SELECT message_count FROM sessions WHERE id = ?", {id},
                          [&](const sql::Stmt& s) { count = s.Int(0); });
  if (!found) return std::nullopt;
  return count;
}

SessionVersion DB::GetSessionVersion(std::string_view id) {
  SessionVersion v;
  v.found = ReadOneRow(AcquireReader(base::Context::Background()),
                       "SELECT message_count, file_mtime FROM sessions WHERE id = ?", {id},
                       [&](const sql::Stmt& s) {
                         v.message_count = s.Int(0);
                         v.file_mtime = s.Int(1);
                       });
  if (!v.found) v = SessionVersion{};
  return v;
}

// Gathers what an append needs to continue a file: the totals stored so far and the last source
// uuid. Both queries run on one reader lease, and a failure in either gives up the whole answer
// rather than returning part of it.
std::optional<IncrementalInfo> DB::GetSessionForIncremental(std::string_view file_path) {
  auto lease = AcquireReader(base::Context::Background());
  if (!lease.ok()) return std::nullopt;
  IncrementalInfo info;
  {
    // A file that holds several sessions (a main session and its forks) is
    // never appended to incrementally: two rows answer "not found".
    auto stmt = lease->conn().Prepare(R"sql(
SELECT id, file_size, message_count, user_message_count, total_output_tokens, peak_context_tokens,
       has_total_output_tokens, has_peak_context_tokens, termination_status, ended_at, file_hash, first_message,
       started_at
FROM sessions WHERE file_path = ? LIMIT 2)sql");
    if (!stmt.ok() || !stmt->BindAll({file_path}).ok()) return std::nullopt;
    auto row = stmt->Step();
    if (!row.ok() || !*row) return std::nullopt;
    info.id = stmt->Text(0);
    info.file_size = stmt->Int(1);
    info.msg_count = stmt->Int(2);
    info.user_msg_count = stmt->Int(3);
    info.total_output_tokens = stmt->Int(4);
    info.peak_context_tokens = stmt->Int(5);
    info.has_total_output_tokens = stmt->Int(6) != 0;
    info.has_peak_context_tokens = stmt->Int(7) != 0;
    info.termination_status = stmt->Text(8);
    info.ended_at = stmt->OptText(9);
    info.file_hash = stmt->Text(10);
    info.first_message = stmt->Text(11);
    info.started_at = stmt->OptText(12);
    // Stepped only after the first row is copied out, because the step moves the statement off
    // that row. A second row, or an error while looking for one, means the file cannot be tied to
    // a single session.
    auto second = stmt->Step();
    if (!second.ok() || *second) return std::nullopt;
  }
  // Finds the last message that has a uuid, which need not be the last message: if ordinals 3 and
  // 4 have none, the uuid of ordinal 2 is used.
  auto stmt = lease->conn().Prepare(
      "SELECT source_uuid FROM messages WHERE session_id = ? AND source_uuid IS NOT NULL AND source_uuid != "
      "'' "
      "ORDER BY ordinal DESC LIMIT 1");
  if (!stmt.ok() || !stmt->BindAll({info.id}).ok()) return std::nullopt;
  auto row = stmt->Step();
  if (!row.ok()) return std::nullopt;
  // A session without any uuid is still a valid answer; last_source_uuid then keeps its default.
  if (*row) info.last_source_uuid = stmt->Text(0);
  return info;
}

// Unlike GetSessionForIncremental, this accepts a file with several sessions and answers from the
// row with the latest file time.
std::optional<SourceFileInfo> DB::GetFileSourceInfoByPath(std::string_view file_path) {
  SourceFileInfo info;
  bool found = ReadOneRow(AcquireReader(base::Context::Background()),
                          "SELECT file_size, file_mtime, file_hash FROM sessions WHERE file_path = ? "
                          "ORDER BY file_mtime DESC LIMIT 1",
                          {file_path}, [&](const sql::Stmt& s) {
                            info.size = s.Int(0);
                            info.mtime = s.Int(1);
                            info.hash = s.Text(2);
                          });
  if (!found) return std::nullopt;
  return info;
}

// The same lookup with the hash emptied, so an empty hash here does not mean that none is stored.
std::optional<SourceFileInfo> DB::GetFileInfoByPath(std::string_view file_path) {
  auto info = GetFileSourceInfoByPath(file_path);
  if (info) info->hash.clear();
  return info;
}

}  // namespace tarnwick::db
