#include "internal/db/pricing.h"

#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

ModelRates Rates(double in) { return ModelRates{in, in * 5, in / 10, in * 1.25}; }

TEST(PriceLookupTest, PassesInOrder) {
  struct Case {
    const char* name;
    const char* model;
    std::vector<std::string> keys;  // key i is priced Rates(i + 1)
    int want;                       // index of the key that prices it, -1 for none
  };
  const Case cases[] = {
      {"exact", "claude-sonnet-4-5", {"claude-sonnet-4-5", "claude-sonnet-4"}, 0},
      {"dots to dashes", "claude-3.5-sonnet", {"claude-3-5-sonnet"}, 0},
      {"case-insensitive", "GPT-4o", {"gpt-4o"}, 0},
      {"longest prefix ending at a dash", "claude-sonnet-4-20250514", {"claude", "claude-sonnet-4"}, 1},
      {"prefix must end at a dash", "gpt-4o-mini", {"gpt-4o", "gpt-4"}, 0},
      {"plain name without a date skips the canonical pass", "gpt-4o", {"gpt-4"}, -1},
      {"longest prefix of the dashed name", "claude-3.5-haiku-latest", {"claude-3-5-haiku"}, 0},
      {"canonical: key without provider", "anthropic/claude-opus-4", {"claude-opus-4"}, 0},
      {"canonical: other provider refused", "anthropic/claude-opus-4", {"bedrock/claude-opus-4"}, -1},
      {"canonical: group stripped", "Claude Opus 4 (Thinking)", {"claude-opus-4"}, 0},
      {"canonical: two providers are ambiguous",
       "Claude Opus 4",
       {"vertex/claude-opus-4", "bedrock/claude-opus-4"},
       -1},
      {"canonical: one provider is fine", "Claude Opus 4", {"vertex/claude-opus-4"}, 0},
      {"canonical: date stripped", "claude-opus-4-20250514", {"anthropic/claude-opus-4"}, 0},
      {"empty table", "claude-opus-4", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PricingMap map;
    for (size_t i = 0; i < c.keys.size(); ++i) map[c.keys[i]] = Rates(static_cast<double>(i + 1));
    PriceLookup got = LookupOK(map, c.model);
    if (c.want < 0) {
      EXPECT_FALSE(got.found);
      EXPECT_EQ(got.rates, ModelRates{});
    } else {
      EXPECT_TRUE(got.found);
      EXPECT_EQ(got.rates, Rates(c.want + 1));
    }
  }
}

// Bedrock spells a model with its route, the region of a cross-region
// profile, the vendor and a version suffix; the price list spells some of
// those forms and the plain model name.
TEST(PriceLookupTest, BedrockIdsSeeThroughRouteRegionVendorAndVersion) {
  struct Case {
    const char* model;
    std::vector<std::string> keys;  // key i is priced Rates(i + 1)
    int want;                       // index of the key that prices it, -1 for none
  };
  const Case cases[] = {
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0", {"claude-haiku-4-5-20251001"}, 0},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", {"claude-sonnet-4-5-20250929"}, 0},
      {"eu.anthropic.claude-sonnet-4-5-20250929-v1:0", {"claude-sonnet-4-5"}, 0},
      {"apac.anthropic.claude-sonnet-4-20250514-v1:0", {"claude-sonnet-4-20250514"}, 0},
      {"global.anthropic.claude-opus-4-6-v1", {"claude-opus-4-6"}, 0},
      {"anthropic.claude-3-5-haiku-20241022-v1:0", {"claude-3-5-haiku-20241022"}, 0},
      {"bedrock/us.anthropic.claude-haiku-4-5-20251001-v1:0", {"claude-haiku-4-5-20251001"}, 0},
      // The list's own spelling of a form wins over the plain model.
      {"us.anthropic.claude-haiku-4-5-20251001-v1:0",
       {"claude-haiku-4-5-20251001", "us.anthropic.claude-haiku-4-5-20251001-v1:0"},
       1},
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0",
       {"claude-haiku-4-5-20251001", "jp.anthropic.claude-haiku-4-5-20251001-v1:0"},
       1},
      {"converse/us.anthropic.claude-haiku-4-5-20251001-v1:0",
       {"claude-haiku-4-5-20251001", "anthropic.claude-haiku-4-5-20251001-v1:0"},
       1},
      {"jp.anthropic.claude-haiku-4-5-20251001-v1:0", {"claude-haiku-4-5-20251001"}, 0},
      // An endpoint's kind is priced apart: one region or a geographic
      // profile ("regional."), or the global profile ("global.").
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0",
       {"claude-haiku-4-5-20251001", "regional.anthropic.claude-haiku-4-5-20251001",
        "global.anthropic.claude-haiku-4-5-20251001"},
       1},
      {"anthropic.claude-haiku-4-5-20251001-v1:0",
       {"claude-haiku-4-5-20251001", "regional.anthropic.claude-haiku-4-5-20251001"},
       1},
      {"us-gov.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {"claude-sonnet-4-5", "regional.anthropic.claude-sonnet-4-5-20250929"},
       1},
      {"converse/global.anthropic.claude-opus-4-6-v1",
       {"regional.anthropic.claude-opus-4-6", "global.anthropic.claude-opus-4-6"},
       1},
      {"global.anthropic.claude-opus-4-1-20250805-v1:0",
       {"claude-opus-4-1", "regional.anthropic.claude-opus-4-1-20250805"},
       0},
      // The list's spelling of the region itself still comes first.
      {"jp.anthropic.claude-haiku-4-5-20251001-v1:0",
       {"regional.anthropic.claude-haiku-4-5-20251001", "jp.anthropic.claude-haiku-4-5-20251001-v1:0"},
       1},
      // Nothing to see through, or nothing left that the table prices.
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0", {"claude-sonnet-4-5"}, -1},
      {"xx.anthropic.claude-made-up-v1:0", {"claude-haiku-4-5"}, -1},
      {"converse/", {"converse"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    PricingMap map;
    for (size_t i = 0; i < c.keys.size(); ++i) map[c.keys[i]] = Rates(static_cast<double>(i + 1));
    PriceLookup got = LookupOK(map, c.model);
    if (c.want < 0) {
      EXPECT_FALSE(got.found);
    } else {
      EXPECT_TRUE(got.found);
      EXPECT_EQ(got.rates, Rates(c.want + 1));
    }
  }
}

