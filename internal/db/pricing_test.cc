#include "internal/db/pricing.h"

#include <gtest/gtest.h>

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
       {3, 4, 2166, 12543, true, true, true, true}},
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
  }
}

TEST(UsageCountersTest, RowCost) {
  UsageCounters c{1000000, 1000000, 1000000, 1000000, true, true, true, true};
  ModelRates r{.input = 3, .output = 15, .cache_read = 0.3, .cache_creation = 3.75};
  EXPECT_NEAR(RowCost(c, r), 22.05, 1e-9);
}

class PricingTest : public DBTest {};

TEST_F(PricingTest, TableOperationsAndMeta) {
  ASSERT_TRUE(
      db_->UpsertModelPricing({{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}, {"gpt-4o", 2.5, 10, 0, 1.25, ""}})
          .ok());
  ASSERT_TRUE(db_->UpsertModelPricing({{"gpt-4o", 5, 20, 0, 2.5, ""}}).ok());
  auto row = db_->GetModelPricing("gpt-4o");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->input_per_mtok, 5);
  EXPECT_EQ((*row)->cache_read_per_mtok, 2.5);
  EXPECT_EQ((*row)->updated_at.size(), 24u);  // 2026-01-02T03:04:05.678Z
  EXPECT_FALSE(db_->GetModelPricing("none")->has_value());

  EXPECT_EQ(*db_->GetPricingMeta("_fallback_version"), "");
  ASSERT_TRUE(db_->SetPricingMeta("_fallback_version", "v1").ok());
  ASSERT_TRUE(db_->SetPricingMeta("_fallback_version", "v2").ok());
  EXPECT_EQ(*db_->GetPricingMeta("_fallback_version"), "v2");

  auto map = db_->LoadPricingMap();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ((*map)->size(), 2u);  // the meta row is not a price
  EXPECT_EQ((*map)->at("claude-sonnet-4-5"), (ModelRates{3, 15, 0.3, 3.75}));
}

TEST_F(PricingTest, CacheIsClearedOnlyByPriceWrites) {
  ASSERT_TRUE(db_->UpsertModelPricing({{"m1", 1, 1, 1, 1, ""}}).ok());
  auto first = db_->CachedPricingMap();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->get(), db_->CachedPricingMap()->get());
  ASSERT_TRUE(db_->SetPricingMeta("_fallback_version", "v3").ok());
  EXPECT_EQ(first->get(), db_->CachedPricingMap()->get());
  ASSERT_TRUE(db_->UpsertModelPricing({{"m2", 1, 1, 1, 1, ""}}).ok());
  auto second = db_->CachedPricingMap();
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
  EXPECT_EQ(*db_->SessionCost(base::Context::Background(), "s1"), 0);  // empty price table
  ASSERT_TRUE(db_->UpsertModelPricing({{"claude-sonnet-4-5", 3, 15, 3.75, 0.3, ""}}).ok());
  // m1, m2, m3 and the unkeyed row: 1 M input at $3 and 1 M output at $15 each.
  EXPECT_NEAR(*db_->SessionCost(base::Context::Background(), "s1"), 4 * 18.0, 1e-9);
  EXPECT_EQ(*db_->SessionCost(base::Context::Background(), "unknown"), 0);
}

TEST_F(PricingTest, RememberedLookupsFollowPriceWrites) {
  Upsert(MakeSession("s1"));
  Message m = MakeMessage("s1", 0, "x");
  m.model = "m1-beta";  // priced as "m1" through the prefix pass, then remembered
  m.token_usage = R"({"input_tokens":1000000})";
  ASSERT_TRUE(db_->InsertMessages({m}).ok());
  ASSERT_TRUE(db_->UpsertModelPricing({{"m1", 2, 0, 0, 0, ""}}).ok());
  auto memo = db_->CachedPriceMemo();
  ASSERT_TRUE(memo.ok()) << memo.status().message();
  EXPECT_EQ((**memo)("m1").rates.input, 2);
  EXPECT_EQ(db_->CachedPriceMemo()->get(), memo->get());
  EXPECT_DOUBLE_EQ(*db_->SessionCost(base::Context::Background(), "s1"), 2);
  ASSERT_TRUE(db_->UpsertModelPricing({{"m1-beta", 5, 0, 0, 0, ""}}).ok());
  EXPECT_DOUBLE_EQ(*db_->SessionCost(base::Context::Background(), "s1"), 5);
  auto after = db_->CachedPriceMemo();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->get(), memo->get());
  EXPECT_EQ((**memo)("m1-beta").rates.input, 2);  // a memo handed out keeps its map
  ASSERT_TRUE(db_->UpsertModelPricing({{"m1-beta", 7, 0, 0, 0, ""}}).ok());
  auto usage = db_->GetSessionUsage(base::Context::Background(), "s1");
  ASSERT_TRUE(usage.ok() && usage->has_value());
  EXPECT_DOUBLE_EQ((*usage)->cost_usd, 7);
}

}  // namespace
}  // namespace tarnwick::db
