// The usage-row query, its filter clauses and window, and the walk over the
// rows of a range.
#include "internal/db/usage_rows.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::db {

timeutil::Zone UsageFilter::location() const {
  if (timezone.empty()) return timeutil::Zone::Machine();
  auto zone = timeutil::Zone::Load(timezone);
  return zone.ok() ? *zone : timeutil::Zone::Machine();
}

std::string paddedUTCBound(std::string_view bound, int hours) {
  timeutil::Time t = timeutil::ParseRFC3339(bound);
  if (t.IsZero()) return std::string(bound);
  return timeutil::Format(timeutil::Time::FromUnix(t.Unix() + int64_t{hours} * 3600));
}

void appendUsageFilterClauses(const UsageFilter& f, std::string* sql, std::vector<std::string>* args) {
  struct Term {
    const std::string& value;
    std::string_view column;
    bool include;
  };
  const Term terms[] = {
      {f.agent, "s.agent", true},          {f.project, "s.project", true},
      {f.model, "m.model", true},          {f.exclude_project, "s.project", false},
      {f.exclude_agent, "s.agent", false}, {f.exclude_model, "m.model", false},
  };
  for (const Term& t : terms) {
    if (t.value.empty()) continue;
    size_t pieces = 0;
    for (size_t start = 0;;) {
      size_t comma = t.value.find(',', start);
      args->emplace_back(
          t.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      ++pieces;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (pieces == 1) {
      *sql += fmt::format(" AND {} {} ?", t.column, t.include ? "=" : "!=");
    } else {
      *sql +=
          fmt::format(" AND {} {} ({})", t.column, t.include ? "IN" : "NOT IN", sql::Placeholders(pieces));
    }
  }
}

void BuildUsageRowQuery(const UsageFilter& f, std::string_view columns, std::string* sql,
                        std::vector<std::string>* args) {
  const bool bounded = !f.from.empty() || !f.to.empty();
  if (!bounded) {
    *sql = fmt::format(
        "SELECT {}, {} FROM messages m JOIN sessions s ON m.session_id = s.id "
        "WHERE m.token_usage != '' AND m.model != '' AND m.model != '<synthetic>' AND s.deleted_at IS NULL",
        kUsageRowTime, columns);
    appendUsageFilterClauses(f, sql, args);
    *sql += fmt::format(" ORDER BY {}, m.session_id, m.ordinal", kUsageRowTime);
    return;
  }
  // A row's time is its own when it has one, else its session's start. The
  // window's rows are thus those with their own time in it, and those
  // without one ('' or NULL) whose session started in it: three disjoint
  // parts, each found through idx_messages_usage_time (the rows without a
  // time are looked up by their empty or missing time, then joined to their
  // session, rather than reading every message of the window's sessions),
  // merged in row-time, session id, ordinal order.
  std::string lo, hi;
  if (!f.from.empty()) lo = paddedUTCBound(f.from + "T00:00:00Z", -14);
  if (!f.to.empty()) hi = paddedUTCBound(f.to + "T23:59:59Z", 14);
  auto part = [&](std::string_view time, std::string_view from, std::string_view own) {
    std::string q = fmt::format(
        "SELECT {0} AS usage_time, {1}, m.session_id AS usage_session, m.ordinal AS usage_ordinal FROM {2} "
        "WHERE m.token_usage != '' AND m.model != '' AND m.model != '<synthetic>' AND s.deleted_at IS NULL "
        "AND {3}",
        time, columns, from, own);
    if (!lo.empty()) {
      q += fmt::format(" AND {} >= ?", time);
      args->push_back(lo);
    }
    if (!hi.empty()) {
      q += fmt::format(" AND {} <= ?", time);
      args->push_back(hi);
    }
    appendUsageFilterClauses(f, &q, args);
    return q;
  };
  *sql = part("m.timestamp", "messages m JOIN sessions s ON m.session_id = s.id", "m.timestamp != ''");
  for (std::string_view timeless : {"m.timestamp = ''", "m.timestamp IS NULL"}) {
    *sql += " UNION ALL ";
    // CROSS JOIN keeps the messages as the outer loop.
    *sql += part("s.started_at", "messages m CROSS JOIN sessions s ON m.session_id = s.id",
                 fmt::format("{} AND s.started_at != ''", timeless));
  }
  *sql += " ORDER BY usage_time, usage_session, usage_ordinal";
}

base::Status WalkUsageRows(sql::Conn& conn, const UsageFilter& f, std::string_view columns,
                           const UsageReportErrors& errors,
                           const std::function<base::Status(sql::Stmt&, const std::string& day)>& visit) {
  std::string query;
  std::vector<std::string> args;
  BuildUsageRowQuery(f, columns, &query, &args);
  auto stmt = conn.Prepare(query);
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), errors.querying);
  std::vector<sql::Value> values(args.begin(), args.end());
  if (base::Status st = stmt->BindAll(values); !st.ok()) return base::Status::Wrap(st, errors.querying);

  timeutil::ZoneCursor zone(f.location());
  int64_t timeless = 0;
  std::string day;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), errors.iterating);
    if (!*row) break;
    if (stmt->IsNull(0)) {
      // Neither the message nor its session has a time: no day holds it.
      ++timeless;
      continue;
    }
    std::string_view ts = stmt->TextView(0);
    timeutil::Time t = timeutil::ParseRFC3339(ts);
    if (!t.IsZero()) {
      day = timeutil::FormatDate(zone.Civil(t).days);
    } else {
      day.assign(ts.substr(0, std::min<size_t>(ts.size(), 10)));
    }
    if (!f.from.empty() && day < f.from) continue;
    if (!f.to.empty() && day > f.to) continue;
    if (base::Status st = visit(*stmt, day); !st.ok()) return base::Status::Wrap(st, errors.scanning);
  }
  if (timeless > 0)
    base::Logf("usage: {} usage rows have no time and are left out of the range report", timeless);
  return base::Status::OK();
}

double RowSavings(const UsageCounters& c, const ModelRates& r) {
  return (r.input - r.cache_read) * static_cast<double>(c.cache_read) / 1'000'000.0 +
         (r.input - r.cache_creation) * static_cast<double>(c.cache_creation) / 1'000'000.0;
}

}  // namespace tarnwick::db
