// The tools report (calls by category, by agent and by week of the
// session's start) and the skills report (skill calls dated by their own
// message), with the skills shaping shared by every store.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/utf8.h"
#include "internal/db/analytics/analytics_build.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// Name -> count as (name, count) pairs by count descending, then name.
template <typename T>
std::vector<T> SortedBreakdown(const std::map<std::string, int64_t>& counts) {
  // The map already walks names in ascending order and the sort is stable, so equal counts stay in
  // name order without a second key: {a:2, b:5, c:2} comes out as b, a, c. A plain std::sort would
  // leave a and c in no fixed order.
  std::vector<T> out;
  out.reserve(counts.size());
  for (const auto& [name, count] : counts) out.push_back({name, count});
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.count > b.count; });
  return out;
}

std::vector<SkillAgentBreakdown> skillAgentBreakdowns(const std::map<std::string, int64_t>& counts) {
  return SortedBreakdown<SkillAgentBreakdown>(counts);
}

std::vector<SkillProjectBreakdown> skillProjectBreakdowns(const std::map<std::string, int64_t>& counts) {
  return SortedBreakdown<SkillProjectBreakdown>(counts);
}

// Whether time text a is later than b: an empty text is never later and
// every non-empty one is later than an empty one; two texts that parse
// compare as instants; otherwise byte order decides.
bool timestampAfter(std::string_view a, std::string_view b) {
  // An accumulator starts with an empty last_used_at, so this case lets a skill's first dated row
  // win and keeps an undated row from replacing a date already held.
  if (a.empty() || b.empty()) return !a.empty() && b.empty();
  // Instants are compared because text order misleads across offsets: 2026-01-02T10:00:00+02:00 is
  // 08:00 UTC, earlier than 2026-01-02T09:00:00Z, though its bytes sort later.
  timeutil::Time ta = timeutil::ParseRFC3339(a), tb = timeutil::ParseRFC3339(b);
  if (!ta.IsZero() && !tb.IsZero()) return ta.After(tb);
  return a > b;
}

}  // namespace

// Folds the rows into one accumulator per skill and one count map per week, then shapes both into
// sorted lists. Sums, sets and a running latest time do the folding, so callers need not sort the
// rows or merge those of the same skill and session.
SkillsAnalyticsResponse BuildSkillsAnalytics(const std::vector<SkillAnalyticsRow>& rows) {
  struct Accumulator {
    int64_t calls = 0;
    std::set<std::string> sessions;
    std::map<std::string, int64_t> agents, projects;
    std::string last_used_at;
  };
  std::map<std::string, Accumulator> skills;
  std::map<std::string, std::map<std::string, int64_t>> weeks;
  SkillsAnalyticsResponse out;
  for (const SkillAnalyticsRow& row : rows) {
    // Names are trimmed before they become keys, so " lint" and "lint" count as one skill. Blank
    // names and counts of zero or less are skipped before the map is touched, which keeps them out
    // of distinct_skills too.
    std::string name(base::TrimSpace(row.skill_name));
    if (name.empty() || row.count <= 0) continue;
    Accumulator& acc = skills[name];
    acc.calls += row.count;
    out.total_skill_calls += row.count;
    // One session can bring several rows for a skill, one per call time, so sessions go into a
    // set: three rows of one session with counts 1, 2 and 1 give 4 calls but 1 session.
    if (!row.session_id.empty()) acc.sessions.insert(row.session_id);
    if (!row.agent.empty()) acc.agents[row.agent] += row.count;
    if (!row.project.empty()) acc.projects[row.project] += row.count;
    if (timestampAfter(row.last_used_at, acc.last_used_at)) acc.last_used_at = row.last_used_at;
    // A row without a date still counts in the totals and in by_skill; only the weekly trend
    // leaves it out, so the trend may sum to less than total_skill_calls.
    if (!row.date.empty()) weeks[bucketDate(row.date, "week")][name] += row.count;
  }
  out.distinct_skills = static_cast<int64_t>(skills.size());
  // This has to wait for the end of the row loop, since each percentage divides by the final
  // total_skill_calls.
  for (auto& [name, acc] : skills) {
    out.by_skill.push_back({.skill_name = name,
                            .call_count = acc.calls,
                            .session_count = static_cast<int64_t>(acc.sessions.size()),
                            .agent_breakdown = skillAgentBreakdowns(acc.agents),
                            .project_breakdown = skillProjectBreakdowns(acc.projects),
                            .last_used_at = acc.last_used_at,
                            .pct = Percent(acc.calls, out.total_skill_calls)});
  }
  // by_skill was filled in name order from the map, and the stable sort keeps that order among
  // skills with equal call counts.
  std::stable_sort(out.by_skill.begin(), out.by_skill.end(),
                   [](const SkillUsage& a, const SkillUsage& b) { return a.call_count > b.call_count; });
  // Weeks come out in ascending order of their date text, the order of the map's keys. The binding
  // is non-const so that the inner maps can be moved out; weeks is not read again.
  for (auto& [date, by_skill] : weeks) out.trend.push_back({date, std::move(by_skill)});
  return out;
}

