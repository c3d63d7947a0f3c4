/*
 * Checks how the parser decides that token counts are present and how it names the way a session
 * ended. Presence is tested in layers: first from one message's usage text, counts and flags, then
 * with the flags marked as known, then for a session together with its messages. The last test
 * runs short conversations in which tool call ids and result ids link the messages. Everything is
 * built in memory, and no state passes from one test to the next.
 */
#include "internal/parser/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::parser {
namespace {

// Each side is present if its flag is set, its count is not zero, or a top-level key of the usage
// object names it. The key alone is enough, so a value of 0, null or {} still counts, while usage
// that is an array, a number or broken JSON adds nothing. In the "number usage" row only the count
// 9 makes output present.
TEST(InferTokenPresenceTest, CountsFlagsAndUsageKeys) {
  struct {
    const char* name;
    std::string usage;
    int64_t context, output;
    bool has_context, has_output;
    // The first member is context and the second is output. SessionTokenPresence, used further
    // down, has them the other way round.
    MessageTokenPresence want;
  } cases[] = {
      {"nothing", "", 0, 0, false, false, {false, false}},
      {"flags alone", "", 0, 0, true, true, {true, true}},
      {"counts alone", "", 5, 7, false, false, {true, true}},
      {"negative count is not zero", "", -3, 0, false, false, {true, false}},
      {"output key with zero", R"({"output_tokens": 0})", 0, 0, false, false, {false, true}},
      {"context key with null", R"({"cache_read_input_tokens": null})", 0, 0, false, false, {true, false}},
      {"each context key", R"({"input":1})", 0, 0, false, false, {true, false}},
      {"cached", R"({"cached":1})", 0, 0, false, false, {true, false}},
      {"input_tokens", R"({"input_tokens":1})", 0, 0, false, false, {true, false}},
      {"context_tokens", R"({"context_tokens":1})", 0, 0, false, false, {true, false}},
      {"cache_creation", R"({"cache_creation_input_tokens":{}})", 0, 0, false, false, {true, false}},
      {"output", R"({"output":"x"})", 0, 0, false, false, {false, true}},
      {"keys compared exactly",
       R"({"Output_tokens":1,"input_tokens_x":1})",
       0,
       0,
       false,
       false,
       {false, false}},
      {"nested keys do not count", R"({"usage":{"output_tokens":1}})", 0, 0, false, false, {false, false}},
      {"escaped key decodes", R"({"output\u005ftokens":1})", 0, 0, false, false, {false, true}},
      {"array usage", R"([{"output_tokens":1}])", 0, 0, false, false, {false, false}},
      {"number usage", "42", 0, 9, false, false, {false, true}},
      {"invalid usage", R"({"output_tokens":)", 0, 0, true, false, {true, false}},
      {"claude usage",
       R"({"input_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1,"service_tier":"standard"})",
       0,
       0,
       false,
       false,
       {true, true}},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InferTokenPresence(c.usage, c.context, c.output, c.has_context, c.has_output), c.want);
  }
}

TEST(TokenPresenceTest, KnownFlagsAreFinal) {
  ParsedMessage m;
  m.token_usage = R"({"output_tokens": 3, "input_tokens": 2})";
  m.context_tokens = 5;
  m.output_tokens = 3;
  EXPECT_EQ(TokenPresence(m), (MessageTokenPresence{true, true}));
  // The two presence flags still have their default of false. Once they are marked as known, the
  // usage keys and the counts 5 and 3 are no longer consulted, and {true, true} becomes {false,
  // false}.
  m.token_presence_known = true;
  EXPECT_EQ(TokenPresence(m), (MessageTokenPresence{false, false}));
  // Each flag is read by itself: output turns true, while context stays false despite a count of
  // 5.
  m.has_output_tokens = true;
  EXPECT_EQ(TokenPresence(m), (MessageTokenPresence{false, true}));
}

