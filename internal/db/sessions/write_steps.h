// The steps of the session and message writes, run on a connection the
// caller already holds inside an open transaction. DB's own write operations
// and the batched session writer are built from them. Private to the db
// package.
//
// WriteStatements keeps prepared statements across many calls on one
// connection (a batch); it belongs to that connection and its borrower and
// must be destroyed before the connection is given back.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_WRITE_STEPS_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_WRITE_STEPS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/db/records.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// Statements prepared once and reused; empty until first use.
struct WriteStatements {
  std::optional<sql::Stmt> excluded;
  std::optional<sql::Stmt> upsert_session;
  std::optional<sql::Stmt> max_ordinal;
  std::optional<sql::Stmt> insert_message;
  std::optional<sql::Stmt> insert_tool_call;
  std::optional<sql::Stmt> insert_event;
};

// The statement in `slot`, preparing it on first use.
base::Result<sql::Stmt*> CachedStatement(sql::Conn& conn, std::optional<sql::Stmt>& slot,
                                         std::string_view sql);

// The exclusion check and the upsert of one session row (and, when the
// session carries subagents_project, RefileSubagentsStep). Returns
// kErrSessionExcluded as it is; other errors read "upserting session <id>: ...".
base::Status UpsertSessionStep(sql::Conn& conn, const Session& s, WriteStatements* stmts);

// Files the stored sub-agent sessions of session `parent_id` (of `agent`,
// whose file is `parent_file`) under `project`: every session of a
// sub-agent file ("agent-..." ids naming it as their parent, in a file whose
// parent file is `parent_file`) that is filed elsewhere. UpsertSessionStep
// runs it for a session that carries Session::subagents_project.
base::Status RefileSubagentsStep(sql::Conn& conn, std::string_view parent_id, std::string_view agent,
                                 std::string_view parent_file, std::string_view project);

// The parser-title refresh of one session (see DB::RefreshParserDisplayName).
base::Status RefreshParserDisplayNameStep(sql::Conn& conn, std::string_view id, std::string_view raw_title,
                                          bool adopt);

// Messages, then their tool calls, then the calls' result events. The first
// failure is returned unchanged. stmts may be null. With `ids`, the row ids
// the messages took are appended to it, one per message in order.
base::Status WriteMessagesStep(sql::Conn& conn, const std::vector<Message>& messages, WriteStatements* stmts,
                               std::vector<int64_t>* ids = nullptr);

// WriteMessagesStep followed by the messages' search keys (their full-text
// entries must be written by then: the table's insert trigger does that).
// Many messages are inserted with one statement, so that the full-text
// table writes their terms out once.
base::Status WriteMessagesWithKeysStep(sql::Conn& conn, const std::vector<Message>& messages,
                                       WriteStatements* stmts);

// The file facts of a stored session row (NULLs read as "" and 0).
struct StoredFileState {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
};

// The stored file facts of session `id`; nullopt when there is no row.
base::Result<std::optional<StoredFileState>> ReadStoredFileStateStep(sql::Conn& conn, std::string_view id);

// Whether `stored` holds a later look at the source file that `s` was
// parsed from: the same path, at least as many bytes, and a later
// modification time, or the same time with more bytes. A file only gets a
// later time by being written again, and at one time it only grows (the
// timestamps of many file systems are coarser than the writes of an agent),
// so a write of `s` would put an older state of the file over a newer one.
// `still_in_file`, when given, must also confirm that the stored size and
// hash are those of the file's first bytes now: a file put back with an
// older time (a restored copy) is then not taken for older than the index.
bool StoredFileStateIsNewer(const StoredFileState& stored, const Session& s,
                            const StoredStateCheck& still_in_file);

// After UpsertSessionStep of a session parsed whole from its source file:
// a session the parse gives no termination status has none, as a fresh
// write of it has (the upsert keeps a stored status under a missing one, so
// a session stored while its file ended in the middle of a line would keep
// "truncated" once the line is complete).
base::Status ClearTerminationStatusStep(sql::Conn& conn, const Session& s);

// The row update of DB::UpdateSessionIncremental.
base::Status UpdateSessionIncrementalStep(sql::Conn& conn, const SessionIncrementalUpdate& u);

// The highest stored ordinal of the session; -1 when it has none.
base::Result<int64_t> MaxOrdinalStep(sql::Conn& conn, std::string_view session_id, WriteStatements* stmts);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_WRITE_STEPS_H_