TEST(PriceLookupTest, EqualPricesUnderTwoProvidersAreStillAmbiguous) {
  PricingMap map{{"vertex/claude-opus-4", Rates(1)}, {"bedrock/claude-opus-4", Rates(1)}};
  EXPECT_FALSE(LookupOK(map, "Claude Opus 4").found);
}

TEST(PriceLookupTest, Normalisers) {
  EXPECT_EQ(CanonicalizeModel("openrouter/Claude-3.5 Sonnet"), "claude35sonnet");
  EXPECT_EQ(CanonicalProvider("openrouter/anthropic/claude-3"), "openrouteranthropic");
  EXPECT_EQ(CanonicalProvider("/claude-3"), "");
  EXPECT_EQ(CanonicalProvider("claude-3"), "");
  EXPECT_EQ(StripTrailingGroup("Claude Opus 4 (Thinking)"), "Claude Opus 4");
  EXPECT_EQ(StripTrailingGroup("a (b) (c)"), "a (b)");
  EXPECT_EQ(StripTrailingGroup("a [x]  "), "a");
  EXPECT_EQ(StripTrailingGroup("(only)"), "(only)");
  EXPECT_EQ(StripTrailingDate("claude-opus-4-20250514"), "claude-opus-4");
  EXPECT_EQ(StripTrailingDate("claude-opus-4-2025051"), "claude-opus-4-2025051");
  EXPECT_EQ(StripTrailingDate("-20250514"), "-20250514");
  EXPECT_EQ(CanonicalCandidates("claude-opus-4-20250514"),
            (std::vector<std::string>{"claudeopus420250514", "claudeopus4"}));
  EXPECT_TRUE(ShouldUseCanonicalPricingLookup("a/b"));
  EXPECT_TRUE(ShouldUseCanonicalPricingLookup("Opus"));
  EXPECT_TRUE(ShouldUseCanonicalPricingLookup("opus-20250101"));
  EXPECT_FALSE(ShouldUseCanonicalPricingLookup("gpt-4o"));
}

