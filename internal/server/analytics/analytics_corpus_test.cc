// The analytics and usage routes over an index synced from real Claude Code
// records of the shared corpus: one session (7acd37a8-...) that starts at
// 2025-11-17T23:50:06Z and ends after midnight UTC, every reply with usage
// by claude-sonnet-4-5-20250929, 8 of them on 2025-11-17 and 28 on
// 2025-11-18 (UTC); the agent-*.jsonl files beside it are sub-agents (of
// it and of two sessions whose files are empty), one reply each, by
// claude-sonnet-4-5-20250929 or claude-haiku-4-5-20251001, on 2025-11-17 and
// 2025-11-19.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/server/sessions/engine_sync_service.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::server::testing {
namespace {

// Sends requests to the analytics and usage routes over an index filled from the corpus, and
// checks report shapes, date and hour filters, usage totals, reuse of a computed report and reads
// during a sync. The fixture places a counting store between the server and the index, which lets
// a test tell a computed governance report from a reused one. The server is built on first use
// over whatever `store_` then points to, so a test that swaps the store must do so before its
// first request. One route table feeds both the key check and the concurrent run.
constexpr char kSession[] = "7acd37a8-2745-4b58-a8a9-46164b22ad9e";
// Both ends are included: 30 dates, which take in the corpus replies of 17 to 19 November.
constexpr char kNovember[] = "from=2025-11-01&to=2025-11-30";

// Expects an object: key() throws on an array's elements, while an empty array or null gives the
// empty set. The iterator loop is needed because a range-for over the JSON yields only the values.
std::set<std::string> KeysOf(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  return keys;
}

// The routes of the analytics page and their top-level keys.
struct RouteKeys {
  std::string path;
  std::set<std::string> keys;
};
// Paths are relative to /api/v1/analytics/. A route added here is picked up by both the key test
// and the concurrent test.
const std::vector<RouteKeys>& AnalyticsRoutes() {
  static const std::vector<RouteKeys> routes = {
      {"summary",
       {"total_sessions", "total_messages", "total_output_tokens", "token_reporting_sessions",
        "active_projects", "active_days", "avg_messages", "median_messages", "p90_messages",
        "most_active_project", "concentration", "agents"}},
      {"activity", {"granularity", "series"}},
      {"heatmap", {"metric", "entries", "levels", "entries_from"}},
      {"projects", {"projects"}},
      {"hour-of-week", {"cells"}},
      {"sessions", {"count", "length_distribution", "duration_distribution", "autonomy_distribution"}},
      {"velocity", {"overall", "by_agent", "by_complexity"}},
      {"tools", {"total_calls", "by_category", "by_agent", "trend"}},
      {"skills", {"total_skill_calls", "distinct_skills", "by_skill", "trend"}},
      {"signals",
       {"total_sessions", "scored_sessions", "unscored_sessions", "grade_distribution", "avg_health_score",
        "outcome_distribution", "outcome_rollup", "outcome_confidence_distribution", "tool_health",
        "context_health", "trend", "by_agent", "by_project"}},
      {"top-sessions", {"metric", "sessions"}},
      {"investigation-ratio", {"investigation_calls", "action_calls", "ratio", "status", "by_tool", "trend"}},
      {"bash-patterns", {"total_bash_calls", "by_category", "trend", "top_commands"}},
      {"token-economics",
       {"context_utilization", "avg_peak_context_pct", "total_output_tokens", "total_input_tokens",
        "avg_output_per_msg", "model_breakdown", "output_trend", "cache", "cost_by_model",
        "total_estimated_cost", "tokens_per_minute", "tokens_per_minute_stats", "output_per_session_stats",
        "unpriced_models", "daily_output"}},
      {"file-hotspots", {"top_files", "read_only_candidates", "total_files_read", "total_files_edited"}},
      {"governance",
       {"kpis", "risk_buckets", "risky_commands", "sensitive_kinds", "sensitive_access", "tool_surface",
        "session_disposition", "agent_attribution", "project_summary", "revealed"}},
      {"security",
       {"web_fetch_domains", "web_search_queries", "mcp_servers", "builtin_skills", "web_activity_by_agent",
        "total_web_fetches", "total_web_searches", "total_mcp_calls"}},
      {"trust-governance",
       {"scored_sessions", "unscored_sessions", "avg_risk_score", "grade_distribution", "level_distribution",
        "factor_averages", "riskiest_sessions"}},
  };
  return routes;
}

// Counts the governance computations of the wrapped index.
class CountingStore : public testutil::ForwardingStore {
 public:
  explicit CountingStore(db::Store* inner) : ForwardingStore(inner) {
    // The hook runs the report against `inner_`, not against this store, so the answer is the real
    // one and the hook is not entered again. The count goes up before the report runs, so a
    // computation that fails is counted too.
    SetReportHook(reports::kAnalyticsGovernance,
                  [this](const base::Context& ctx, const db::GovernanceFilter& f) {
                    ++governance_calls;
                    return reports::Run(reports::kAnalyticsGovernance, *inner_, ctx, f);
                  });
  }
  // Atomic because the server may compute reports on several threads at once.
  std::atomic<int> governance_calls{0};
};

class AnalyticsCorpusTest : public ApiTest {
 protected:
  // The base SetUp comes first, since `db_` is wrapped right after it. `store_` is switched to the
  // wrapper before any request, so the server built later reads through the counter. If the corpus
  // yields other than the one expected session, the ASSERT fails and gtest skips the test body.
  void SetUp() override {
    ApiTest::SetUp();
    counting_ = std::make_unique<CountingStore>(db_.get());
    store_ = counting_.get();
    ASSERT_EQ(FillFromCorpus(), std::vector<std::string>{kSession});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a wrong
  // status the body is still parsed and returned.
  nlohmann::json GetOK(const std::string& target) {
    Reply rep = Get(target);
    EXPECT_EQ(rep.status, 200) << target << ": " << rep.body;
    EXPECT_EQ(rep.content_type, "application/json");
    return rep.json();
  }
  std::unique_ptr<CountingStore> counting_;
};

TEST_F(AnalyticsCorpusTest, EveryRouteAnswersWithItsReportsKeys) {
  for (const RouteKeys& r : AnalyticsRoutes()) {
    SCOPED_TRACE(r.path);
    // Set equality fails on an extra key as well as on a missing one, so a new report field has to
    // be entered in the table.
    EXPECT_EQ(KeysOf(GetOK("/api/v1/analytics/" + r.path + "?" + kNovember)), r.keys);
  }
  EXPECT_EQ(KeysOf(GetOK(std::string("/api/v1/usage/summary?") + kNovember)),
            (std::set<std::string>{"from", "to", "totals", "daily", "projectTotals", "modelTotals",
                                   "agentTotals", "sessionCounts", "cacheStats", "comparison"}));
  EXPECT_TRUE(GetOK(std::string("/api/v1/usage/top-sessions?") + kNovember).is_array());
}

// A session is counted only on the date it starts in the requested time zone: 23:50 UTC on the
// 17th is 08:50 on the 18th in Tokyo, nine hours ahead. The dow and hour filters look at messages
// instead, with Monday as 0, so dow=1 and hour=0 still find the session under the 17th through its
// messages after midnight.
TEST_F(AnalyticsCorpusTest, TheSessionFallsOnItsLocalStartDate) {
  const struct {
    std::string query;
    int64_t sessions;
  } cases[] = {
      {"from=2025-11-17&to=2025-11-17", 1},
      {"from=2025-11-18&to=2025-11-18", 0},
      // 08:50 in Tokyo, on the 18th.
      {"from=2025-11-18&to=2025-11-18&timezone=Asia/Tokyo", 1},
      {"from=2025-11-17&to=2025-11-17&timezone=Asia/Tokyo", 0},
      {"from=2025-11-17&to=2025-11-17&agent=codex", 0},
      // Messages at hour 23 of Monday the 17th and hour 0 of Tuesday, UTC.
      {"from=2025-11-17&to=2025-11-17&dow=0&hour=23", 1},
      {"from=2025-11-17&to=2025-11-17&dow=1&hour=0", 1},
      {"from=2025-11-17&to=2025-11-17&dow=1&hour=1", 0},
      {"from=2025-11-17&to=2025-11-17&dow=2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(GetOK("/api/v1/analytics/summary?" + c.query)["total_sessions"], c.sessions);
  }
}

TEST_F(AnalyticsCorpusTest, UsageFromTheRecords) {
  nlohmann::json j = GetOK(std::string("/api/v1/usage/summary?") + kNovember);
  std::vector<std::string> dates;
  for (const auto& d : j["daily"]) dates.push_back(d["date"]);
  // Compared as a list, so the order of the days is checked too. The 19th is there through
  // sub-agents alone.
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-11-17", "2025-11-18", "2025-11-19"}));
  std::set<std::string> models;
  for (const auto& m : j["modelTotals"]) models.insert(m["model"]);
  EXPECT_EQ(models, (std::set<std::string>{"claude-haiku-4-5-20251001", "claude-sonnet-4-5-20250929"}));
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(j["agentTotals"].size(), 1u);
  EXPECT_EQ(j["agentTotals"][0]["agent"], "claude");
  // The session and its project's eight sub-agents.
  EXPECT_EQ(j["sessionCounts"]["total"], 9);
  // 30 dates in November: the 30 before end on October 31.
  EXPECT_EQ(j["comparison"]["priorFrom"], "2025-10-02");
  EXPECT_EQ(j["comparison"]["priorTo"], "2025-10-31");
  // The earliest corpus reply is of 17 November, so the prior period costs nothing.
  EXPECT_EQ(j["comparison"]["priorTotalCost"], 0);

  nlohmann::json top = GetOK(std::string("/api/v1/usage/top-sessions?") + kNovember);
  ASSERT_EQ(top.size(), 9u);
  // The session has 36 replies with usage (8 + 28), each sub-agent just one, so it leads the list.
  EXPECT_EQ(top[0]["sessionId"], kSession);
  EXPECT_EQ(top[0]["agent"], "claude");
}

TEST_F(AnalyticsCorpusTest, GovernanceComputesOnceUntilASyncThroughTheApi) {
  server().SetSyncService(NewEngineSyncService(engine()));
  const std::string target = std::string("/api/v1/analytics/governance?") + kNovember;
  nlohmann::json first = GetOK(target);
  // The second answer must equal the first while the count stays at 1, which shows that it was
  // reused.
  EXPECT_EQ(GetOK(target), first);
  EXPECT_EQ(counting_->governance_calls.load(), 1);
  // No file is changed before this, so the second computation comes from the sync request itself
  // and not from new data. Fatal, as the last count means nothing if the sync was refused.
  ASSERT_EQ(Call("POST", "/api/v1/sync").status, 200);
  GetOK(target);
  EXPECT_EQ(counting_->governance_calls.load(), 2);
}

// The analytics page's requests all at once from eight threads while the
// index is being synced again.
TEST_F(AnalyticsCorpusTest, ThePagesRequestsAtOnceDuringASync) {
  std::vector<std::string> targets;
  for (const RouteKeys& r : AnalyticsRoutes())
    targets.push_back("/api/v1/analytics/" + r.path + "?" + kNovember);
  // Governance is already in the table, so it is now requested twice in one run; the count checked
  // at the end depends on this.
  targets.push_back(std::string("/api/v1/analytics/governance?") + kNovember);
  targets.push_back(std::string("/api/v1/usage/summary?") + kNovember);
  targets.push_back(std::string("/api/v1/usage/top-sessions?") + kNovember);
  // The next sync re-reads the session.
  std::filesystem::path file =
      claude_root() + "/-Users-dain-workspace-JSSoundRecorder/" + kSession + ".jsonl";
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());

  std::mutex mu;
  std::vector<std::string> failures;
  // Hands out indexes: each next++ gives one thread an index no other gets, so every target is
  // requested once. With 21 targets and 8 threads, each thread stops on its first index of 21 or
  // more, leaving the counter at 29.
  std::atomic<size_t> next{0};
  server();  // built here, before the client threads ask for it
  std::thread syncing([&] { engine()->SyncAll(base::Context::Background(), nullptr); });
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (size_t i = next++; i < targets.size(); i = next++) {
        Reply rep = Get(targets[i]);
        if (rep.status != 200) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(targets[i] + ": " + std::to_string(rep.status) + " " + rep.body);
        }
      }
    });
  }
  // Once the clients are joined, `failures` can be read without the lock.
  for (std::thread& c : clients) c.join();
  syncing.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Two governance requests, one computation, whether they overlapped or followed each other. The
  // sync here calls the engine directly, not POST /api/v1/sync, and must not cause another
  // computation.
  EXPECT_EQ(counting_->governance_calls.load(), 1);
}

