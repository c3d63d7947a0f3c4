// Usage and cost over a range of local days: tokens and cost per day with
// model, project and agent breakdowns, the most expensive sessions, and how
// many sessions had usage. Each model response counts once across all
// sessions (usage_keys.h).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics/usage_rows.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/snapshot_readers.h"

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

// Small numbers for the texts of a report's rows (days, models, projects,
// agents): a row holds four numbers instead of four strings, and the rows
// of one day or model, which come together, are numbered without a lookup.
class Names {
 public:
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
  UsageBreakdown& At(uint32_t i) {
    if (i >= entries_.size()) entries_.resize(i + 1);
    entries_[i].used = true;
    return entries_[i].b;
  }
  // The used entries under their names, by cost descending, then name.
  template <typename NameList>
  std::vector<UsageBreakdown> Sorted(const NameList& names) const {
    std::map<std::string, UsageBreakdown> by_name;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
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

// The rows' filter: every field but the breakdowns, each prefixed by its
// length, so that no two filters share a key.
std::string UsageWalkKey(const UsageFilter& f) {
  std::string key;
  for (const std::string* s : {&f.from, &f.to, &f.agent, &f.project, &f.model, &f.exclude_project,
                               &f.exclude_agent, &f.exclude_model, &f.timezone}) {
    fmt::format_to(std::back_inserter(key), "{}:{}", s->size(), *s);
  }
  return key;
}

struct UsageWalkMemo {
  uint64_t version = 0;
  std::string key;
  std::shared_ptr<const UsageWalk> walk;
  // The whole set of rows it was taken from, which serves the walk of any
  // other filter at this version; null when the rows were read for `key`.
  std::shared_ptr<const UsageRowSet> rows;
};

namespace {

// Reader connections that one read of the usage rows takes at most, when
// they are idle; one more is left to other requests.
constexpr int kUsageReaders = 3;

// The usage rows of a range: the walk of `f`, or one of the two kept in the
// handle's report caches from the last reports that asked for the same rows
// at this index version. A walk is taken from the whole set of rows kept at
// this version; without one, the rows are read for `f`, and kept when they
// were read whole.
base::Result<std::shared_ptr<const UsageWalk>> UsageWalkOf(DB& handle, const base::Context& ctx,
                                                           const UsageFilter& f,
                                                           const UsageReportErrors& errors) {
  ReportCaches& caches = handle.report_caches();
  // The version is read before the rows: a walk is never kept for a version
  // older than its rows.
  base::Result<uint64_t> version = handle.IndexVersion();
  const std::string key = UsageWalkKey(f);
  std::shared_ptr<const UsageRowSet> rows;
  if (version.ok()) {
    std::lock_guard<std::mutex> lock(caches.usage_walk_mu);
    for (const std::shared_ptr<const UsageWalkMemo>& kept : caches.usage_walks) {
      if (kept && kept->version == *version && kept->key == key) return kept->walk;
      if (kept && kept->version == *version && kept->rows) rows = kept->rows;
    }
  }
  if (!rows) {
    std::shared_ptr<Pool> pool = handle.Reader();
    auto lease = pool->Acquire(ctx);
    if (!lease.ok()) return base::Status::Wrap(lease.status(), errors.querying);
    // One snapshot for the whole read; the idle reader connections (a few,
    // leaving one to other requests) read parts of it beside this one when
    // they read the same state.
    std::vector<std::unique_ptr<SnapshotReader>> readers;
    readers.push_back(std::make_unique<SnapshotReader>(std::move(lease).value(), ctx));
    if (version.ok()) {
      for (Lease& extra : IdleReaders(*pool, kUsageReaders - 1)) {
        readers.push_back(std::make_unique<SnapshotReader>(std::move(extra), ctx));
      }
    }
    base::Result<bool> began = BeginSnapshots([&] { return handle.IndexVersion(); }, version,
                                              "SELECT COUNT(*) FROM sessions WHERE rowid = 0", &readers);
    if (!began.ok()) return base::Status::Wrap(began.status(), errors.querying);
    std::vector<sql::Conn*> side_conns;
    for (size_t i = 1; i < readers.size(); ++i) side_conns.push_back(&readers[i]->lease.conn());
    TW_ASSIGN_OR_RETURN(
        rows, ReadUsageRowSet(readers.front()->lease.conn(), &f, /*widen=*/version.ok(), errors, side_conns));
  }
  auto walk = std::make_shared<const UsageWalk>(WalkUsageRowSet(rows, f));
  if (version.ok()) {
    auto memo = std::make_shared<const UsageWalkMemo>(
        UsageWalkMemo{*version, key, walk, IsWholeUsageRowSet(*rows) ? rows : nullptr});
    std::lock_guard<std::mutex> lock(caches.usage_walk_mu);
    // A memo of an earlier version never serves again (versions only
    // rise): its memory is let go.
    if (caches.usage_walks[0] && caches.usage_walks[0]->version != *version) caches.usage_walks[0].reset();
    caches.usage_walks[1] = std::move(caches.usage_walks[0]);
    caches.usage_walks[0] = std::move(memo);
  }
  return walk;
}

}  // namespace

base::Result<DailyUsageResult> GetDailyUsage(DB& handle, const base::Context& ctx, const UsageFilter& f) {
  auto prices = LoadPricingMap(handle);
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<const UsageWalk> walk,
      UsageWalkOf(handle, ctx, f,
                  {"querying daily usage", "scanning daily usage row", "iterating daily usage rows"}));
  const std::vector<std::string>& day_names = walk->days;
  const std::vector<std::string>& model_names = walk->models;

  struct Row {
    uint32_t day = 0, project = 0, agent = 0, model = 0;
    UsageCounters c;
  };
  // Each session's project and agent numbers.
  Names project_names, agent_names;
  std::vector<std::pair<uint32_t, uint32_t>> session_names;
  if (f.breakdowns) {
    session_names.reserve(walk->sessions.size());
    for (const UsageSession& s : walk->sessions)
      session_names.emplace_back(project_names.Of(s.project), agent_names.Of(s.agent));
  }
  // Per day: by model, by project, by agent.
  struct Day {
    NumberedBreakdowns models, projects, agents;
    bool used = false;
  };
  std::vector<Day> days(day_names.size());
  std::vector<const PriceLookup*> prices_of(model_names.size(), nullptr);
  std::set<std::string> unpriced;
  DailyUsageResult result;
  // The counted rows in walk order.
  for (const UsageWalk::Row& w : walk->rows) {
    if (!w.counted) continue;
    Row r;
    r.day = w.day;
    r.model = w.model;
    r.c = walk->counters(w);
    if (f.breakdowns) {
      r.project = session_names[w.session].first;
      r.agent = session_names[w.session].second;
    }
    const PriceLookup*& memo = prices_of[r.model];
    if (memo == nullptr) memo = &price_of(model_names[r.model]);
    const PriceLookup& price = *memo;
    if (!price.found && AnyTokens(r.c)) unpriced.insert(model_names[r.model]);
    result.totals.cache_savings += RowSavings(r.c, price.rates);
    const double cost = RowCost(r.c, price.rates);
    Day& d = days[r.day];
    d.used = true;
    AddTo(d.models.At(r.model), r.c, cost);
    if (f.breakdowns) {
      AddTo(d.projects.At(r.project), r.c, cost);
      AddTo(d.agents.At(r.agent), r.c, cost);
    }
  }

  // Days in date order.
  std::map<std::string_view, uint32_t> dated;
  for (uint32_t i = 0; i < days.size(); ++i) {
    if (days[i].used) dated.emplace(day_names[i], i);
  }
  for (const auto& [date, index_of] : dated) {
    const Day& d = days[index_of];
    DailyUsageEntry e;
    e.date = std::string(date);
    e.model_breakdowns = d.models.Sorted(model_names);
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

base::Result<std::vector<TopSessionEntry>> GetTopSessionsByCost(DB& handle, const base::Context& ctx,
                                                                const UsageFilter& f, int64_t limit) {
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  auto prices = LoadPricingMap(handle);
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  PriceMemo price_of(**prices);
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<const UsageWalk> walk,
      UsageWalkOf(handle, ctx, f,
                  {"querying top sessions", "scanning top sessions row", "iterating top sessions rows"}));

  std::vector<TopSessionEntry> sessions;
  sessions.reserve(walk->sessions.size());
  for (const UsageSession& s : walk->sessions) {
    TopSessionEntry e;
    e.session_id = s.id;
    e.display_name = s.display_name;
    e.agent = s.agent;
    e.project = s.project;
    e.started_at = s.started_at;
    sessions.push_back(std::move(e));
  }

  std::vector<const PriceLookup*> prices_of(walk->models.size(), nullptr);
  std::vector<bool> has_counted(sessions.size(), false);
  for (const UsageWalk::Row& r : walk->rows) {
    if (!r.counted) continue;
    has_counted[r.session] = true;
    TopSessionEntry& e = sessions[r.session];
    const UsageCounters c = walk->counters(r);
    e.total_tokens += c.input + c.output + c.cache_creation + c.cache_read;
    const PriceLookup*& memo = prices_of[r.model];
    if (memo == nullptr) memo = &price_of(walk->models[r.model]);
    e.cost += RowCost(c, memo->rates);
  }
  // In session-id order, as the ties below keep it.
  std::map<std::string_view, uint32_t> counted;
  for (uint32_t i = 0; i < sessions.size(); ++i) {
    if (has_counted[i]) counted.emplace(sessions[i].session_id, i);
  }
  std::vector<TopSessionEntry> out;
  out.reserve(counted.size());
  for (const auto& [id, index_of] : counted) out.push_back(sessions[index_of]);
  // Ties keep the id order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const TopSessionEntry& a, const TopSessionEntry& b) { return a.cost > b.cost; });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<UsageSessionCounts> GetUsageSessionCounts(DB& handle, const base::Context& ctx,
                                                       const UsageFilter& f) {
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<const UsageWalk> walk,
      UsageWalkOf(handle, ctx, f,
                  {"querying session counts", "scanning session counts", "iterating session counts"}));
  UsageSessionCounts out;
  std::vector<bool> seen(walk->sessions.size(), false);
  for (const UsageWalk::Row& r : walk->rows) {
    if (!r.counted || seen[r.session]) continue;
    seen[r.session] = true;
    const UsageSession& s = walk->sessions[r.session];
    ++out.total;
    ++out.by_project[s.project];
    ++out.by_agent[s.agent];
  }
  return out;
}

}  // namespace tarnwick::db