TEST(UsageCountersTest, ReadsTheFourKeysLeniently) {
  struct Case {
    const char* json;
    UsageCounters want;
  };
  const Case cases[] = {
      {R"({"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40})",
       {10, 20, 30, 40, true, true, true, true}},
      {R"({"input_tokens":null,"output_tokens":"15","cache_read_input_tokens":true})",
       {0, 15, 0, 1, true, true, false, true}},
      {R"({"input_tokens":-5,"output_tokens":99999999,"cache_creation_input_tokens":2.9})",
       {0, 2000000, 2, 0, true, true, true, false}},
      {R"({"input_tokens":"1.5","output_tokens":[1]})", {0, 0, 0, 0, true, true, false, false}},
      {R"({"input_tokens":1,"input_tokens":7})", {7, 0, 0, 0, true, false, false, false}},
      {"[1,2]", {}},
      {"not json", {}},
      {"", {}},
      // Claude Code's own shape, nested members skipped.
      {R"({"input_tokens":3,"cache_creation_input_tokens":2166,"cache_read_input_tokens":12543,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":2166},"output_tokens":4,)"
       R"("service_tier":"standard","server_tool_use":{"web_search_requests":0,"l":[1,-2,"x",null,true,false,{}]}})",
       {3, 4, 2166, 12543, true, true, true, true, 2166}},
      // The split of the writes by how long they are kept: the one-hour part,
      // never more than the writes in all, and nothing without a split.
      {R"({"cache_creation":{"ephemeral_1h_input_tokens":700,"ephemeral_5m_input_tokens":300},)"
       R"("cache_creation_input_tokens":1000})",
       {0, 0, 1000, 0, false, false, true, false, 700}},
      {R"({"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_1h_input_tokens":"250"}})",
       {0, 0, 100, 0, false, false, true, false, 100}},
      {R"({"cache_creation":{"ephemeral_1h_input_tokens":50}})", {0, 0, 0, 0, false, false, false, false, 0}},
      {R"({"cache_creation_input_tokens":80,"cache_creation":{"ephemeral_5m_input_tokens":80}})",
       {0, 0, 80, 0, false, false, true, false, 0}},
      {R"({"cache_creation_input_tokens":80,"cache_creation":[1]})",
       {0, 0, 80, 0, false, false, true, false, 0}},
      {R"({"cache_creation_input_tokens":80,"cache_creation":{"ephemeral_1h_input_tokens":9e1}})",
       {0, 0, 80, 0, false, false, true, false, 80}},
      {R"({"cache_creation_input_tokens":80,"cache_creation":{"ephemeral_1h_input_tokens":1},)"
       R"("cache_creation":{"ephemeral_1h_input_tokens":30}})",
       {0, 0, 80, 0, false, false, true, false, 30}},
      {R"({"input_tokens":-7,"output_tokens":2000001,"cache_read_input_tokens":false})",
       {0, 2000000, 0, 0, true, true, false, true}},
      {R"({"output_tokens":1234567890123456789})", {0, 2000000, 0, 0, false, true, false, false}},
      // An escaped key still names its counter.
      {R"({"input\u005ftokens":12,"output_tokens":"+8"})", {12, 8, 0, 0, true, true, false, false}},
      {R"( { "output_tokens" : 5 , "ratio" : 0.25e1 } )", {0, 5, 0, 0, false, true, false, false}},
      {"{\"mod\xc3\xa8le\":\"caf\xc3\xa9\",\"output_tokens\":\"\xd9\xa3\"}",
       {0, 0, 0, 0, false, true, false, false}},
      {R"({"output_tokens":2,"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       {0, 2, 0, 0, false, true, false, false}},
      // Malformed anywhere: nothing, as for any text that is not JSON.
      {R"({"input_tokens":1,"cache_creation":{"a":1})", {}},
      {R"({"input_tokens":1} x)", {}},
      {R"({"input_tokens":1,"x":01})", {}},
      {R"({"input_tokens":1,"x":[1,]})", {}},
      {"{\"output_tokens\":\"1\t\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    UsageCounters got = UsageTokenCountersWithPresence(c.json);
    EXPECT_EQ(got.input, c.want.input);
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.cache_creation, c.want.cache_creation);
    EXPECT_EQ(got.cache_read, c.want.cache_read);
    EXPECT_EQ(got.has_input, c.want.has_input);
    EXPECT_EQ(got.has_output, c.want.has_output);
    EXPECT_EQ(got.has_cache_creation, c.want.has_cache_creation);
    EXPECT_EQ(got.has_cache_read, c.want.has_cache_read);
    EXPECT_EQ(got.cache_creation_1h, c.want.cache_creation_1h);
  }
}

