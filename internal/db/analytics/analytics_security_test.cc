// The security and trust governance reports over the analytics fixture,
// extended with web, MCP and skill calls and with stored risk scores, against
// golden files worked out by hand; and their rules case by case.
//
// The extension (all claude/codex/gemini sessions of project "web"):
//
//   id   agent   start (UTC)  calls that matter
//   x01  claude  03-20 10:00  fetches: docs.example.com/guide, user:tok3n@git.example.com,
//                             localhost:8080, HTTPS://Docs.Example.com?q=1, a@b@docs.example.com,
//                             a url without "://" (not counted), a free-form text input (not
//                             JSON: no url); searches: "sqlite json_valid" twice, two long
//                             queries sharing their first 99 bytes ("x" + 49 × "ä"), an empty
//                             query and a search without a query (neither counted); skills
//                             tracker:open_ticket ×2, tracker:list_tickets, a:b:c, pdf
//   x02  codex   03-21 09:00  fetch docs.example.com/api, search "rust borrow checker", skill pdf
//   x03  gemini  04-05 09:00  outside March: a fetch and a score that count nowhere
//   x04  gemini  03-22 09:00  fetches user:token@git.example.com, ftp://files.example.com
//
// Stored risk (every other session is unscored):
//
//   id   score grade factors
//   s01  74    D     text that is not JSON
//   s03  75    D     NULL
//   s04  50    C     a JSON object, not a list
//   x01  10    A     termination 0, network 40
//   x02  20    B     network 10, command 10 (a tie: the first is the top factor)
//   x04  25    B     []
//   x03  90    F     (April)
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/db/analytics/analytics_test_fixture.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"
#include "internal/db/risky.h"

namespace tarnwick::db::testing {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

FixtureCall Fetch(std::string tool, std::string url) {
  return {std::move(tool), "Web", R"({"url":")" + url + R"("})", "", "", ""};
}
FixtureCall Search(std::string tool, std::string query) {
  return {std::move(tool), "Web", R"({"query":")" + query + R"("})", "", "", ""};
}
FixtureCall Skill(std::string name) { return {"Skill", "Tool", R"({"skill":"x"})", "", std::move(name), ""}; }

FixtureSession WebSession(std::string id, std::string agent, std::string start,
                          std::vector<FixtureCall> calls) {
  FixtureSession s{id,           agent,        "web", start, start,        3,     2,
                   std::nullopt, std::nullopt, "",    "",    "look it up", false, {}};
  s.messages = {{"user", start, "", 0, "", "look it up"},
                {"assistant", start, "T", 0, "", "Looking.", std::move(calls)},
                {"user", start, "", 0, "", "thanks"}};
  return s;
}

const std::vector<FixtureSession>& SecurityExtension() {
  static const std::vector<FixtureSession> sessions = {
      WebSession("x01", "claude", "2024-03-20T10:00:00Z",
                 {Fetch("WebFetch", "https://docs.example.com/guide/intro"),
                  Fetch("WebFetch", "https://user:tok3n@git.example.com/org/repo.git"),
                  Fetch("web_fetch", "http://localhost:8080"),
                  Fetch("read_web_page", "docs.example.com/nothing"),
                  Fetch("WebFetch", "HTTPS://Docs.Example.com?q=1"),
                  Fetch("WebFetch", "https://a@b@docs.example.com/x"),
                  {"WebFetch", "Web", "fetch https://free.example.com please", "", "", ""},
                  Search("WebSearch", "sqlite json_valid"),
                  Search("web_search", "sqlite json_valid"),
                  Search("WebSearch", "x" + Repeat("ä", 60)),
                  Search("WebSearch", "x" + Repeat("ä", 49) + "ötail"),
                  Search("zencoder-rag-mcp__web_search", ""),
                  {"WebSearch", "Web", R"({"q":"other"})", "", "", ""},
                  Skill("tracker:open_ticket"),
                  Skill("tracker:list_tickets"),
                  Skill("tracker:open_ticket"),
                  Skill("a:b:c"),
                  Skill("pdf")}),
      WebSession("x02", "codex", "2024-03-21T09:00:00Z",
                 {Fetch("WebFetch", "https://docs.example.com/api"),
                  Search("WebSearch", "rust borrow checker"), Skill("pdf")}),
      WebSession("x03", "gemini", "2024-04-05T09:00:00Z",
                 {Fetch("WebFetch", "https://april.example.com/"), Skill("pdf")}),
      WebSession("x04", "gemini", "2024-03-22T09:00:00Z",
                 {Fetch("read_web_page", "https://user:token@git.example.com/q"),
                  Fetch("WebFetch", "ftp://files.example.com")}),
  };
  return sessions;
}

void StoreRisk(sql::Conn& conn, std::string_view id, std::optional<int64_t> score, std::string_view grade,
               std::optional<std::string> factors) {
  std::vector<sql::Value> args;
  args.emplace_back(score ? sql::Value(*score) : sql::Value());
  args.emplace_back(grade);
  args.emplace_back(factors ? sql::Value(*factors) : sql::Value());
  args.emplace_back(id);
  base::Status st =
      conn.Exec("UPDATE sessions SET risk_score = ?, risk_grade = ?, risk_factors = ? WHERE id = ?", args);
  ASSERT_TRUE(st.ok()) << st.message();
}

AnalyticsFilter March() {
  return AnalyticsFilter{
      .from = "2024-03-01", .to = "2024-03-31", .timezone = "UTC", .exclude_one_shot = true};
}

class SecurityTrustTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    WriteAnalyticsFixture(*db_);
    WriteFixtureSessions(*db_, SecurityExtension());
    sql::Conn side = Side();
    const std::string network = R"({"id":"network","label":"External exposure","score":)";
    StoreRisk(side, "s01", 74, "D", "risk: high");
    StoreRisk(side, "s03", 75, "D", std::nullopt);
    StoreRisk(side, "s04", 50, "C", R"({"id":"termination","score":60})");
    StoreRisk(
        side, "x01", 10, "A",
        R"([{"id":"termination","label":"Session outcome","score":0,"weight":0.3,"detail":"clean exit"},)" +
            network + R"(40,"weight":0.25,"detail":"13 web, 5 MCP calls"}])");
    StoreRisk(
        side, "x02", 20, "B",
        "[" + network + R"(10,"weight":0.25,"detail":"2 web, 0 MCP calls"},)" +
            R"({"id":"command","label":"Command surface","score":10,"weight":0.25,"detail":"4 shell commands"}])");
    StoreRisk(side, "x04", 25, "B", "[]");
    StoreRisk(side, "x03", 90, "F", "[]");
  }
};

