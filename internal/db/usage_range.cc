// Usage and cost over a range of local days: tokens and cost per day with
// model, project and agent breakdowns, the most expensive sessions, and how
// many sessions had usage. Each model response counts once across all
// sessions (usage_keys.h).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "internal/db/db.h"
#include "internal/db/usage_keys.h"
#include "internal/db/usage_rows.h"

namespace tarnwick::db {

namespace {

bool AnyTokens(const UsageCounters& c) {
  return c.input > 0 || c.output > 0 || c.cache_creation > 0 || c.cache_read > 0;
}

void AddTo(UsageBreakdown& b, const UsageCounters& c, double cost) {
  b.input_tokens += c.input;
  b.output_tokens += c.output;
  b.cache_creation_tokens += c.cache_creation;
  b.cache_read_tokens += c.cache_read;
  b.cost += cost;
}

// The map's entries as breakdowns, by cost descending, then name.
std::vector<UsageBreakdown> SortedBreakdowns(const std::map<std::string, UsageBreakdown>& by_name) {
  std::vector<UsageBreakdown> out;
  out.reserve(by_name.size());
  for (const auto& [name, b] : by_name) {
    out.push_back(b);
    out.back().name = name;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const UsageBreakdown& a, const UsageBreakdown& b) { return a.cost > b.cost; });
  return out;
}

}  // namespace

base::Result<DailyUsageResult> DB::GetDailyUsage(const base::Context& ctx, const UsageFilter& f) {
  auto prices = LoadPricingMap();
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);

  struct Row {
    std::string day, project, agent, model;
    UsageCounters c;
  };
  CountedResponses<Row> rows;
  const UsageReportErrors errors = {"querying daily usage", "scanning daily usage row",
                                    "iterating daily usage rows"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    std::string columns = "m.model, m.token_usage, m.claude_message_id, m.claude_request_id";
    if (f.breakdowns) columns += ", s.project, s.agent";
    base::Status st =
        WalkUsageRows(lease->conn(), f, columns, errors, [&](sql::Stmt& stmt, const std::string& day) {
          Row r;
          r.day = day;
          r.model = stmt.Text(1);
          r.c = UsageTokenCountersWithPresence(stmt.TextView(2));
          if (f.breakdowns) {
            r.project = stmt.Text(5);
            r.agent = stmt.Text(6);
          }
          rows.Add(stmt.TextView(3), stmt.TextView(4), r.c.output, std::move(r));
          return base::Status::OK();
        });
    if (!st.ok()) return st;
  }

  // Per day: by model, by project, by agent.
  struct Day {
    std::map<std::string, UsageBreakdown> models, projects, agents;
  };
  std::map<std::string, Day> days;
  std::set<std::string> unpriced;
  DailyUsageResult result;
  rows.ForEach([&](const Row& r) {
    const PriceLookup& price = price_of(r.model);
    if (!price.found && AnyTokens(r.c)) unpriced.insert(r.model);
    result.totals.cache_savings += RowSavings(r.c, price.rates);
    const double cost = RowCost(r.c, price.rates);
    Day& d = days[r.day];
    AddTo(d.models[r.model], r.c, cost);
    if (f.breakdowns) {
      AddTo(d.projects[r.project], r.c, cost);
      AddTo(d.agents[r.agent], r.c, cost);
    }
  });

  for (const auto& [date, d] : days) {
    DailyUsageEntry e;
    e.date = date;
    e.model_breakdowns = SortedBreakdowns(d.models);
    for (const UsageBreakdown& b : e.model_breakdowns) {
      e.models_used.push_back(b.name);
      e.input_tokens += b.input_tokens;
      e.output_tokens += b.output_tokens;
      e.cache_creation_tokens += b.cache_creation_tokens;
      e.cache_read_tokens += b.cache_read_tokens;
      e.total_cost += b.cost;
    }
    if (f.breakdowns) {
      e.project_breakdowns = SortedBreakdowns(d.projects);
      e.agent_breakdowns = SortedBreakdowns(d.agents);
    }
    UsageTotals& t = result.totals;
    t.input_tokens += e.input_tokens;
    t.output_tokens += e.output_tokens;
    t.cache_creation_tokens += e.cache_creation_tokens;
    t.cache_read_tokens += e.cache_read_tokens;
    t.total_cost += e.total_cost;
    result.daily.push_back(std::move(e));
  }
  result.totals.unpriced_models.assign(unpriced.begin(), unpriced.end());
  return result;
}