TEST(UsageCountersTest, RowCost) {
  UsageCounters c{1000000, 1000000, 1000000, 1000000, true, true, true, true};
  ModelRates r{.input = 3, .output = 15, .cache_read = 0.3, .cache_creation = 3.75};
  EXPECT_NEAR(RowCost(c, r), 22.05, 1e-9);

  // Writes kept for one hour at their own rate, the rest at the five-minute
  // one: 9,036 one-hour writes at $6 against $3.75 cost 9,036 x $2.25 per
  // million more, $0.020331.
  UsageCounters split{.cache_creation = 9036, .has_cache_creation = true, .cache_creation_1h = 9036};
  ModelRates sonnet{
      .input = 3, .output = 15, .cache_read = 0.3, .cache_creation = 3.75, .cache_creation_1h = 6};
  EXPECT_NEAR(RowCost(split, sonnet), 0.054216, 1e-12);
  UsageCounters whole{.cache_creation = 9036, .has_cache_creation = true};
  EXPECT_NEAR(RowCost(whole, sonnet), 0.033885, 1e-12);
  UsageCounters part{.cache_creation = 1000, .has_cache_creation = true, .cache_creation_1h = 400};
  EXPECT_NEAR(RowCost(part, sonnet), (600 * 3.75 + 400 * 6) / 1e6, 1e-12);
  // Rates without a one-hour rate of their own price those writes at the one rate.
  EXPECT_NEAR(RowCost(split, r), 0.033885, 1e-12);
}

TEST(UsageCountersTest, OneHourRateOfAPriceRow) {
  struct Case {
    const char* pattern;
    double input, cache_creation, one_hour, want;
  } cases[] = {
      {"claude-sonnet-4-5", 3, 3.75, 0, 6},  // Anthropic: twice the input rate
      {"anthropic.claude-haiku-4-5-20251001-v1:0", 1, 1.25, 0, 2},
      {"openrouter/anthropic/Claude-Opus-4", 15, 18.75, 0, 30},
      {"claude-sonnet-4-5", 3, 3.75, 6.6, 6.6},  // the list's own rate wins
      {"gpt-5", 1.25, 0, 0, 0},                  // others: the one write rate
      {"gemini-2.5-pro", 1.25, 0.3, 0, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(OneHourCacheWriteRate(c.pattern, c.input, c.cache_creation, c.one_hour), c.want);
  }
}

class PricingTest : public DBTest {};

TEST_F(PricingTest, TableOperationsAndMeta) {
  ASSERT_TRUE(db::UpsertModelPricing(
                  *db_, {{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}, {"gpt-4o", 2.5, 10, 0, 1.25, ""}})
                  .ok());
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"gpt-4o", 5, 20, 0, 2.5, ""}}).ok());
  auto row = db::GetModelPricing(*db_, "gpt-4o");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->input_per_mtok, 5);
  EXPECT_EQ((*row)->cache_read_per_mtok, 2.5);
  EXPECT_EQ((*row)->updated_at.size(), 24u);  // 2026-01-02T03:04:05.678Z
  EXPECT_FALSE(db::GetModelPricing(*db_, "none")->has_value());

  EXPECT_EQ(*db::GetPricingMeta(*db_, "_fallback_version"), "");
  ASSERT_TRUE(db::SetPricingMeta(*db_, "_fallback_version", "v1").ok());
  ASSERT_TRUE(db::SetPricingMeta(*db_, "_fallback_version", "v2").ok());
  EXPECT_EQ(*db::GetPricingMeta(*db_, "_fallback_version"), "v2");

  auto map = LoadPricingMap(*db_);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ((*map)->size(), 2u);  // the meta row is not a price
  EXPECT_EQ((*map)->at("claude-sonnet-4-5"), (ModelRates{3, 15, 0.3, 3.75, 6}));
  EXPECT_EQ((*map)->at("gpt-4o"), (ModelRates{5, 20, 2.5, 0, 0}));

  // A row with a one-hour rate of its own keeps it through the table.
  ModelPricing own{"claude-opus-4-6", 5, 25, 6.25, 0.5, ""};
  own.cache_creation_1h_per_mtok = 10.5;
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {own}).ok());
  EXPECT_EQ((*db::GetModelPricing(*db_, "claude-opus-4-6"))->cache_creation_1h_per_mtok, 10.5);
  EXPECT_EQ((*LoadPricingMap(*db_))->at("claude-opus-4-6").cache_creation_1h, 10.5);
}

