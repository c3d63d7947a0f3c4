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

#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"
#include "internal/db/usage_keys.h"
#include "internal/db/usage_rows.h"

namespace tarnwick::db {

namespace {

// False when all four counters are 0. GetDailyUsage uses it so that a model without a price is
// reported as unpriced only if some counted row of it has tokens.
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
  // The map was walked in name order and a stable sort keeps that order among equal costs, so
  // comparing cost is enough: a at 1.0, b at 3.0 and c at 1.0 come out as b, a, c.
  std::stable_sort(out.begin(), out.end(),
                   [](const UsageBreakdown& a, const UsageBreakdown& b) { return a.cost > b.cost; });
  return out;
}

// Small numbers for the texts of a report's rows (days, models, projects,
// agents): a row holds four numbers instead of four strings, and the rows
// of one day or model, which come together, are numbered without a lookup.
class Names {
 public:
  // Numbers run 0, 1, 2 in order of first sight, and each is an index into names_. last_ starts
  // past the end of names_, so the first call falls through to the map.
  uint32_t Of(std::string_view name) {
    if (last_ < names_.size() && names_[last_] == name) return last_;
    auto it = index_.find(name);
    if (it == index_.end()) {
      it = index_.emplace(std::string(name), static_cast<uint32_t>(names_.size())).first;
      names_.emplace_back(name);
    }
    last_ = it->second;
    return last_;
  }
  // The reference points into names_, so a later Of that adds a name can invalidate it. The
  // reports number names during the walk and read them back only afterwards.
  const std::string& operator[](uint32_t i) const { return names_[i]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  TextMap<uint32_t> index_;
  uint32_t last_ = UINT32_MAX;
};

// Breakdowns of one day by numbered name, each summed in row order.
class NumberedBreakdowns {
 public:
  // May grow the table, so the reference holds only until the next At. With only entry 0 present,
  // At(3) also creates 1 and 2 as gaps whose used flag stays false.
  UsageBreakdown& At(uint32_t i) {
    if (i >= entries_.size()) entries_.resize(i + 1);
    entries_[i].used = true;
    return entries_[i].b;
  }
  // The used entries under their names, by cost descending, then name.
  std::vector<UsageBreakdown> Sorted(const Names& names) const {
    std::map<std::string, UsageBreakdown> by_name;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      // Numbers are shared by the whole range, so a day can hold gaps for names it never met;
      // these are skipped. A used entry is kept even when its sums are 0.
      if (entries_[i].used) by_name.emplace(names[i], entries_[i].b);
    }
    return SortedBreakdowns(by_name);
  }

 private:
  struct Entry {
    UsageBreakdown b;
    bool used = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace

// Works in two passes: the walk turns rows into small numbered records, then the counted ones are
// priced and summed. Pricing waits because the copy of a response that counts is known only after
// the last row.
base::Result<DailyUsageResult> DB::GetDailyUsage(const base::Context& ctx, const UsageFilter& f) {
  auto prices = LoadPricingMap();
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);

  struct Row {
    uint32_t day = 0, project = 0, agent = 0, model = 0;
    UsageCounters c;
  };
  Names day_names, project_names, agent_names, model_names;
  CountedResponses<Row> rows;
  const UsageReportErrors errors = {"querying daily usage", "scanning daily usage row",
                                    "iterating daily usage rows"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    // Each session's project and agent numbers, found once per session.
    std::vector<UsageSession> sessions;
    std::vector<std::pair<uint32_t, uint32_t>> session_names;
    base::Status st =
        WalkUsageFacts(lease->conn(), f, errors, &sessions,
                       [&](const UsageRowFigures& row, const std::string& day, uint32_t session) {
                         Row r;
                         r.day = day_names.Of(day);
                         r.model = model_names.Of(row.model);
                         r.c = row.counters;
                         if (f.breakdowns) {
                           // The walk adds sessions as it meets them, and this catches up: with
                           // two sessions numbered and three met, one pair is appended and
                           // session_names[2] becomes readable. Both vectors must keep the same
                           // indexes.
                           while (session_names.size() < sessions.size()) {
                             const UsageSession& s = sessions[session_names.size()];
                             session_names.emplace_back(project_names.Of(s.project), agent_names.Of(s.agent));
                           }
                           r.project = session_names[session].first;
                           r.agent = session_names[session].second;
                         }
                         rows.AddKeyed(row.key, r.c.output, r);
                         return base::Status::OK();
                       });
    if (!st.ok()) return st;
  }

  // Per day: by model, by project, by agent.
  struct Day {
    NumberedBreakdowns models, projects, agents;
    // A day is numbered by any row of it, but if its responses are all counted at copies on other
    // days it has nothing to show. The flag then stays false and the day is left out of the
    // result.
    bool used = false;
  };
  std::vector<Day> days(day_names.size());
  std::vector<const PriceLookup*> prices_of(model_names.size(), nullptr);
  std::set<std::string> unpriced;
  DailyUsageResult result;
  rows.ForEach([&](const Row& r) {
    // Looks a model's price up once. The address of price_of's result is kept, so those results
    // must stay in place while further models are looked up.
    const PriceLookup*& memo = prices_of[r.model];
    if (memo == nullptr) memo = &price_of(model_names[r.model]);
    const PriceLookup& price = *memo;
    if (!price.found && AnyTokens(r.c)) unpriced.insert(model_names[r.model]);
    // Savings are summed per row here, while the token and cost totals are built from the day
    // entries below. They can shrink: at rates of 3.00 input, 0.30 cache read and 3.75 cache
    // creation, a million tokens read save 2.70 and a million created take back 0.75, leaving
    // 1.95.
    result.totals.cache_savings += RowSavings(r.c, price.rates);
    const double cost = RowCost(r.c, price.rates);
    Day& d = days[r.day];
    d.used = true;
    AddTo(d.models.At(r.model), r.c, cost);
    if (f.breakdowns) {
      AddTo(d.projects.At(r.project), r.c, cost);
      AddTo(d.agents.At(r.agent), r.c, cost);
    }
  });

