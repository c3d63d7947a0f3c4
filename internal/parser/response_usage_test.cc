/*
 * Checks the response keys and the token totals built on them, using messages made by one helper.
 * The table runs whole sessions through SumSessionTokens, while the last test drives a counter by
 * hand from stored totals. Order matters there: the seed comes before the first message, or that
 * message would add its full count.
 */
#include "internal/parser/response_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::parser {
namespace {

ParsedMessage Reply(std::string id, std::string request, int64_t output, int64_t context = 0) {
  ParsedMessage m;
  m.role = std::string(kRoleAssistant);
  m.claude_message_id = std::move(id);
  m.claude_request_id = std::move(request);
  m.output_tokens = output;
  m.context_tokens = context;
  m.has_output_tokens = true;
  // A context of 0, the default, stands for a message that reports no context, so most cases leave
  // the peak unset.
  m.has_context_tokens = context > 0;
  m.token_presence_known = true;
  return m;
}

TEST(ResponseUsageTest, Keys) {
  // A request id alone makes no key.
  EXPECT_FALSE(ResponseUsageKey("", "req_1").has_value());
  EXPECT_EQ(ResponseUsageKey("msg_1", "req_1"), ResponseUsageKey("msg_1", "req_1"));
  EXPECT_NE(ResponseUsageKey("msg_1", "req_1"), ResponseUsageKey("msg_1", ""));
  EXPECT_NE(ResponseUsageKey("msg_1", "req_1"), ResponseUsageKey("msg_1", "req_2"));
  // No two pairs join to one key.
  EXPECT_NE(ResponseUsageKey("ab", "c"), ResponseUsageKey("a", "bc"));
}

TEST(ResponseUsageTest, EachResponseCountedOnceByItsLargestRecord) {
  struct {
    const char* name;
    std::vector<ParsedMessage> messages;
    // In the interleaved case m1 counts 3, m2 adds 10 and the second m1 record adds only 6 - 3,
    // which makes 16.
    int64_t want_output;
    int64_t want_peak;
  } cases[] = {
      {"one response over three lines",
       {Reply("m1", "r1", 258), Reply("m1", "r1", 258), Reply("m1", "r1", 258)},
       258,
       0},
      {"a partial chunk first", {Reply("m1", "r1", 9, 100), Reply("m1", "r1", 258, 100)}, 258, 100},
      {"a partial chunk last", {Reply("m1", "r1", 258), Reply("m1", "r1", 9)}, 258, 0},
      {"keyed by message id alone", {Reply("m1", "", 12), Reply("m1", "", 12)}, 12, 0},
      {"another request is another response", {Reply("m1", "r1", 5), Reply("m1", "r2", 7)}, 12, 0},
      {"no message id: each alone", {Reply("", "", 4), Reply("", "", 4), Reply("", "r1", 4)}, 12, 0},
      {"interleaved responses", {Reply("m1", "r1", 3), Reply("m2", "r2", 10), Reply("m1", "r1", 6)}, 16, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTokenTotals t = SumSessionTokens(c.messages);
    EXPECT_TRUE(t.has_total_output_tokens);
    EXPECT_EQ(t.total_output_tokens, c.want_output);
    // A wanted peak of 0 means that no message carried a context figure, so the flag must be false
    // as well.
    EXPECT_EQ(t.has_peak_context_tokens, c.want_peak > 0);
    EXPECT_EQ(t.peak_context_tokens, c.want_peak);
  }
}

// A user message without usage must leave both flags false, which keeps "no figures" apart from a
// true sum of 0.
TEST(ResponseUsageTest, MessagesWithoutUsage) {
  ParsedMessage user;
  user.role = std::string(kRoleUser);
  SessionTokenTotals t = SumSessionTokens(std::vector<ParsedMessage>{user});
  EXPECT_FALSE(t.has_total_output_tokens);
  EXPECT_FALSE(t.has_peak_context_tokens);
  EXPECT_EQ(t.total_output_tokens, 0);
}

// An append continues the stored totals: a response already counted adds
// only what its new lines carry beyond the stored figure.
TEST(ResponseUsageTest, SeededCounterContinuesStoredTotals) {
  SessionTokenTotals stored;
  stored.total_output_tokens = 100;  // m1 counted with 9, m0 with 91
  stored.has_total_output_tokens = true;
  SessionTokenCounter counter(stored);
  // Without this seed the first m1 record would add 258 instead of 249, counting the stored 9
  // twice.
  counter.Seed(*ResponseUsageKey("m1", "r1"), 9);
  counter.Add(Reply("m1", "r1", 258));  // +249
  counter.Add(Reply("m1", "r1", 258));  // +0
  counter.Add(Reply("m2", "r2", 40));   // +40
  counter.Add(Reply("m1", "r1", 5));    // smaller: +0
  EXPECT_EQ(counter.totals().total_output_tokens, 100 + 249 + 40);
  EXPECT_EQ(counter.CountedOutput(*ResponseUsageKey("m1", "r1")), 258);
  EXPECT_FALSE(counter.CountedOutput(*ResponseUsageKey("m3", "")).has_value());
}

}  // namespace
}  // namespace tarnwick::parser