TEST_F(PricingTest, CacheIsClearedOnlyByPriceWrites) {
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"m1", 1, 1, 1, 1, ""}}).ok());
  auto first = CachedPricingMap(*db_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get(), CachedPricingMap(*db_)->get());
  ASSERT_TRUE(db::SetPricingMeta(*db_, "_fallback_version", "v3").ok());
  EXPECT_EQ(first->get(), CachedPricingMap(*db_)->get());
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"m2", 1, 1, 1, 1, ""}}).ok());
  auto second = CachedPricingMap(*db_);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ((*second)->size(), 2u);
  EXPECT_EQ((*first)->size(), 1u);  // a map once handed out never changes
}

TEST_F(PricingTest, SessionCostPricesDistinctResponses) {
  Upsert(MakeSession("s1"));
  auto msg = [](int64_t ord, const char* model, const char* usage, const char* mid, const char* rid) {
    Message m = MakeMessage("s1", ord, "x");
    m.model = model;
    m.token_usage = usage;
    m.claude_message_id = mid;
    m.claude_request_id = rid;
    return m;
  };
  const char* usage = R"({"input_tokens":1000000,"output_tokens":1000000})";
  // An early streamed chunk of response m3 with partial figures.
  const char* partial = R"({"input_tokens":1000000,"output_tokens":10})";
  ASSERT_TRUE(
      db_->InsertMessages({
                              msg(0, "claude-sonnet-4-5", usage, "m1", "r1"),
                              msg(1, "claude-sonnet-4-5", usage, "m1", "r1"),  // same response: counted once
                              msg(2, "claude-sonnet-4-5", usage, "m2", ""),    // keyed by message id alone
                              msg(3, "claude-sonnet-4-5", usage, "m2", ""),
                              msg(4, "<synthetic>", usage, "", ""), msg(5, "unpriced-model", usage, "", ""),
                              msg(6, "", usage, "", ""), msg(7, "claude-sonnet-4-5", "", "", ""),
                              msg(8, "claude-sonnet-4-5", partial, "m3", "r3"),  // the larger record counts
                              msg(9, "claude-sonnet-4-5", usage, "m3", "r3"),
                              msg(10, "claude-sonnet-4-5", usage, "", ""),  // no message id: counted alone
                          })
          .ok());
  EXPECT_EQ(*db::SessionCost(*db_, base::Context::Background(), "s1"), 0);  // empty price table
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}}).ok());
  // m1, m2, m3 and the unkeyed row: 1 M input at $3 and 1 M output at $15 each.
  EXPECT_NEAR(*db::SessionCost(*db_, base::Context::Background(), "s1"), 4 * 18.0, 1e-9);
  EXPECT_EQ(*db::SessionCost(*db_, base::Context::Background(), "unknown"), 0);
}

