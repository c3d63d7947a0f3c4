#include "internal/pricing/pricing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/log.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/pricing.h"
#include "internal/testutil/fake_server.h"

namespace tarnwick::pricing {
namespace {

// The table's first rows keep the order they have always had (the rows of
// current models follow them), no pattern is listed twice, and every call
// gives a copy of its own.
TEST(FallbackPricingTest, TableOrderAndIndependentCopies) {
  auto rows = FallbackPricing();
  ASSERT_GE(rows.size(), 52u);
  EXPECT_EQ(rows.front(), (ModelPricing{"claude-sonnet-4-6", 3, 15, 3.75, 0.3}));
  EXPECT_EQ(rows[35], (ModelPricing{"MiniMax-M2.5", 0.3, 1.2, 0.375, 0.03}));
  EXPECT_EQ(rows[51], (ModelPricing{"gemma4:e4b", 0, 0, 0, 0}));
  std::set<std::string> patterns;
  for (const ModelPricing& r : rows) EXPECT_TRUE(patterns.insert(r.model_pattern).second) << r.model_pattern;
  // Two ids that no model has: Claude Sonnet 4.5 is claude-sonnet-4-5-20250929
  // and Claude 3.5 Haiku claude-3-5-haiku-20241022.
  EXPECT_EQ(patterns.count("claude-sonnet-4-5-20250514"), 0u);
  EXPECT_EQ(patterns.count("claude-haiku-3-5-20241022"), 0u);
  rows[0].input_per_mtok = 99;
  EXPECT_EQ(FallbackPricing()[0].input_per_mtok, 3);
}

// Every model id that the agents' records of the shared corpus name, as the
// index stores it, priced by the built-in table alone (no price list
// fetched). Rates are the providers' list prices per million
// tokens: input, output, cache writes, cache reads.
TEST(FallbackPricingTest, PricesEveryModelTheCorpusHolds) {
  db::PricingMap map;
  for (const ModelPricing& r : FallbackPricing()) {
    map[r.model_pattern] = {r.input_per_mtok, r.output_per_mtok, r.cache_read_per_mtok,
                            r.cache_creation_per_mtok};
  }
  struct {
    const char* model;
    const char* where;  // the corpus records that carry it
    double input, output, cache_write, cache_read;
  } cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-code real_projects", 3, 15, 3.75, 0.3},
      {"claude-sonnet-4-20250514", "claude-code real_projects", 3, 15, 3.75, 0.3},
      {"claude-opus-4-5-20251101", "claude-code real_projects", 5, 25, 6.25, 0.5},
      {"claude-opus-4-7", "claude-code real_projects", 5, 25, 6.25, 0.5},
      {"claude-opus-4-6", "claude-code real_projects, git-ai", 5, 25, 6.25, 0.5},
      {"claude-opus-4-20250514", "claude-code real_projects", 15, 75, 18.75, 1.5},
      {"claude-opus-4-1-20250805", "claude-code real_projects, git-ai", 15, 75, 18.75, 1.5},
      {"claude-haiku-4-5-20251001", "claude-code real_projects", 1, 5, 1.25, 0.1},
      {"gpt-5.2-codex", "codex simonw-claude-code-transcripts", 1.75, 14, 0, 0.175},
      {"gpt-5-1-codex-2025-11-13", "codex codemie (GPT-5.1 Codex)", 1.25, 10, 0, 0.125},
      {"gemini-3-pro", "gemini-cli codemie", 2, 12, 0, 0.2},
      {"gemini-3-pro-image-preview", "gemini-cli codemie", 2, 12, 0, 0},
      {"copilot/claude-sonnet-4", "vscode-copilot git-ai", 3, 15, 3.75, 0.3},
      {"copilot/gpt-4o", "vscode-copilot git-ai", 2.5, 10, 0, 1.25},
      {"gpt-4.1", "copilot-cli git-ai", 2, 8, 0, 0.5},
      {"custom:BYOK-GPT-5-MINI-0", "droid git-ai (GPT-5 mini on the user's own key)", 0.25, 2, 0, 0.025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " (" + c.where + ")");
    db::PriceLookup p = db::LookupOK(map, c.model);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.rates, (db::ModelRates{c.input, c.output, c.cache_read, c.cache_write}));
  }
}