TEST_F(SecurityTrustTest, ReportsMatchTheHandWorkedFiles) {
  auto security = GetAnalyticsSecurityGovernance(*db_, Ctx(), March());
  ASSERT_TRUE(security.ok()) << security.status().message();
  EXPECT_EQ(Canonical(ToJson(*security)), Canonical(ReadGolden("security_utc.json")));
  auto trust = GetAnalyticsTrustGovernance(*db_, Ctx(), March());
  ASSERT_TRUE(trust.ok()) << trust.status().message();
  EXPECT_EQ(Canonical(ToJson(*trust)), Canonical(ReadGolden("trust_utc.json")));
}

TEST_F(SecurityTrustTest, AWindowWithoutSessionsGivesEmptyReports) {
  AnalyticsFilter f{.from = "2023-01-01", .to = "2023-01-31", .timezone = "UTC"};
  auto security = GetAnalyticsSecurityGovernance(*db_, Ctx(), f);
  ASSERT_TRUE(security.ok()) << security.status().message();
  EXPECT_EQ(Canonical(ToJson(*security)),
            Canonical(R"({"web_fetch_domains":[],"web_search_queries":[],"mcp_servers":[],"builtin_skills":[],
                          "web_activity_by_agent":[],"total_web_fetches":0,"total_web_searches":0,
                          "total_mcp_calls":0})"));
  auto trust = GetAnalyticsTrustGovernance(*db_, Ctx(), f);
  ASSERT_TRUE(trust.ok()) << trust.status().message();
  EXPECT_EQ(
      Canonical(ToJson(*trust)),
      Canonical(R"({"scored_sessions":0,"unscored_sessions":0,"avg_risk_score":0,"grade_distribution":[],
                          "level_distribution":[],"factor_averages":[],"riskiest_sessions":[]})"));
}