// A session whose replies split their cache writes by how long they are
// kept, at the list price of claude-opus-4-6 ($5 input, $25 output, $6.25
// five-minute and $0.50 read per million; one-hour writes at twice the
// input, $10). By hand:
//   reply 1, every write one-hour: 3 x 5 + 500 x 25 + 9,036 x 10 = 102,875
//   reply 2, half and half: 10 x 5 + 1,000 x 25 + 100,000 x 6.25
//            + 100,000 x 10 + 1,000,000 x 0.5 = 2,150,050
//   reply 3, no split: 80,000 x 6.25 = 500,000
// in millionths of a dollar: $2.752925 in all, where pricing every write at
// the five-minute rate would give 109,036 x $3.75 per million less.
TEST_F(PricingTest, OneHourCacheWritesAtTheirOwnRateOnEverySurface) {
  Session s = MakeSession("h1");
  s.started_at = "2026-03-02T10:00:00Z";
  s.user_message_count = 2;
  Upsert(s);
  const char* usages[] = {
      R"({"input_tokens":3,"cache_creation_input_tokens":9036,"cache_read_input_tokens":0,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":9036},"output_tokens":500})",
      R"({"input_tokens":10,"cache_creation_input_tokens":200000,"cache_read_input_tokens":1000000,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":100000,"ephemeral_1h_input_tokens":100000},)"
      R"("output_tokens":1000})",
      R"({"input_tokens":0,"cache_creation_input_tokens":80000,"output_tokens":0})",
  };
  std::vector<Message> messages;
  for (int i = 0; i < 3; ++i) {
    Message m = MakeMessage("h1", 2 * i + 1, "x");  // odd ordinals are the assistant's
    m.timestamp = "2026-03-02T10:0" + std::to_string(i + 1) + ":00Z";
    m.model = "claude-opus-4-6";
    m.token_usage = usages[i];
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(db_->InsertMessages(messages).ok());
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"claude-opus-4-6", 5, 25, 6.25, 0.5, ""}}).ok());
  const base::Context& bg = base::Context::Background();

  EXPECT_NEAR(*db::SessionCost(*db_, bg, "h1"), 2.752925, 1e-12);
  auto usage = GetSessionUsage(*db_, bg, "h1");
  ASSERT_TRUE(usage.ok() && usage->has_value());
  EXPECT_NEAR((*usage)->cost_usd, 2.752925, 1e-12);
  EXPECT_EQ((*usage)->cache_creation_input_tokens, 289036);  // the one write column holds them all

  auto daily = GetDailyUsage(*db_, bg, {.timezone = "UTC"});
  ASSERT_TRUE(daily.ok()) << daily.status().message();
  EXPECT_NEAR(daily->totals.total_cost, 2.752925, 1e-12);
  EXPECT_EQ(daily->totals.cache_creation_tokens, 289036);
  // Reads save (5 - 0.5) x 1,000,000; the writes cost 2,215,360 against
  // 289,036 x 5 = 1,445,180 as input: 4,500,000 - 770,180.
  EXPECT_NEAR(daily->totals.cache_savings, 3.72982, 1e-12);

  auto tokens =
      GetAnalyticsTokenEconomics(*db_, bg, {.from = "2026-03-01", .to = "2026-03-31", .timezone = "UTC"});
  ASSERT_TRUE(tokens.ok()) << tokens.status().message();
  ASSERT_EQ(tokens->cost_by_model.size(), 1u);
  // Writes 180,000 x 6.25 + 109,036 x 10 and reads 500,000: $2.71536.
  EXPECT_EQ(tokens->cost_by_model[0].cache_cost, 2.72);
  EXPECT_EQ(tokens->total_estimated_cost, 2.75);
}

TEST_F(PricingTest, RememberedLookupsFollowPriceWrites) {
  Upsert(MakeSession("s1"));
  Message m = MakeMessage("s1", 0, "x");
  m.model = "m1-beta";  // priced as "m1" through the prefix pass, then remembered
  m.token_usage = R"({"input_tokens":1000000})";
  ASSERT_TRUE(db_->InsertMessages({m}).ok());
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"m1", 2, 0, 0, 0, ""}}).ok());
  auto memo = CachedPriceMemo(*db_);
  ASSERT_TRUE(memo.ok()) << memo.status().message();
  EXPECT_EQ((**memo)("m1").rates.input, 2);
  EXPECT_EQ(CachedPriceMemo(*db_)->get(), memo->get());
  EXPECT_DOUBLE_EQ(*db::SessionCost(*db_, base::Context::Background(), "s1"), 2);
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"m1-beta", 5, 0, 0, 0, ""}}).ok());
  EXPECT_DOUBLE_EQ(*db::SessionCost(*db_, base::Context::Background(), "s1"), 5);
  auto after = CachedPriceMemo(*db_);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->get(), memo->get());
  EXPECT_EQ((**memo)("m1-beta").rates.input, 2);  // a memo handed out keeps its map
  ASSERT_TRUE(db::UpsertModelPricing(*db_, {{"m1-beta", 7, 0, 0, 0, ""}}).ok());
  auto usage = GetSessionUsage(*db_, base::Context::Background(), "s1");
  ASSERT_TRUE(usage.ok() && usage->has_value());
  EXPECT_DOUBLE_EQ((*usage)->cost_usd, 7);
}

}  // namespace
}  // namespace tarnwick::db