base::Result<std::vector<TopSessionEntry>> DB::GetTopSessionsByCost(const base::Context& ctx,
                                                                    const UsageFilter& f, int64_t limit) {
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  auto prices = LoadPricingMap();
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);

  struct Row {
    std::string session_id, model;
    UsageCounters c;
  };
  CountedResponses<Row> rows;
  // The session's fields, from its first row.
  std::unordered_map<std::string, TopSessionEntry> sessions;
  const UsageReportErrors errors = {"querying top sessions", "scanning top sessions row",
                                    "iterating top sessions rows"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    base::Status st = WalkUsageRows(
        lease->conn(), f,
        "s.id, COALESCE(s.display_name, s.id), s.agent, s.project, COALESCE(s.started_at, ''), m.model, "
        "m.token_usage, m.claude_message_id, m.claude_request_id",
        errors, [&](sql::Stmt& stmt, const std::string&) {
          Row r;
          r.session_id = stmt.Text(1);
          r.model = stmt.Text(6);
          r.c = UsageTokenCountersWithPresence(stmt.TextView(7));
          if (!sessions.contains(r.session_id)) {
            TopSessionEntry e;
            e.session_id = r.session_id;
            e.display_name = stmt.Text(2);
            e.agent = stmt.Text(3);
            e.project = stmt.Text(4);
            e.started_at = stmt.Text(5);
            sessions.emplace(r.session_id, std::move(e));
          }
          rows.Add(stmt.TextView(8), stmt.TextView(9), r.c.output, std::move(r));
          return base::Status::OK();
        });
    if (!st.ok()) return st;
  }

  std::map<std::string, TopSessionEntry> counted;
  rows.ForEach([&](const Row& r) {
    auto it = counted.find(r.session_id);
    if (it == counted.end()) it = counted.emplace(r.session_id, sessions.at(r.session_id)).first;
    TopSessionEntry& e = it->second;
    e.total_tokens += r.c.input + r.c.output + r.c.cache_creation + r.c.cache_read;
    e.cost += RowCost(r.c, price_of(r.model).rates);
  });
  std::vector<TopSessionEntry> out;
  out.reserve(counted.size());
  for (auto& [id, e] : counted) out.push_back(std::move(e));
  // Ties keep the id order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const TopSessionEntry& a, const TopSessionEntry& b) { return a.cost > b.cost; });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<UsageSessionCounts> DB::GetUsageSessionCounts(const base::Context& ctx, const UsageFilter& f) {
  struct Row {
    std::string session_id, project, agent;
  };
  CountedResponses<Row> rows;
  const UsageReportErrors errors = {"querying session counts", "scanning session counts",
                                    "iterating session counts"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    base::Status st = WalkUsageRows(
        lease->conn(), f, "s.id, s.project, s.agent, m.claude_message_id, m.claude_request_id, m.token_usage",
        errors, [&](sql::Stmt& stmt, const std::string&) {
          // The output figure only picks which copy of a response counts.
          int64_t output = UsageTokenCountersWithPresence(stmt.TextView(6)).output;
          rows.Add(stmt.TextView(4), stmt.TextView(5), output, Row{stmt.Text(1), stmt.Text(2), stmt.Text(3)});
          return base::Status::OK();
        });
    if (!st.ok()) return st;
  }
  UsageSessionCounts out;
  std::set<std::string> seen;
  rows.ForEach([&](const Row& r) {
    if (!seen.insert(r.session_id).second) return;
    ++out.total;
    ++out.by_project[r.project];
    ++out.by_agent[r.agent];
  });
  return out;
}

}  // namespace tarnwick::db
