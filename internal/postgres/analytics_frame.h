// The frame every analytics report of the remote store follows:
//   1. the filter's zone (AnalyticsFilter::location: UTC when empty or
//      unknown);
//   2. the session conditions as SQL with bound arguments, dated within the
//      filter's local days widened by 14 hours on each side in UTC
//      (BuildAnalyticsWhere);
//   3. with a weekday or hour set, the sessions that wrote a message then
//      (FilteredSessionIDs);
//   4. the report's statement;
//   5. per row, the exact cut: the session start's local date must lie in
//      From..To (compared as text) and the session must be admitted
//      (RemoteScope::Keep);
//   6. the report's aggregation (internal/db/analytics/analytics_build.h, shared with
//      the index's reports).
//
// Nothing here is shared between calls; each statement has its own PGArgs.
#ifndef TARNWICK_INTERNAL_POSTGRES_ANALYTICS_FRAME_H_
#define TARNWICK_INTERNAL_POSTGRES_ANALYTICS_FRAME_H_

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics_types.h"
#include "internal/postgres/pool.h"
#include "internal/postgres/store_internal.h"

namespace tarnwick::postgres {

// A session's start over `sessions` alone and over `sessions s`.
inline constexpr std::string_view kPGSessionDate = "COALESCE(started_at, created_at)";
inline constexpr std::string_view kPGJoinedSessionDate = "COALESCE(s.started_at, s.created_at)";
// Session ids per statement of the reports that list them.
inline constexpr size_t kPGChunk = 500;

// The session conditions joined by " AND ", their values added to `args`;
// dated by `date_expr` within the widened window when `with_dates`.
std::string BuildAnalyticsWhere(std::string_view date_expr, PGArgs& args, bool with_dates,
                                const db::AnalyticsFilter& f);

// "($1,$2,...)" for the ids, added to `args`. Never called with none.
std::string InPlaceholders(std::span<const std::string> ids, PGArgs& args);

// An instant column formatted by the database in UTC as whole seconds,
// "YYYY-MM-DDTHH:MM:SSZ" (NULL stays NULL).
std::string UTCSecondsText(std::string_view expr);

// The sessions under the filter's conditions with a timed message whose
// local time matches the weekday and hour. Errors: "querying filtered
// session IDs: %w", "scanning filtered session ID: %w", "iterating filtered
// session IDs: %w".
base::Result<db::TextSet> FilteredSessionIDs(const base::Context& ctx, Pool& pool,
                                             const db::AnalyticsFilter& f);

// Steps 1-3 and 5 for one report run.
class RemoteScope {
 public:
  // The zone, the conditions dated by `date_expr`, and, with a weekday or
  // hour set and `use_time_filter`, the admitted sessions (whose error is
  // returned as it is).
  static base::Result<RemoteScope> Open(const base::Context& ctx, Pool& pool, const db::AnalyticsFilter& f,
                                        std::string_view date_expr, bool use_time_filter = true);

  const timeutil::Zone& zone() const { return zone_; }
  const std::string& where() const { return where_; }
  // The arguments of where(); a statement may add more after them.
  PGArgs args() const { return args_; }
  bool HasAdmittedSet() const { return admitted_.has_value(); }

  bool InWindow(std::string_view local_date) const { return from_ <= local_date && local_date <= to_; }
  bool Admitted(std::string_view id) const { return !admitted_ || admitted_->contains(id); }
  // The local date of a session start (selected with TimeCol) when the
  // session passes the date cut and the admitted set.
  std::optional<std::string> Keep(std::string_view id, const Rows& rows, int row, int col) const;

 private:
  RemoteScope() = default;
  std::string from_, to_;
  timeutil::Zone zone_;
  std::string where_;
  PGArgs args_;
  std::optional<db::TextSet> admitted_;
};

// Runs `sql` and wraps a failure with `query`. (Rows arrive whole, so a
// failure met while reading them is the query's.)
base::Result<Rows> QueryReport(const base::Context& ctx, Pool& pool, std::string_view sql, const PGArgs& args,
                               std::string_view query);

// Runs `per_chunk(chunk)` over `ids` in chunks of kPGChunk, in order; the
// first failure ends the walk.
template <typename Fn>
base::Status ForEachChunk(const std::vector<std::string>& ids, Fn&& per_chunk) {
  for (size_t i = 0; i < ids.size(); i += kPGChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kPGChunk, ids.size() - i));
    TW_RETURN_IF_ERROR(per_chunk(chunk));
  }
  return base::Status::OK();
}

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_ANALYTICS_FRAME_H_
