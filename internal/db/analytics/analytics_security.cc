// The security and trust governance reports: the agents' reach outside the
// machine (web domains fetched, searches, MCP servers, skills), and the
// stored session risk scores summarised.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/utf8.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/risky.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/json/typed_json.h"

namespace tarnwick::db {

namespace {

constexpr size_t kTopDomains = 20;
constexpr size_t kTopQueries = 15;
constexpr size_t kRiskiestSessions = 10;

// Counts as a list by count descending, equal counts in name order, cut to
// `limit` entries (0: no cut).
template <typename T, typename Make>
std::vector<T> ByCount(const std::map<std::string, int64_t>& counts, size_t limit, Make&& make) {
  std::vector<std::pair<std::string, int64_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (limit > 0 && v.size() > limit) v.resize(limit);
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& [name, n] : v) out.push_back(make(name, n));
  return out;
}

// The stored factors of a session when the text decodes as a list of
// factors; nullopt for null, empty or undecodable text.
std::optional<std::vector<RiskFactor>> DecodeFactors(std::string_view text) {
  if (text.empty()) return std::nullopt;
  parser::JsonDoc doc;
  if (!doc.Parse(text)) return std::nullopt;
  parser::JsonValue root = doc.Root();
  std::vector<RiskFactor> out;
  if (root.IsNull()) return out;
  parser::TypedDecoder d;
  if (!root.IsArray()) return std::nullopt;
  for (parser::JsonValue v : root.Children()) {
    RiskFactor f;
    if (d.Record(v, "risk factor")) {
      f.id = d.String(v, "id");
      f.label = d.String(v, "label");
      f.score = d.Int(v, "score").value_or(0);
      f.weight = d.Double(v, "weight").value_or(0);
      f.detail = d.String(v, "detail");
    }
    out.push_back(std::move(f));
  }
  if (!d.ok()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view extractDomain(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  // Credentials in the authority are never shown.
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  return host;
}

base::Result<SecurityGovernanceResponse> GetAnalyticsSecurityGovernance(DB& handle, const base::Context& ctx,
                                                                        const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  std::vector<std::string> ids;
  TextMap<std::string> agent_of;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format("SELECT id, agent, {0} FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
      args, {"querying security sessions", "scanning security session", "iterating security sessions"},
      [&](sql::Stmt& stmt) {
        if (!scope.Keep(stmt.TextView(0), stmt.TextView(2))) return base::Status::OK();
        ids.push_back(stmt.Text(0));
        agent_of.emplace(ids.back(), stmt.Text(1));
        return base::Status::OK();
      }));
  SecurityGovernanceResponse out;
  if (ids.empty()) return out;

  std::map<std::string, int64_t> domains, queries;
  struct Activity {
    int64_t fetches = 0, searches = 0;
  };
  std::map<std::string, Activity> by_agent;
  std::map<std::string, int64_t> skills, server_calls;
  std::map<std::string, std::set<std::string>> server_tools;
  // Each session's web fetches and searches and its skill calls, from its
  // analytics figures.
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    base::Status st =
        ForEachSessionFacts(lease.conn(), chunk, FactsPart::kCalls, [&](size_t j, const SessionFacts& facts) {
          const CallFigures& calls = facts.calls;
          const std::string& agent = agent_of.find(chunk[j])->second;
          for (const auto& [domain, n] : calls.domains) {
            domains[domain] += n;
            out.total_web_fetches += n;
            by_agent[agent].fetches += n;
          }
          for (const auto& [query, n] : calls.queries) {
            queries[query] += n;
            out.total_web_searches += n;
            by_agent[agent].searches += n;
          }
          for (const auto& [name, n] : calls.skills) {
            size_t colon = name.find(':');
            if (colon == std::string::npos) {
              skills[name] += n;
              continue;
            }
            std::string server = name.substr(0, colon);
            server_calls[server] += n;
            server_tools[server].emplace(name.substr(colon + 1));
            out.total_mcp_calls += n;
          }
        });
    if (!st.ok()) return base::Status::Wrap(st, "querying web tool calls");
  }

  out.web_fetch_domains = ByCount<DomainCount>(domains, kTopDomains, [](const std::string& d, int64_t n) {
    return DomainCount{d, n};
  });
  out.web_search_queries = ByCount<SearchQuery>(queries, kTopQueries, [](const std::string& q, int64_t n) {
    return SearchQuery{q, n};
  });
  out.mcp_servers = ByCount<MCPServer>(server_calls, 0, [&](const std::string& s, int64_t n) {
    const std::set<std::string>& tools = server_tools[s];
    return MCPServer{s, n, std::vector<std::string>(tools.begin(), tools.end())};
  });
  out.builtin_skills = ByCount<SkillCount>(skills, 0, [](const std::string& s, int64_t n) {
    return SkillCount{s, n};
  });
  for (const auto& [agent, a] : by_agent) out.web_activity_by_agent.push_back({agent, a.fetches, a.searches});
  std::stable_sort(out.web_activity_by_agent.begin(), out.web_activity_by_agent.end(),
                   [](const AgentWebActivity& a, const AgentWebActivity& b) {
                     return a.fetches + a.searches > b.fetches + b.searches;
                   });
  return out;
}

base::Result<TrustGovernanceResponse> GetAnalyticsTrustGovernance(DB& handle, const base::Context& ctx,
                                                                  const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  TrustGovernanceResponse out;
  int64_t sum = 0;
  std::map<std::string, int64_t> grades;
  std::map<std::string_view, int64_t> levels;
  struct FactorSum {
    std::string id, label;
    double weight = 0;
    int64_t sum = 0;
  };
  std::vector<FactorSum> factor_sums;
  TextMap<size_t> factor_index;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format(
          "SELECT id, project, agent, {0}, risk_score, risk_grade, risk_factors FROM sessions WHERE {1}",
          kSessionDateExpr, scope.where().where),
      args, {"querying risk sessions", "scanning risk session", "iterating risk sessions"},
      [&](sql::Stmt& stmt) {
        if (!scope.Keep(stmt.TextView(0), stmt.TextView(3))) return base::Status::OK();
        if (stmt.IsNull(4)) {
          ++out.unscored_sessions;
          return base::Status::OK();
        }
        RiskySession row{.id = stmt.Text(0),
                         .project = stmt.Text(1),
                         .agent = stmt.Text(2),
                         .score = stmt.Int(4),
                         .grade = stmt.Text(5),
                         .started_at = stmt.Text(3)};
        ++out.scored_sessions;
        sum += row.score;
        ++grades[row.grade];
        ++levels[RiskLevelOf(row.score)];
        if (std::optional<std::vector<RiskFactor>> factors = DecodeFactors(stmt.TextView(6))) {
          for (const RiskFactor& factor : *factors) {
            auto [it, fresh] = factor_index.emplace(factor.id, factor_sums.size());
            if (fresh) factor_sums.push_back({factor.id, factor.label, factor.weight, 0});
            factor_sums[it->second].sum += factor.score;
          }
          row.factors = std::move(*factors);
        }
        for (const RiskFactor& factor : row.factors) {
          if (!row.top_factor || factor.score > row.top_factor->score) row.top_factor = factor;
        }
        out.riskiest_sessions.push_back(std::move(row));
        return base::Status::OK();
      }));
  if (out.scored_sessions == 0) return out;
  const auto scored = static_cast<double>(out.scored_sessions);
  out.avg_risk_score = RoundTo1(static_cast<double>(sum) / scored);
  for (std::string_view g : {"A", "B", "C", "D", "F"}) {
    auto it = grades.find(std::string(g));
    if (it != grades.end()) out.grade_distribution.push_back({std::string(g), it->second});
  }
  for (std::string_view l : {"low", "moderate", "elevated", "high"}) {
    auto it = levels.find(l);
    if (it != levels.end()) out.level_distribution.push_back({std::string(l), it->second});
  }
  for (const FactorSum& s : factor_sums)
    out.factor_averages.push_back({s.id, s.label, RoundTo1(static_cast<double>(s.sum) / scored), s.weight});
  std::vector<RiskySession>& rows = out.riskiest_sessions;
  auto riskier = [](const RiskySession& a, const RiskySession& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  };
  if (rows.size() > kRiskiestSessions) {
    std::partial_sort(rows.begin(), rows.begin() + kRiskiestSessions, rows.end(), riskier);
    rows.resize(kRiskiestSessions);
  } else {
    std::sort(rows.begin(), rows.end(), riskier);
  }
  return out;
}

}  // namespace tarnwick::db
