// The steps of the session and message writes, run on a connection the
// caller already holds inside an open transaction. DB's own write operations
// and the batched session writer are built from them. Private to the db
// package.
//
// WriteStatements keeps prepared statements across many calls on one
// connection (a batch); it belongs to that connection and its borrower and
// must be destroyed before the connection is given back.
#ifndef TARNWICK_INTERNAL_DB_WRITE_STEPS_H_
#define TARNWICK_INTERNAL_DB_WRITE_STEPS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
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

// The exclusion check and the upsert of one session row. Returns
// kErrSessionExcluded as it is; other errors read "upserting session <id>: ...".
base::Status UpsertSessionStep(sql::Conn& conn, const Session& s, WriteStatements* stmts);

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
base::Status WriteMessagesWithKeysStep(sql::Conn& conn, const std::vector<Message>& messages,
                                       WriteStatements* stmts);

// The highest stored ordinal of the session; -1 when it has none.
base::Result<int64_t> MaxOrdinalStep(sql::Conn& conn, std::string_view session_id, WriteStatements* stmts);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_WRITE_STEPS_H_