// Claude on Bedrock, priced by the built-in table alone: AWS's list
// prices as the locked data set gives them, per million tokens. A model
// reached in one region or through a geographic cross-region profile costs
// 10 % over the global profile for the models released from Claude Sonnet
// 4.5 on (Claude Haiku 4.5: 1.1, 5.5, 1.375, 0.11 against 1, 5, 1.25, 0.1);
// the older ones cost the same on every endpoint.
TEST(FallbackPricingTest, PricesBedrockEndpointsAsTheirListSays) {
  db::PricingMap map;
  for (const ModelPricing& r : FallbackPricing()) {
    map[r.model_pattern] = {r.input_per_mtok, r.output_per_mtok, r.cache_read_per_mtok,
                            r.cache_creation_per_mtok};
  }
  struct {
    const char* model;
    double input, output, cache_write, cache_read;
  } cases[] = {
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0", 1.1, 5.5, 1.375, 0.11},
      {"anthropic.claude-haiku-4-5-20251001-v1:0", 1.1, 5.5, 1.375, 0.11},  // in its own region
      {"au.anthropic.claude-haiku-4-5-20251001-v1:0", 1.1, 5.5, 1.375, 0.11},
      {"in.anthropic.claude-haiku-4-5-20251001-v1:0", 1.1, 5.5, 1.375, 0.11},
      {"global.anthropic.claude-haiku-4-5-20251001-v1:0", 1, 5, 1.25, 0.1},
      {"bedrock/global.anthropic.claude-haiku-4-5-20251001-v1:0", 1, 5, 1.25, 0.1},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", 3.3, 16.5, 4.125, 0.33},
      {"us-gov.anthropic.claude-sonnet-4-5-20250929-v1:0", 3.3, 16.5, 4.125, 0.33},
      {"global.anthropic.claude-sonnet-4-5-20250929-v1:0", 3, 15, 3.75, 0.3},
      {"eu.anthropic.claude-opus-4-5-20251101-v1:0", 5.5, 27.5, 6.875, 0.55},
      {"us.anthropic.claude-opus-4-6-v1", 5.5, 27.5, 6.875, 0.55},
      {"global.anthropic.claude-opus-4-6-v1", 5, 25, 6.25, 0.5},
      {"apac.anthropic.claude-sonnet-4-6", 3.3, 16.5, 4.125, 0.33},
      {"apac.anthropic.claude-sonnet-4-20250514-v1:0", 3, 15, 3.75, 0.3},
      {"us.anthropic.claude-opus-4-1-20250805-v1:0", 15, 75, 18.75, 1.5},
      {"eu.anthropic.claude-3-7-sonnet-20250219-v1:0", 3, 15, 3.75, 0.3},
      // No global price listed: the model's own price.
      {"global.anthropic.claude-opus-4-1-20250805-v1:0", 15, 75, 18.75, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    db::PriceLookup p = db::LookupOK(map, c.model);
    ASSERT_TRUE(p.found);
    EXPECT_EQ(p.rates, (db::ModelRates{c.input, c.output, c.cache_read, c.cache_write}));
  }
}

TEST(ParseLiteLLMPricingTest, KeepsPricedEntriesAndScalesToMillions) {
  auto r = ParseLiteLLMPricing(R"({
    "gpt-x": {"input_cost_per_token": 0.000003, "output_cost_per_token": 0.000015,
              "cache_creation_input_token_cost": 3.75e-6, "cache_read_input_token_cost": null,
              "litellm_provider": "openai", "max_tokens": 8192, "mode": "chat"},
    "out-only": {"output_cost_per_token": 0.000002, "cache_creation_input_token_cost_above_1hr": "6e-6"},
    "claude-opus-4-6": {"input_cost_per_token": 5e-6, "output_cost_per_token": 2.5e-5,
                        "cache_creation_input_token_cost": 6.25e-6, "cache_read_input_token_cost": 5e-7,
                        "cache_creation_input_token_cost_above_1hr": 1e-5},
    "Provider/Image-Model": {"input_cost_per_image": 0.04, "litellm_provider": "x"},
    "null-entry": null,
    "sample_spec": {"input_cost_per_token": 0.0, "output_cost_per_token": 0.0}
  })");
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto rows = *r;
  std::sort(rows.begin(), rows.end(),
            [](const ModelPricing& a, const ModelPricing& b) { return a.model_pattern < b.model_pattern; });
  ASSERT_EQ(rows.size(), 4u);
  // The one-hour write rate where the list gives one as a number.
  EXPECT_EQ(rows[0].model_pattern, "claude-opus-4-6");
  EXPECT_NEAR(rows[0].cache_creation_1h_per_mtok, 10, 1e-9);
  EXPECT_NEAR(rows[0].cache_creation_per_mtok, 6.25, 1e-9);
  EXPECT_EQ(rows[1], (ModelPricing{"gpt-x", 3, 15, 3.75, 0}));
  EXPECT_EQ(rows[2], (ModelPricing{"out-only", 0, 2, 0, 0}));
  EXPECT_EQ(rows[3], (ModelPricing{"sample_spec", 0, 0, 0, 0}));
}