// Coverage joins what the session's aggregate says with what its messages say, so the session is
// first brought to a state where it adds nothing itself.
TEST(TokenCoverageTest, SessionAndMessages) {
  ParsedSession s;
  s.total_output_tokens = 500;
  // Without the mark, a positive total means presence.
  EXPECT_EQ(AggregateTokenPresence(s), (SessionTokenPresence{true, false}));
  // The total of 500 stops counting from here on. As `s` keeps this mark, whatever the
  // TokenCoverage calls below report comes from the messages alone.
  s.aggregate_token_presence_known = true;
  EXPECT_EQ(AggregateTokenPresence(s), (SessionTokenPresence{false, false}));

  // A negative peak is not a count at session level (> 0), unlike messages.
  ParsedSession neg;
  neg.peak_context_tokens = -3;
  EXPECT_EQ(AggregateTokenPresence(neg), (SessionTokenPresence{false, false}));

  EXPECT_EQ(TokenCoverage(s, {}), (SessionTokenPresence{false, false}));
  std::vector<ParsedMessage> msgs(3);
  msgs[1].output_tokens = 10;  // any one message's output count is enough
  EXPECT_EQ(TokenCoverage(s, msgs), (SessionTokenPresence{true, false}));
  // A key with the value 0 supplies the context side, and the message before it still supplies
  // output. The two halves may therefore come from different messages.
  msgs[2].token_usage = R"({"cache_read_input_tokens": 0})";
  EXPECT_EQ(TokenCoverage(s, msgs), (SessionTokenPresence{true, true}));
  // A message marked final with false flags adds nothing despite its counts.
  std::vector<ParsedMessage> known(1);
  known[0].output_tokens = 10;
  known[0].token_presence_known = true;
  EXPECT_EQ(TokenCoverage(s, known), (SessionTokenPresence{false, false}));
}

// Builds a message with only a role and ids; other fields keep their defaults. Ids are taken over
// as given, including empty ones, and one message may hold both calls and results.
ParsedMessage Msg(std::string_view role, std::vector<std::string> call_ids = {},
                  std::vector<std::string> result_ids = {}) {
  ParsedMessage m;
  m.role = std::string(role);
  for (auto& id : call_ids) {
    ParsedToolCall c;
    c.tool_use_id = id;
    c.tool_name = "Bash";
    m.tool_calls.push_back(c);
  }
  for (auto& id : result_ids) {
    ParsedToolResult r;
    r.tool_use_id = id;
    m.tool_results.push_back(r);
  }
  return m;
}

// Truncation wins even with no messages or with a call pending, and an empty list otherwise gives
// an empty string. Calls are looked at only in the last message whose role is exactly "assistant",
// and their answers only in later messages, in whatever order they come. A stop of "end_turn" or
// "task_complete" gives "awaiting_user" only if the assistant spoke last.
TEST(ClassifyTest, RulesInOrder) {
  struct {
    const char* name;
    std::vector<ParsedMessage> msgs;
    std::string stop;
    bool truncated;
    std::string want;
  } cases[] = {
      {"truncated without messages", {}, "", true, "truncated"},
      {"truncated wins over pending", {Msg("assistant", {"a"})}, "end_turn", true, "truncated"},
      {"no messages", {}, "end_turn", false, ""},
      {"one of two calls unanswered",
       {Msg("user"), Msg("assistant", {"a", "b"}), Msg("user", {}, {"a"})},
       "tool_use",
       false,
       "tool_call_pending"},
      {"both answered, user last",
       {Msg("user"), Msg("assistant", {"a", "b"}), Msg("user", {}, {"b", "a"})},
       "tool_use",
       false,
       "clean"},
      {"answers spread over later messages",
       {Msg("assistant", {"a", "b"}), Msg("user", {}, {"a"}), Msg("system"), Msg("user", {}, {"b"})},
       "",
       false,
       "clean"},
      {"result in the same assistant message does not answer",
       {Msg("assistant", {"a"}, {"a"})},
       "",
       false,
       "tool_call_pending"},
      {"empty call id never pending, end_turn",
       {Msg("user"), Msg("assistant", {""})},
       "end_turn",
       false,
       "awaiting_user"},
      {"empty call id never pending", {Msg("user"), Msg("assistant", {""})}, "tool_use", false, "clean"},
      {"empty result ids answer nothing",
       {Msg("assistant", {"a"}), Msg("user", {}, {""})},
       "",
       false,
       "tool_call_pending"},
      {"task_complete", {Msg("user"), Msg("assistant")}, "task_complete", false, "awaiting_user"},
      {"max_tokens", {Msg("user"), Msg("assistant")}, "max_tokens", false, "clean"},
      {"end_turn but user spoke last", {Msg("assistant"), Msg("user")}, "end_turn", false, "clean"},
      {"only the last assistant message counts",
       {Msg("assistant", {"old"}), Msg("user"), Msg("assistant")},
       "end_turn",
       false,
       "awaiting_user"},
      {"other roles are not assistant",
       {Msg("assistant", {"a"}), Msg("Assistant", {"b"})},
       "end_turn",
       false,
       "tool_call_pending"},
      {"no assistant at all", {Msg("user"), Msg("user")}, "end_turn", false, "clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(c.msgs, c.stop, c.truncated), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
