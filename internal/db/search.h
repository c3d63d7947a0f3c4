// Helpers of the index searches that other code reuses: the query shaping of
// the full-text search, the system-message condition, LIKE escaping, the
// snippet builders, the literal prefix of a regular expression, and the
// error kind that marks a bad search request. Stateless; safe from any thread.
#ifndef TARNWICK_INTERNAL_DB_SEARCH_H_
#define TARNWICK_INTERNAL_DB_SEARCH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {

// Marks an error caused by the request itself (unknown source or mode, bad
// regular expression) rather than by the database. Find it with
// status.As<SearchInputError>(); its message is the error text.
class SearchInputError : public base::ErrorDetail {
 public:
  explicit SearchInputError(std::string msg) : msg_(std::move(msg)) {}
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

// An error whose text is `msg`, carrying SearchInputError.
base::Status NewSearchInputError(std::string msg);

// The row a search page of `limit` hits starts at for `cursor`: the cursor
// itself, or 0 for a negative one (which reads from the first hit). The page
// ends at cursor + limit, the next page's cursor, and every search adds one
// more row to that to learn whether a next page exists; a cursor for which
// cursor + limit is past the int64 range names no page and gives the
// SearchInputError "cursor out of range: at most <max> with limit <limit>".
// REQUIRES: limit >= 1 (the page size after its clamp).
base::Result<int64_t> SearchPageOffset(int64_t cursor, int64_t limit);

// Wraps a query holding a space in double quotes (an FTS5 phrase) unless it
// already begins with one.
std::string PrepareFTSQuery(std::string_view query);

// NOT (role = 'user' AND <content begins, after leading blanks, with one of
// the prefixes agents use for messages they insert themselves>).
std::string SystemPrefixSQL(std::string_view content_expr, std::string_view role_expr);

// Whether `text`, after leading blanks, begins with one of those prefixes:
// the inner test of SystemPrefixSQL, done here on the bytes.
bool HasSystemPrefix(std::string_view text);

// Backslash, percent and underscore each preceded by a backslash; for LIKE
// patterns that declare ESCAPE '\'.
std::string EscapeLike(std::string_view s);

// The bytes from 60 before `start` to 60 after `end`, never cutting a UTF-8
// sequence at either end.
std::string BuildSnippet(std::string_view text, size_t start, size_t end);

// BuildSnippet around the first case-insensitive occurrence of `pattern`
// (position 0 when absent).
std::string SubstringSnippet(std::string_view text, std::string_view pattern);

// A run of literal text every match of the RE2 `pattern` begins with; "" when
// none can be read off safely.
std::string RegexLiteralPrefix(std::string_view pattern);

// Which sources a content search reads and whether it matches a regular
// expression.
struct ContentSearchPlan {
  bool messages = false;
  bool tool_input = false;
  bool tool_result = false;
  bool regex = false;
};
// The checks of a content search's sources (none means all) and mode; bad
// input gives a SearchInputError ("search: unknown source %q", "search:
// invalid mode %q").
base::Result<ContentSearchPlan> CheckContentSearchInput(const ContentSearchFilter& filter);
// The session filter that scopes a content search: its session fields, with
// one-shot and automated sessions left out unless asked for.
SessionFilter ContentSearchScope(const ContentSearchFilter& filter);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SEARCH_H_