TEST(ParseLiteLLMPricingTest, OneWronglyTypedMemberRefusesTheWholeDocument) {
  struct {
    const char* name;
    const char* doc;
  } cases[] = {
      {"entry not an object", R"({"a": {"input_cost_per_token": 1e-6}, "b": "text"})"},
      {"cost is text", R"({"a": {"input_cost_per_token": 1e-6}, "b": {"output_cost_per_token": "0.1"}})"},
      {"provider not text", R"({"a": {"input_cost_per_token": 1e-6, "litellm_provider": 7}})"},
      {"top level array", R"([{"input_cost_per_token": 1e-6}])"},
      {"truncated", R"({"a": {"input_cost_per_token": 1e-6})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLiteLLMPricing(c.doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().rfind("parsing litellm JSON: ", 0), 0u) << r.status().message();
  }
}

// An index in a temporary directory and a fake price list; log lines are
// collected.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    fake_.server().Get("/prices.json", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      w.status = status_;
      w.set_content(doc_, "application/json");
    });
    ASSERT_TRUE(fake_.Start());
    SetPriceListURLForTest(fake_.Url("/prices.json"));
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogOutputStderr();
    SetPriceListURLForTest("");
  }
  void Serve(int status, std::string doc) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    doc_ = std::move(doc);
  }
  std::optional<db::ModelPricing> Row(const std::string& pattern) {
    auto r = db::GetModelPricing(*db_, pattern);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  void SeedAndWait() {
    auto refresh = SeedPricing(db_.get());
    ASSERT_TRUE(refresh->Wait(std::chrono::seconds(10)));
  }

  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  testutil::FakeServer fake_;
  std::mutex mu_;
  int status_ = 200;
  std::string doc_ = "{}";
  std::vector<std::string> logs_;
};

TEST_F(SeedTest, FreshIndexGetsFallbackThenFetchedPricesOverIt) {
  Serve(200, R"({"claude-sonnet-4-6": {"input_cost_per_token": 4e-6, "output_cost_per_token": 2e-5},
                 "brand-new": {"input_cost_per_token": 1e-6}})");
  SeedAndWait();
  EXPECT_EQ(*db::GetPricingMeta(*db_, kFallbackVersionKey), kFallbackVersion);
  EXPECT_EQ(Row("claude-sonnet-4-6")->input_per_mtok, 4);
  EXPECT_EQ(Row("claude-sonnet-4-6")->cache_read_per_mtok, 0);  // replaced whole by the list
  EXPECT_EQ(Row("brand-new")->input_per_mtok, 1);
  EXPECT_EQ(Row("gemma4:e4b")->output_per_mtok, 0);
  EXPECT_TRUE(Row("gemma4:e4b").has_value());
  EXPECT_TRUE(Logs().empty());
}

