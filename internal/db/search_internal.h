// Pieces the full-text search shares between its ranked path over the search
// keys (search_ranked.cc) and its plain query (search.cc). Private to the db
// package.
#ifndef TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_
#define TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/db/sqlite.h"

struct sqlite3;

namespace tarnwick::db {

// Registers tw_system_prefix(content) on a connection: 1 when the text,
// after the leading blanks SystemPrefixSQL trims, begins with a system
// prefix (NULL for NULL). It reads the text once, where the SQL form trims
// it once per prefix. Returns SQLite's result code.
int RegisterSystemPrefixFunction(sqlite3* db);

// SystemPrefixSQL's condition through tw_system_prefix.
std::string SystemPrefixCallSQL(std::string_view content_expr, std::string_view role_expr);

// The LIKE pattern of "contains `s`" (used with ESCAPE '\').
std::string LikeContains(std::string_view s);

// Steps one row; an error on the first step is a failed query (wrapped with
// `query_what`), a later one an iteration error returned as it is.
base::Result<bool> StepRow(sql::Stmt& stmt, bool& first, std::string_view query_what);

// Registers the search's SQL functions (tw_system_prefix, and the counting
// function of the ranked search) on every connection opened from now on.
// Idempotent and thread-safe.
void EnableSearchFunctions();

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_