// Cursor's search tool writes its query as "search_term" (the corpus's
// Cursor transcript holds four such searches beside one fetch); a "query"
// member, where there is one, is read first.
TEST_F(SecurityTrustTest, SearchTermsCountAsSearchQueries) {
  auto term = [](std::string q) {
    return FixtureCall{"WebSearch", "Web", R"({"search_term":")" + q + R"(","explanation":"why"})",
                       "",          "",    ""};
  };
  WriteFixtureSessions(
      *db_, {WebSession("c01", "cursor", "2024-05-02T09:00:00Z",
                        {term("HBO original series 1990s"),
                         term("HBO original series 1990s"),
                         term("Babar TV series HBO"),
                         {"WebSearch", "Web", R"({"query":"asked","search_term":"ignored"})", "", "", ""},
                         {"WebSearch", "Web", R"({"query":"","search_term":"empty query"})", "", "", ""},
                         Fetch("WebFetch", "https://en.wikipedia.org/wiki/HBO")})});
  auto r = GetAnalyticsSecurityGovernance(
      *db_, Ctx(), AnalyticsFilter{.from = "2024-05-01", .to = "2024-05-31", .timezone = "UTC"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->total_web_searches, 5);
  EXPECT_EQ(r->total_web_fetches, 1);
  std::map<std::string, int64_t> queries;
  for (const SearchQuery& q : r->web_search_queries) queries[q.query] = q.count;
  EXPECT_EQ(
      queries,
      (std::map<std::string, int64_t>{
          {"HBO original series 1990s", 2}, {"Babar TV series HBO", 1}, {"asked", 1}, {"empty query", 1}}));
  ASSERT_EQ(r->web_activity_by_agent.size(), 1u);
  EXPECT_EQ(r->web_activity_by_agent[0].agent, "cursor");
  EXPECT_EQ(r->web_activity_by_agent[0].searches, 5);
}

TEST(ExtractDomainTest, HostOfAURL) {
  struct {
    std::string_view url, want;
  } cases[] = {
      {"https://example.com/a/b", "example.com"},
      {"http://localhost:8080", "localhost:8080"},
      {"https://Example.COM?x=1", "Example.COM?x=1"},
      {"example.com/a", ""},
      {"", ""},
      {"https://", ""},
      {"https://user:s3cret@example.com/repo", "example.com"},
      {"https://a@b@example.com:8443/x", "example.com:8443"},
      {"https://example.com/path@not-user", "example.com"},
      {"https://user@", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractDomain(c.url), c.want) << c.url;
}

class TrustRulesTest : public DBTest {};

TEST_F(TrustRulesTest, LevelsRiskiestCutAndTies) {
  // Twelve scored sessions: s00..s11 with the scores below, two sharing 80.
  const int64_t scores[] = {5, 24, 25, 49, 50, 74, 75, 100, 80, 80, 60, 30};
  sql::Conn side = Side();
  for (int i = 0; i < 12; ++i) {
    Session s = MakeSession(fmt::format("t{:02}", i));
    s.started_at = "2024-05-01T10:00:00Z";
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    StoreRisk(side, s.id, scores[i], "?", std::nullopt);
  }
  Session unscored = MakeSession("u1");
  unscored.started_at = "2024-05-02T10:00:00Z";
  ASSERT_TRUE(db_->UpsertSession(unscored).ok());

  auto r = GetAnalyticsTrustGovernance(
      *db_, Ctx(), AnalyticsFilter{.from = "2024-05-01", .to = "2024-05-31", .timezone = "UTC"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->scored_sessions, 12);
  EXPECT_EQ(r->unscored_sessions, 1);
  // (5+24+25+49+50+74+75+100+80+80+60+30) / 12 = 652 / 12 = 54.33
  EXPECT_DOUBLE_EQ(r->avg_risk_score, 54.3);
  // A grade none of the five letters is scored but listed nowhere.
  EXPECT_TRUE(r->grade_distribution.empty());
  std::vector<std::pair<std::string, int64_t>> levels;
  for (const LevelCount& l : r->level_distribution) levels.emplace_back(l.level, l.count);
  EXPECT_EQ(levels, (std::vector<std::pair<std::string, int64_t>>{
                        {"low", 2}, {"moderate", 3}, {"elevated", 3}, {"high", 4}}));
  std::vector<std::string> ids;
  for (const RiskySession& s : r->riskiest_sessions) ids.push_back(s.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"t07", "t08", "t09", "t06", "t05", "t10", "t04", "t03", "t11", "t02"}));
}

}  // namespace
}  // namespace tarnwick::db::testing