// Offline, three Bedrock replies of one day cost what the peer (ccusage
// 20.0.24 --offline) gives for the same records, by hand: 1,200 input, 800
// output, 3,000 cache-write and 45,000 cache-read tokens of Claude Haiku 4.5
// in Tokyo at 1.1, 5.5, 1.375 and 0.11 per million = $0.014795; 1,000 in
// and out of Claude Sonnet 4.5 through the US profile at 3.3 and 16.5 =
// $0.0198; 1,000 in and out of Claude Haiku 4.5 through the global profile
// at 1 and 5 = $0.006.
TEST_F(SeedTest, BedrockRepliesCostWhatTheirEndpointsList) {
  Serve(404, "");
  SeedAndWait();
  db::Session s;
  s.id = "s1";
  s.project = "p";
  s.machine = "local";
  s.agent = "claude";
  s.started_at = "2026-04-02T10:00:00Z";
  s.message_count = 3;
  s.file_path = "/src/s1.jsonl";
  ASSERT_TRUE(db_->UpsertSession(s).ok());
  const struct {
    const char* model;
    const char* usage;
  } replies[] = {
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0",
       R"({"input_tokens":1200,"cache_creation_input_tokens":3000,"cache_read_input_tokens":45000,"output_tokens":800})"},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", R"({"input_tokens":1000,"output_tokens":1000})"},
      {"global.anthropic.claude-haiku-4-5-20251001-v1:0", R"({"input_tokens":1000,"output_tokens":1000})"},
  };
  std::vector<db::Message> messages;
  for (const auto& r : replies) {
    db::Message m;
    m.session_id = "s1";
    m.ordinal = static_cast<int64_t>(messages.size());
    m.role = "assistant";
    m.content = "x";
    m.content_length = 1;
    m.timestamp = "2026-04-02T10:00:0" + std::to_string(messages.size()) + "Z";
    m.model = r.model;
    m.token_usage = r.usage;
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(db_->InsertMessages(messages).ok());
  auto usage = db::GetDailyUsage(*db_, base::Context::Background(), db::UsageFilter{.timezone = "UTC"});
  ASSERT_TRUE(usage.ok()) << usage.status().message();
  ASSERT_EQ(usage->daily.size(), 1u);
  std::map<std::string, double> cost;
  for (const db::UsageBreakdown& b : usage->daily[0].model_breakdowns) cost[b.name] = b.cost;
  EXPECT_NEAR(cost["converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0"], 0.014795, 1e-12);
  EXPECT_NEAR(cost["us.anthropic.claude-sonnet-4-5-20250929-v1:0"], 0.0198, 1e-12);
  EXPECT_NEAR(cost["global.anthropic.claude-haiku-4-5-20251001-v1:0"], 0.006, 1e-12);
  EXPECT_NEAR(usage->totals.total_cost, 0.040595, 1e-12);
}

TEST_F(SeedTest, FallbackWrittenOnlyWhenItsVersionChanged) {
  struct {
    const char* recorded;
    double expected_input;  // of claude-opus-4-6 after the seed
  } cases[] = {
      {kFallbackVersion.data(), 42},  // current: the fetched-earlier price stays
      {"2026-07-08.2", 5},            // the table before: the built-in row comes back
      {"2025-01-01.1", 5},            // older still
  };
  Serve(404, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    ASSERT_TRUE(upsertPricing(db_.get(), {{"claude-opus-4-6", 42, 1, 1, 1}}).ok());
    ASSERT_TRUE(db::SetPricingMeta(*db_, kFallbackVersionKey, c.recorded).ok());
    SeedAndWait();
    EXPECT_EQ(Row("claude-opus-4-6")->input_per_mtok, c.expected_input);
    EXPECT_EQ(*db::GetPricingMeta(*db_, kFallbackVersionKey), kFallbackVersion);
  }
}

TEST_F(SeedTest, FailedRefreshesAreLoggedAndChangeNothing) {
  struct {
    const char* name;
    int status;
    std::string doc;
    std::string log_start;
  } cases[] = {
      {"bad status", 503, "", "pricing refresh: litellm fetch failed: fetching litellm pricing: status 503"},
      {"one bad member", 200,
       R"({"claude-sonnet-4-6": {"input_cost_per_token": 9e-6}, "x": {"output_cost_per_token": true}})",
       "pricing refresh: litellm fetch failed: parsing litellm JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.clear();
    }
    Serve(c.status, c.doc);
    SeedAndWait();
    EXPECT_EQ(Row("claude-sonnet-4-6")->input_per_mtok, 3);
    auto logs = Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(c.log_start), std::string::npos) << logs[0];
  }
  SetPriceListURLForTest("http://127.0.0.1:1/none.json");
  {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.clear();
  }
  SeedAndWait();
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("pricing refresh: litellm fetch failed: fetching litellm pricing: Get "),
            std::string::npos)
      << logs[0];
}

TEST_F(SeedTest, AbandonedRefreshWritesNothingAfterwards) {
  fake_.server().Get("/slow.json", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.set_content(R"({"late": {"input_cost_per_token": 1e-6}})", "application/json");
  });
  SetPriceListURLForTest(fake_.Url("/slow.json"));
  auto refresh = SeedPricing(db_.get());
  refresh->Abandon();
  EXPECT_TRUE(refresh->Wait(std::chrono::seconds(1)));
  EXPECT_FALSE(Row("late").has_value());
  EXPECT_TRUE(Logs().empty());
}

}  // namespace
}  // namespace tarnwick::pricing
