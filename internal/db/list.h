// Shared pieces of the session reads: the session column list and its row
// reader, the translation of a SessionFilter into an SQL condition, and the
// per-page tool-call counts. Used by the session list, the single-session
// lookups, the trash list, the prune candidates and the content search.
// Stateless functions; safe from any thread.
#ifndef TARNWICK_INTERNAL_DB_LIST_H_
#define TARNWICK_INTERNAL_DB_LIST_H_

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {

inline constexpr int64_t kDefaultSessionPageSize = 200;
inline constexpr int64_t kMaxSessionPageSize = 500;

// The 26 columns every session listing reads, in the order ScanSessionRow
// expects them.
inline constexpr std::string_view kSessionColumns =
    "id, project, machine, agent, first_message, display_name, started_at, ended_at, message_count, "
    "user_message_count, parent_session_id, relationship_type, git_branch, source_session_id, "
    "source_version, malformed_lines, is_truncated, total_output_tokens, peak_context_tokens, "
    "has_total_output_tokens, has_peak_context_tokens, is_automated, cwd, termination_status, "
    "deleted_at, created_at";

// A session's activity instant: end, else start, else creation; empty text
// counts as missing. Compared and ordered as text.
inline constexpr std::string_view kActivityExpr =
    "COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at)";

// One owned argument value of a built condition.
using SqlArg = std::variant<std::string, int64_t>;

// The items of a comma-separated filter value ("a,b" for either of two
// agents), split at every comma; empty items are kept.
std::vector<std::string> SplitCommas(std::string_view s);

// A condition (no leading WHERE) with its owned argument values.
struct SqlCondition {
  std::string where = {};
  std::vector<SqlArg> args = {};
};

// Bindable views of `args`; valid while `args` is unchanged.
std::vector<sql::Value> ArgValues(const std::vector<SqlArg>& args);

// The condition for ListSessions and the content-search scope.
SqlCondition BuildSessionFilter(const SessionFilter& f);

// Reads the session column list of the current row; created_at is read from
// column `created_col` when it is not -1 (for wider selections that place
// more columns before it).
base::Status ScanSessionRow(const sql::Stmt& s, Session* out, int created_col = -1);
// Steps through every row; a failed row gives "scanning session: %w".
base::Result<std::vector<Session>> ScanSessionRows(sql::Stmt& s);

// Fills ToolCallCount of each session from the stored per-session counts.
base::Status PopulateToolCallCounts(sql::Conn& conn, std::vector<Session>& sessions);

// A session-list cursor: base64url(JSON {e, i, t}) "." base64url(HMAC-SHA-256
// of the payload under `secret`), both unpadded; "t" left out when 0.
std::string SignSessionCursor(std::string_view secret, std::string_view activity, std::string_view id,
                              int64_t total);
// Checks a cursor made by SignSessionCursor under `secret`; a one-part
// (unsigned) cursor is accepted with its total set to 0. Every error wraps
// kErrInvalidCursor.
base::Result<SessionCursor> CheckSessionCursor(std::string_view secret, std::string_view cursor);

// The session's activity instant as the list orders it.
std::string SessionActivity(const Session& s);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LIST_H_
