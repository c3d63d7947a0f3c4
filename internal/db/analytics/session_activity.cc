// The activity strip of one session: user and assistant message counts per
// slice of time, from its first to its last dated message, with the first
// ordinal of each slice so the page can scroll to it.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/search.h"
#include "internal/db/sql/pool.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

// Slice widths in seconds, from one minute to two hours. They must stay in ascending order,
// because SnapInterval settles ties in favour of the later entry.
constexpr int64_t kIntervals[] = {60, 120, 300, 600, 900, 1800, 3600, 7200};

// The range query and the slice query both use this condition, so the slices hold the same
// messages that set the range. The julianday test drops times that SQLite cannot read. The text
// expects messages under the alias m.
std::string CountedCondition() {
  return "m.is_system = 0 AND " + SystemPrefixSQL("m.content", "m.role") +
         " AND m.timestamp IS NOT NULL AND m.timestamp != '' AND julianday(m.timestamp) IS NOT NULL";
}

std::string FormatUnix(int64_t seconds) {
  return timeutil::Format(timeutil::Time::FromUnixMillis(seconds * 1000));
}

}  // namespace

// Picks the slice width in seconds, aiming at about 30 slices and giving at most 50. A span of
// 3600 s has target 120 and gets 120 s slices, 31 of them. An empty or negative span gets one
// minute.
int64_t SnapInterval(int64_t span) {
  if (span <= 0) return 60;
  int64_t target = span / 30;
  if (60 >= target) return 60;
  int64_t width = kIntervals[0];
  for (int64_t v : kIntervals) {
    // The <= lets the wider of two equally near widths win: a span of 2700 s has target 90, as far
    // from 60 as from 120, and gets 120.
    if (std::llabs(v - target) <= std::llabs(width - target)) width = v;
  }
  // Beyond the widest entry the width is the span divided by 49, rounded up. Ten days, 864000 s,
  // would need 121 slices of 7200 s; the width becomes 17633 s, which gives 49.
  if (span / width + 1 > 50) return (span + 48) / 49;
  return width;
}

// Runs three queries on one connection: the count of all messages, the time range of the counted
// ones, and their sums per slice. The range has to come first because it fixes the start and width
// bound into the slice query.
base::Result<std::optional<SessionActivityResponse>> GetSessionActivity(DB& handle, const base::Context& ctx,
                                                                        std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  SessionActivityResponse out;
  std::string id(session_id);

  // This total takes in system and undated messages too, so it can exceed the sum of the slices.
  auto total = lease->QueryInt("SELECT COUNT(*) FROM messages WHERE session_id = ?", {id});
  if (!total.ok()) return base::Status::Wrap(total.status(), "counting messages");
  out.total_messages = total->value_or(0);

  std::string counted = CountedCondition();
  double lo = 0, hi = 0;
  {
    // 2440587.5 is the Julian day of the Unix epoch and 86400 the seconds in a day, so both
    // results are Unix seconds with a fraction.
    auto stmt = lease->Prepare(
        "SELECT MIN((julianday(m.timestamp) - 2440587.5) * 86400.0), "
        "MAX((julianday(m.timestamp) - 2440587.5) * 86400.0) FROM messages m WHERE m.session_id = ? AND " +
        counted);
    base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
    if (!st.ok()) return base::Status::Wrap(st, "querying timestamp range");
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "querying timestamp range");
    // MIN and MAX over no rows give one row of NULLs, so a session without counted messages ends
    // here with its total and no slices.
    if (!*row || stmt->IsNull(0) || stmt->IsNull(1)) return std::optional<SessionActivityResponse>(out);
    lo = stmt->Double(0);
    hi = stmt->Double(1);
  }

  // julianday carries float error (10:00:00 reads as 09:59:59.99999), so
  // the times are rounded to whole milliseconds before truncation to seconds.
  int64_t lo_ms = std::llround(lo * 1000), hi_ms = std::llround(hi * 1000);
  int64_t start = lo_ms / 1000;
  int64_t span = (hi_ms - lo_ms) / 1000;
  int64_t width = SnapInterval(span);
  out.interval_seconds = width;

  // CAST truncates towards zero, so a first message that float error puts just before start still
  // lands in slice 0. The arguments are bound in the order of the placeholders: start, width, id.
  auto stmt = lease->Prepare(
      "SELECT CAST(((julianday(m.timestamp) - 2440587.5) * 86400.0 - ?) / ? AS INTEGER) AS idx, "
      "SUM(CASE WHEN m.role = 'user' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN m.role = 'assistant' THEN 1 ELSE 0 END), MIN(m.ordinal) "
      "FROM messages m WHERE m.session_id = ? AND " +
      counted + " GROUP BY idx ORDER BY idx");
  base::Status st = stmt.ok() ? stmt->BindAll({start, width, id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying activity buckets");
  struct Row {
    int64_t idx, user, assistant, first;
  };
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating bucket rows");
    if (!*row) break;
    rows.push_back({stmt->Int(0), stmt->Int(1), stmt->Int(2), stmt->Int(3)});
  }
  if (rows.empty()) return std::optional<SessionActivityResponse>(out);

  // The rows are sorted by slice, so the last one holds the highest index and sets how many slices
  // are sent.
  int64_t n = rows.back().idx + 1;
  out.buckets.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
  size_t next = 0;
  // Slices without messages have no row, so they are filled in here with zero counts and no
  // ordinal: rows for slices 0 and 3 give four buckets. Both sequences ascend, so next only moves
  // forward.
  for (int64_t j = 0; j < n; ++j) {
    SessionActivityBucket b;
    b.start_time = FormatUnix(start + j * width);
    b.end_time = FormatUnix(start + (j + 1) * width);
    while (next < rows.size() && rows[next].idx < j) ++next;
    if (next < rows.size() && rows[next].idx == j) {
      b.user_count = rows[next].user;
      b.assistant_count = rows[next].assistant;
      b.first_ordinal = rows[next].first;
    }
    out.buckets.push_back(std::move(b));
  }
  return std::optional<SessionActivityResponse>(std::move(out));
}

void WriteSessionActivity(base::JsonWriter& w, const SessionActivityResponse& r) {
  w.BeginObject().Key("buckets").BeginArray();
  for (const auto& b : r.buckets) {
    w.BeginObject()
        .KV("start_time", b.start_time)
        .KV("end_time", b.end_time)
        .KV("user_count", b.user_count)
        .KV("assistant_count", b.assistant_count)
        .Key("first_ordinal");
    // A quiet slice is written as null, since 0 would be a real ordinal the page could scroll to.
    if (b.first_ordinal) {
      w.Int(*b.first_ordinal);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray().KV("interval_seconds", r.interval_seconds).KV("total_messages", r.total_messages).EndObject();
}

}  // namespace tarnwick::db
