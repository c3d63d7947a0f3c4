// What every analytics report of the index shares: the session date
// expressions, the local time and date of stored texts, placeholder lists,
// week and month buckets, the reports' rounding, the filter pipeline and a
// row loop that wraps failures with a report's own texts.
//
// The filter pipeline of a report:
//   1. the zone of the filter (location());
//   2. the WHERE condition over `sessions`, dated by the report's session
//      date expression within the widened UTC window (buildWhereWithDate);
//   3. with a weekday or hour set, the sessions that have a message then
//      (filteredSessionIDs);
//   4. the report's query with that condition;
//   5. per row, the exact cut: the local date of the session date must lie in
//      From..To (byte-wise text comparison), and the session must be in the
//      set of step 3 when that step ran (AnalyticsScope::Keep);
//   6. the report's own aggregation.
//
// Everything here is pure or works on a borrowed connection on the calling
// thread; nothing is shared between calls.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_FILTER_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_FILTER_H_

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/analytics_types.h"
#include "internal/db/list.h"
#include "internal/db/sql/sqlite.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::db {

// A set of texts that can be probed with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A session's place on the calendar: its start, else its creation.
inline constexpr std::string_view kSessionDateExpr = "COALESCE(NULLIF(started_at, ''), created_at)";
// The same where `sessions` is joined under the alias s.
inline constexpr std::string_view kJoinedSessionDateExpr = "COALESCE(NULLIF(s.started_at, ''), s.created_at)";
// Session ids per statement of the reports that list them.
inline constexpr size_t kAnalyticsChunk = 500;

// The instant of a stored time text (RFC 3339, fraction optional) in `zone`;
// nullopt when it does not parse.
std::optional<timeutil::CivilTime> localTime(std::string_view ts, const timeutil::Zone& zone);
// The local "YYYY-MM-DD" of a stored time text; its first 10 bytes when it
// does not parse; "" when it is shorter (a date no window admits).
std::string localDate(std::string_view ts, const timeutil::Zone& zone);
// "(?,?,...)" with one placeholder per id, appending the ids to `args` (which
// then borrow from `ids`). An empty list gives "(NULL)", which matches nothing.
std::string inPlaceholders(std::span<const std::string> ids, std::vector<sql::Value>* args);
// The bucket of a "YYYY-MM-DD" date: the Monday on or before it for "week",
// the first of its month for "month", the date itself otherwise; a text that
// is no date comes back unchanged.
std::string bucketDate(std::string_view date, std::string_view granularity);

// Rounding of the reports, halves away from zero.
inline double RoundTo1(double x) { return std::round(x * 10) / 10; }
inline double RoundTo2(double x) { return std::round(x * 100) / 100; }
inline double RoundTo3(double x) { return std::round(x * 1000) / 1000; }
// part / whole as a percentage with one decimal; 0 when whole is 0.
inline double Percent(int64_t part, int64_t whole) {
  return whole == 0 ? 0 : std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000) / 10;
}
// The median of ascending counts (the truncated mean of the two middle ones
// for an even number); 0 for none.
int64_t MedianOfSorted(const std::vector<int64_t>& sorted);

// The WHERE condition over `sessions` of a filter (never empty), dated by
// `date_expr` within f.utcRange() when `with_date`, with its arguments in
// placeholder order. Columns other than `date_expr` are unqualified; the
// reports' joined tables have none of those names.
SqlCondition buildWhereWithDate(const AnalyticsFilter& f, std::string_view date_expr, bool with_date);

// The sessions that pass the filter's SQL condition and have at least one
// message whose local time matches the weekday and hour. Errors:
// "querying filtered session IDs: %w", "scanning filtered session ID: %w",
// "iterating filtered session IDs: %w".
base::Result<TextSet> filteredSessionIDs(sql::Conn& conn, const AnalyticsFilter& f);

// Steps 1-3 and 5 of the pipeline for one report run. Movable, not shared.
class AnalyticsScope {
 public:
  // Loads the zone, builds the condition dated by `date_expr` (within the
  // UTC window when `with_date`), and, when the filter has a weekday or hour
  // and `use_time_filter`, the allowed sessions on `conn` (whose error is
  // returned as it is).
  static base::Result<AnalyticsScope> Open(sql::Conn& conn, const AnalyticsFilter& f,
                                           std::string_view date_expr, bool with_date = true,
                                           bool use_time_filter = true);

  const timeutil::Zone& zone() const { return zone_; }
  const SqlCondition& where() const { return where_; }
  // The condition's arguments, borrowed from this scope.
  std::vector<sql::Value> args() const { return ArgValues(where_.args); }

  // From <= date <= To, byte for byte.
  bool InWindow(std::string_view local_date) const { return from_ <= local_date && local_date <= to_; }
  // In the allowed set, or no set was built.
  bool Allowed(std::string_view id) const;
  // The local date of `session_date` when the session passes the date cut
  // and the allowed set; nullopt otherwise.
  std::optional<std::string> Keep(std::string_view id, std::string_view session_date) const;

 private:
  AnalyticsScope() = default;

  std::string from_, to_;
  timeutil::Zone zone_;
  SqlCondition where_;
  std::optional<TextSet> allowed_;
};

// The failure texts of one statement of a report: the cause follows each
// after ": ". An empty `iterate` passes a failure met while stepping up
// unwrapped.
struct QueryTexts {
  std::string_view query;
  std::string_view scan;
  std::string_view iterate;
};

// Prepares and runs `sql` with `args`, calling `row(stmt)` once per row; a
// failure of `row` is wrapped with texts.scan. The statement is finalised on
// every way out.
template <typename RowFn>
base::Status ForEachRow(sql::Conn& conn, std::string_view sql, std::span<const sql::Value> args,
                        const QueryTexts& texts, RowFn&& row) {
  auto stmt = conn.Prepare(sql);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, texts.query);
  for (;;) {
    base::Result<bool> more = stmt->Step();
    if (!more.ok())
      return texts.iterate.empty() ? more.status() : base::Status::Wrap(more.status(), texts.iterate);
    if (!*more) return base::Status::OK();
    st = row(*stmt);
    if (!st.ok()) return base::Status::Wrap(st, texts.scan);
  }
}

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_FILTER_H_