  // Days in date order.
  std::map<std::string_view, uint32_t> dated;
  // The keys are views of the strings in day_names, which must not grow while dated is in use.
  for (uint32_t i = 0; i < days.size(); ++i) {
    if (days[i].used) dated.emplace(day_names[i], i);
  }
  for (const auto& [date, index_of] : dated) {
    const Day& d = days[index_of];
    DailyUsageEntry e;
    e.date = std::string(date);
    e.model_breakdowns = d.models.Sorted(model_names);
    // Each counted row sits under exactly one model, so the model breakdowns alone add up to the
    // day. Project and agent breakdowns cannot serve here, as they are filled only when
    // f.breakdowns is set.
    for (const UsageBreakdown& b : e.model_breakdowns) {
      e.models_used.push_back(b.name);
      e.input_tokens += b.input_tokens;
      e.output_tokens += b.output_tokens;
      e.cache_creation_tokens += b.cache_creation_tokens;
      e.cache_read_tokens += b.cache_read_tokens;
      e.total_cost += b.cost;
    }
    if (f.breakdowns) {
      e.project_breakdowns = d.projects.Sorted(project_names);
      e.agent_breakdowns = d.agents.Sorted(agent_names);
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
  // A limit below 1 becomes 20 and one above 100 becomes 100, so the cast to size_t at the end
  // never meets a negative number.
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  auto prices = LoadPricingMap();
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);

  struct Row {
    uint32_t session = 0, model = 0;
    UsageCounters c;
  };
  CountedResponses<Row> rows;
  // The sessions' fields, numbered as met.
  std::vector<UsageSession> found;
  Names model_names;
  const UsageReportErrors errors = {"querying top sessions", "scanning top sessions row",
                                    "iterating top sessions rows"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    base::Status st = WalkUsageFacts(lease->conn(), f, errors, &found,
                                     [&](const UsageRowFigures& row, const std::string&, uint32_t session) {
                                       Row r;
                                       r.session = session;
                                       r.model = model_names.Of(row.model);
                                       r.c = row.counters;
                                       rows.AddKeyed(row.key, r.c.output, r);
                                       return base::Status::OK();
                                     });
    if (!st.ok()) return st;
  }
  std::vector<TopSessionEntry> sessions;
  sessions.reserve(found.size());
  // Keeps the order of found, so the session number in a Row still indexes the right entry. The
  // texts are moved out, and found must not be read after this.
  for (UsageSession& s : found) {
    TopSessionEntry e;
    e.session_id = std::move(s.id);
    e.display_name = std::move(s.display_name);
    e.agent = std::move(s.agent);
    e.project = std::move(s.project);
    e.started_at = std::move(s.started_at);
    sessions.push_back(std::move(e));
  }

  std::vector<const PriceLookup*> prices_of(model_names.size(), nullptr);
  // Tells a session with counted responses of zero cost, which is listed, from one whose responses
  // were all counted in other sessions, which is not.
  std::vector<bool> has_counted(sessions.size(), false);
  rows.ForEach([&](const Row& r) {
    has_counted[r.session] = true;
    TopSessionEntry& e = sessions[r.session];
    e.total_tokens += r.c.input + r.c.output + r.c.cache_creation + r.c.cache_read;
    const PriceLookup*& memo = prices_of[r.model];
    if (memo == nullptr) memo = &price_of(model_names[r.model]);
    e.cost += RowCost(r.c, memo->rates);
  });
  // In session-id order, as the ties below keep it.
  std::map<std::string_view, uint32_t> counted;
  for (uint32_t i = 0; i < sessions.size(); ++i) {
    if (has_counted[i]) counted.emplace(sessions[i].session_id, i);
  }
  std::vector<TopSessionEntry> out;
  out.reserve(counted.size());
  // Copied, not moved: the map's keys are views of the session ids inside sessions, and a move
  // would change the text under them.
  for (const auto& [id, index_of] : counted) out.push_back(sessions[index_of]);
  // Ties keep the id order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const TopSessionEntry& a, const TopSessionEntry& b) { return a.cost > b.cost; });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Counts the sessions that own at least one counted response; no prices are needed. Each adds one
// to the total, to its project and to its agent, so rows of sessions 0, 0 and 1 give a total of 2
// and either breakdown sums to 2.
base::Result<UsageSessionCounts> DB::GetUsageSessionCounts(const base::Context& ctx, const UsageFilter& f) {
  struct Row {
    uint32_t session = 0;
  };
  CountedResponses<Row> rows;
  std::vector<UsageSession> sessions;
  const UsageReportErrors errors = {"querying session counts", "scanning session counts",
                                    "iterating session counts"};
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    sql::ScopedContext scoped(lease->conn(), ctx);
    base::Status st = WalkUsageFacts(lease->conn(), f, errors, &sessions,
                                     [&](const UsageRowFigures& row, const std::string&, uint32_t session) {
                                       // The output figure only picks which copy of a response counts.
                                       rows.AddKeyed(row.key, row.counters.output, Row{session});
                                       return base::Status::OK();
                                     });
    if (!st.ok()) return st;
  }
  UsageSessionCounts out;
  std::vector<bool> seen(sessions.size(), false);
  rows.ForEach([&](const Row& r) {
    if (seen[r.session]) return;
    seen[r.session] = true;
    const UsageSession& s = sessions[r.session];
    ++out.total;
    ++out.by_project[s.project];
    ++out.by_agent[s.agent];
  });
  return out;
}

}  // namespace tarnwick::db