TEST_F(AnalyticsCorpusTest, TheReadOnlyStoreAnswersEmptyReportsAndNoUsage) {
  ReadOnlyStore ro(db_.get());
  // Must precede the first request, which builds the server over this store.
  store_ = &ro;
  const struct {
    std::string path, zero_key;
  } empty[] = {
      {"investigation-ratio", "investigation_calls"},
      {"bash-patterns", "total_bash_calls"},
      {"token-economics", "total_output_tokens"},
      {"file-hotspots", "total_files_read"},
      {"governance", "revealed"},
  };
  for (const auto& e : empty) {
    SCOPED_TRACE(e.path);
    nlohmann::json j = GetOK("/api/v1/analytics/" + e.path + "?" + kNovember);
    // Four reports are checked by a total of 0, governance by its boolean `revealed`. A missing
    // key reads as null and fails the comparison.
    EXPECT_EQ(j[e.zero_key],
              e.zero_key == std::string("revealed") ? nlohmann::json(false) : nlohmann::json(0))
        << j;
  }
  for (const char* path : {"/api/v1/usage/summary", "/api/v1/usage/top-sessions"}) {
    SCOPED_TRACE(path);
    Reply rep = Get(path);
    EXPECT_EQ(rep.status, 501);
    // value() falls back to an empty string, so a reply object without `error` fails the check
    // instead of throwing.
    EXPECT_EQ(rep.json().value("error", ""), "not available in remote mode");
  }
  // The reports it computes still come from the index.
  EXPECT_EQ(GetOK("/api/v1/analytics/summary?from=2025-11-17&to=2025-11-17")["total_sessions"], 1);
  // `ro` is local to this body while `server_` belongs to the fixture and would outlive it, so the
  // server has to go first. The checks above are EXPECTs, so a failed one does not skip this step.
  server_.reset();  // built over `ro`
}

}  // namespace
}  // namespace tarnwick::server::testing
