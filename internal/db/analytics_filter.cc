// The analytics filter: its zone, its SQL condition with the widened UTC
// window, the weekday/hour session set, and the shared date helpers.
#include "internal/db/analytics_filter.h"

#include <fmt/format.h>

#include "internal/db/automated.h"
#include "internal/db/session_facts.h"

namespace tarnwick::db {

namespace {

// Half a day and two hours: every zone's offset lies within it.
constexpr int64_t kWidenSeconds = 14 * 3600;

std::string FormatUnixSeconds(int64_t secs) { return timeutil::Format(timeutil::Time::FromUnix(secs)); }

}  // namespace

timeutil::Zone AnalyticsFilter::location() const {
  auto zone = timeutil::Zone::Load(timezone);
  // A zone name that does not load falls back to UTC, so callers get a usable zone and no error.
  return zone.ok() ? *zone : timeutil::Zone::UTC();
}

bool AnalyticsFilter::HasTimeFilter() const { return day_of_week.has_value() || hour.has_value(); }

std::pair<std::string, std::string> AnalyticsFilter::utcRange() const {
  std::string lower = fmt::format("{}T00:00:00Z", from);
  std::string upper = fmt::format("{}T23:59:59Z", to);
  timeutil::Time lo = timeutil::ParseRFC3339(lower);
  timeutil::Time hi = timeutil::ParseRFC3339(upper);
  // If either date does not parse, the bounds are returned as plain text without widening.
  if (lo.IsZero() || hi.IsZero()) return {lower, upper};
  // From 2024-05-10 to 2024-05-12 this gives 2024-05-09 at 10:00 UTC to 2024-05-13 at 13:59:59
  // UTC. It lets in too much on purpose, and AnalyticsScope::Keep then tests the local date.
  return {FormatUnixSeconds(lo.Unix() - kWidenSeconds), FormatUnixSeconds(hi.Unix() + kWidenSeconds)};
}

// Conditions and arguments are added in step, so the nth placeholder belongs to the nth argument.
// Code that extends the result must append to both ends.
SqlCondition buildWhereWithDate(const AnalyticsFilter& f, std::string_view date_expr, bool with_date) {
  std::vector<std::string> parts = {"message_count > 0", "relationship_type NOT IN ('subagent', 'fork')",
                                    "deleted_at IS NULL"};
  SqlCondition c;
  if (with_date) {
    auto [lo, hi] = f.utcRange();
    parts.push_back(fmt::format("{} >= ?", date_expr));
    c.args.emplace_back(std::move(lo));
    parts.push_back(fmt::format("{} <= ?", date_expr));
    c.args.emplace_back(std::move(hi));
  }
  if (!f.machine.empty()) {
    parts.push_back("machine = ?");
    c.args.emplace_back(f.machine);
  }
  if (!f.project.empty()) {
    parts.push_back("project = ?");
    c.args.emplace_back(f.project);
  }
  if (!f.agent.empty()) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t comma = f.agent.find(',', start);
      // Splits at commas without trimming, so spaces stay part of a name and \"a,,b\" gives three
      // pieces, the middle one empty.
      pieces.push_back(f.agent.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    parts.push_back(pieces.size() == 1 ? "agent = ?"
                                       : fmt::format("agent IN ({})", sql::Placeholders(pieces.size())));
    for (std::string& p : pieces) c.args.emplace_back(std::move(p));
  }
  if (f.min_user_messages > 0) {
    parts.push_back("user_message_count >= ?");
    c.args.emplace_back(f.min_user_messages);
  }
  std::string automated = OneShotAutomatedFilter(f.exclude_one_shot, f.exclude_automated, "1", "0");
  // This text is joined in with no arguments of its own, and an empty result means that no
  // condition is needed.
  if (!automated.empty()) parts.push_back(std::move(automated));
  if (!f.active_since.empty()) {
    // Uses the end time, else the start, else the creation time; NULLIF makes an empty string
    // count as absent.
    parts.push_back("COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?");
    c.args.emplace_back(f.active_since);
  }
  c.where = fmt::format("{}", fmt::join(parts, " AND "));
  return c;
}

bool AnalyticsFilter::matchesTimeFilter(const timeutil::CivilTime& t) const {
  // Shifts a week counted from Sunday = 0 to one counted from Monday = 0: Monday goes from 1 to 0
  // and Sunday from 0 to 6. When both day and hour are set, both must match.
  if (day_of_week && (t.weekday + 6) % 7 != *day_of_week) return false;
  if (hour && t.hour != *hour) return false;
  return true;
}

std::optional<timeutil::CivilTime> localTime(std::string_view ts, const timeutil::Zone& zone) {
  timeutil::Time t = timeutil::ParseRFC3339(ts);
  if (t.IsZero()) return std::nullopt;
  return zone.Civil(t);
}

std::string localDate(std::string_view ts, const timeutil::Zone& zone) {
  if (auto t = localTime(ts, zone)) return timeutil::FormatDate(t->days);
  // A timestamp that does not parse still gives its first ten characters as the date, with no zone
  // applied. A shorter one gives an empty string.
  if (ts.size() >= 10) return std::string(ts.substr(0, 10));
  return "";
}

std::string inPlaceholders(std::span<const std::string> ids, std::vector<sql::Value>* args) {
  // IN (NULL) is true for no row, so an empty list selects nothing and the statement stays valid.
  if (ids.empty()) return "(NULL)";
  for (const std::string& id : ids) args->emplace_back(id);
  return fmt::format("({})", sql::Placeholders(ids.size()));
}

std::string bucketDate(std::string_view date, std::string_view granularity) {
  std::optional<int64_t> days = timeutil::ParseDate(date);
  // Text that is not a date becomes its own bucket.
  if (!days) return std::string(date);
  // Goes back to the Monday of the week: 2024-05-15 is a Wednesday, so (3 + 6) % 7 = 2 days are
  // taken off, giving 2024-05-13.
  if (granularity == "week") return timeutil::FormatDate(*days - (timeutil::WeekdayFromDays(*days) + 6) % 7);
  if (granularity == "month") {
    timeutil::CivilDate c = timeutil::CivilFromDays(*days);
    return timeutil::FormatDate(timeutil::DaysFromCivil(c.year, c.month, 1));
  }
  return std::string(date);
}

int64_t MedianOfSorted(const std::vector<int64_t>& sorted) {
  size_t n = sorted.size();
  if (n == 0) return 0;
  if (n % 2 == 1) return sorted[n / 2];
  // Whole-number division drops the half: middle values of 3 and 6 give 4. The input must already
  // be sorted.
  return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Finds sessions in two steps: SQL narrows them by the filter and the widened window, then the
// message times are checked in the filter's zone. One message that matches both day and hour is
// enough; a session with no such message is left out.
base::Result<TextSet> filteredSessionIDs(sql::Conn& conn, const AnalyticsFilter& f) {
  SqlCondition where = buildWhereWithDate(f, kSessionDateExpr, true);
  std::vector<sql::Value> args = ArgValues(where.args);
  std::vector<std::string> candidates;
  base::Status st = ForEachRow(
      conn, fmt::format("SELECT id FROM sessions WHERE {}", where.where), args,
      {"querying filtered session IDs", "scanning filtered session ID", "iterating filtered session IDs"},
      [&](sql::Stmt& stmt) {
        candidates.push_back(stmt.Text(0));
        return base::Status::OK();
      });
  if (!st.ok()) return st;
  // The message times of each session, from its analytics figures.
  timeutil::ZoneCursor zone(f.location());
  TextSet ids;
  for (size_t i = 0; i < candidates.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(candidates.data() + i,
                                       std::min(kAnalyticsChunk, candidates.size() - i));
    st = ForEachSessionFacts(conn, chunk, FactsPart::kTimes, [&](size_t j, const SessionFacts& facts) {
      for (int64_t sec : facts.message_seconds) {
        if (f.matchesTimeFilter(zone.Civil(timeutil::Time::FromUnix(sec)))) {
          ids.insert(chunk[j]);
          // The first match settles this session, so its other messages are not checked.
          return;
        }
      }
    });
    if (!st.ok()) return base::Status::Wrap(st, "querying filtered session IDs");
  }
  return ids;
}

base::Result<AnalyticsScope> AnalyticsScope::Open(sql::Conn& conn, const AnalyticsFilter& f,
                                                  std::string_view date_expr, bool with_date,
                                                  bool use_time_filter) {
  AnalyticsScope scope;
  scope.from_ = f.from;
  scope.to_ = f.to;
  scope.zone_ = f.location();
  scope.where_ = buildWhereWithDate(f, date_expr, with_date);
  // allowed_ stays unset when there is no time filter, and Allowed then accepts every id. A set
  // that is present but empty accepts none.
  if (use_time_filter && f.HasTimeFilter()) {
    auto ids = filteredSessionIDs(conn, f);
    if (!ids.ok()) return ids.status();
    scope.allowed_ = std::move(ids).value();
  }
  return scope;
}

bool AnalyticsScope::Allowed(std::string_view id) const { return !allowed_ || allowed_->contains(id); }

// Returns the local date, so callers group by the same date that was tested against the window.
std::optional<std::string> AnalyticsScope::Keep(std::string_view id, std::string_view session_date) const {
  std::string date = localDate(session_date, zone_);
  if (!InWindow(date) || !Allowed(id)) return std::nullopt;
  return date;
}

}  // namespace tarnwick::db