// Works in two passes over one leased connection: the first picks the sessions that pass the
// filter and notes their week and agent, the second reads the call figures of those sessions chunk
// by chunk and feeds them to the builder. A call is therefore dated by its session's week, not by
// its own time.
base::Result<ToolsAnalyticsResponse> GetAnalyticsTools(DB& handle, const base::Context& ctx,
                                                       const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));

  struct Kept {
    std::string week;
    std::string agent;
  };
  // ids keeps the sessions in row order as one contiguous array to cut chunks from, while kept
  // finds a session's week and agent by id. Both are filled together, so each id in ids has its
  // entry in kept.
  TextMap<Kept> kept;
  std::vector<std::string> ids;
  std::vector<sql::Value> args = scope.args();
  base::Status st = ForEachRow(
      lease.conn(),
      fmt::format("SELECT id, {0}, agent FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
      args, {"querying tool sessions", "scanning tool session", "iterating tool sessions"},
      [&](sql::Stmt& stmt) {
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        // Returning OK here skips just this session and lets the walk go on.
        if (!date) return base::Status::OK();
        ids.push_back(stmt.Text(0));
        kept.emplace(ids.back(), Kept{bucketDate(*date, "week"), stmt.Text(2)});
        return base::Status::OK();
      });
  if (!st.ok()) return st;

  // Each session's calls by category, from its analytics figures.
  ToolsBuilder tools;
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    // The span points into ids without copying, so ids must not grow during this loop. The last
    // chunk is shortened to what is left: with chunks of 500, 1200 ids would give 500, 500 and
    // 200.
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    st =
        ForEachSessionFacts(lease.conn(), chunk, FactsPart::kCalls, [&](size_t j, const SessionFacts& facts) {
          // j counts within the chunk, not within ids, hence chunk[j]. The find needs no check for
          // a miss because the first pass stored each of these ids.
          const Kept& session = kept.find(chunk[j])->second;
          for (const auto& [category, n] : facts.calls.categories)
            tools.Add(session.agent, session.week, category, n);
        });
    if (!st.ok()) return base::Status::Wrap(st, "querying tool_calls");
  }
  return tools.Finish();
}

// Selects by the time of each call instead of the session's start, so a session begun before the
// range can still contribute calls inside it. SQL narrows by the UTC bounds and groups, the row
// callback applies the local time and date checks, and BuildSkillsAnalytics does the totals.
base::Result<SkillsAnalyticsResponse> GetAnalyticsSkills(DB& handle, const base::Context& ctx,
                                                         const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  timeutil::Zone zone = f.location();
  // The date is left out of the session condition because the query tests the call time itself
  // against the range.
  SqlCondition where = buildWhereWithDate(f, "", /*with_date=*/false);
  // The two bounds go behind the filter's own arguments, matching the query, where the
  // placeholders of the call time follow those of the session condition.
  auto [lower, upper] = f.utcRange();
  where.args.emplace_back(lower);
  where.args.emplace_back(upper);
  std::vector<sql::Value> args = ArgValues(where.args);
  // A call takes its message's time, else the session's start, else the session's creation time.
  // NULLIF turns empty text into NULL so that COALESCE moves on, and the LEFT JOIN below keeps
  // calls whose message is not found.
  constexpr std::string_view kCallTime =
      "COALESCE(NULLIF(m.timestamp, ''), NULLIF(sessions.started_at, ''), sessions.created_at)";
  constexpr std::string_view kSkill = "TRIM(COALESCE(tc.skill_name, ''))";
  // skill_name IS NOT NULL changes no answer and lets the partial index of
  // skill calls serve the scan; grouping by the name first keeps the planner
  // from walking every call of every session in session order instead.
  std::string query = fmt::format(
      "SELECT tc.session_id, {1}, sessions.agent, sessions.project, COUNT(*), {0} "
      "FROM tool_calls tc JOIN sessions ON sessions.id = tc.session_id "
      "LEFT JOIN messages m ON m.session_id = tc.session_id AND m.id = tc.message_id "
      "WHERE {2} AND tc.skill_name IS NOT NULL AND {1} != '' AND {0} >= ? AND {0} <= ? "
      "GROUP BY {1}, tc.session_id, sessions.agent, sessions.project, {0}",
      kCallTime, kSkill, where.where);

  std::vector<SkillAnalyticsRow> rows;
  base::Status st =
      ForEachRow(lease.conn(), query, args,
                 {"querying skill tool_calls", "scanning skill tool_call", "iterating skill tool_calls"},
                 [&](sql::Stmt& stmt) {
                   std::string_view when = stmt.TextView(5);
                   // A time that gives no local time is dropped only when an hour or weekday
                   // filter is set, since it cannot be matched against one.
                   if (f.HasTimeFilter()) {
                     std::optional<timeutil::CivilTime> t = localTime(when, zone);
                     if (!t || !f.matchesTimeFilter(*t)) return base::Status::OK();
                   }
                   std::string date = localDate(when, zone);
                   // The final range check uses the local calendar date, and text order is date
                   // order for YYYY-MM-DD. With a zone at UTC-5, a call at 2026-01-01T02:00:00Z
                   // falls on 2025-12-31 and is left out of a range starting 2026-01-01.
                   if (!(f.from <= date && date <= f.to)) return base::Status::OK();
                   // The call time is part of the grouping, so count holds the calls of one skill
                   // in one session that share a time. when is a view of the statement's column,
                   // so the row stores its own copy.
                   rows.push_back({.session_id = stmt.Text(0),
                                   .skill_name = stmt.Text(1),
                                   .agent = stmt.Text(2),
                                   .project = stmt.Text(3),
                                   .date = std::move(date),
                                   .last_used_at = std::string(when),
                                   .count = stmt.Int(4)});
                   return base::Status::OK();
                 });
  if (!st.ok()) return st;
  return BuildSkillsAnalytics(rows);
}

}  // namespace tarnwick::db
