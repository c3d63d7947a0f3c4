// Warp's reader over databases made by the tests. Expected figures are
// worked out by hand from the rows below.
#include "internal/parser/warp/warp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/agent_test_util.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::MustHaveSession;
using testing::WarpDBWriter;
using testutil::TempDir;

// By hand: tokens are 10 + 5 + 1 = 16, and the tool counts give 2 run_command, 1 grep and 2
// file_glob messages. The odd casing of Token_Usage and FILE_GLOB_STATS checks that keys match
// whatever their case. A zero count and the unlisted key "other" must add nothing.
constexpr char kUsage[] =
    R"({"conversation_usage_metadata":{"Token_Usage":[{"warp_tokens":10,"byok_tokens":5},{"warp_tokens":1}],)"
    R"("tool_usage_metadata":{"run_command_stats":{"count":2},"FILE_GLOB_STATS":{"count":2},)"
    R"("grep_stats":{"count":1},"read_files_stats":{"count":0},"other":{"count":9}}}})";

// Each test gets a fresh fixture, so rows that one test adds to the database are not seen by
// another.
class WarpTest : public ::testing::Test {
 protected:
  // The four exchanges of c1 differ on purpose: e1 has an empty input, e2 has its query only in
  // the second element, and e3 and e4 carry usable text. The writer goes out of scope at the end,
  // before a test body reads the file.
  void SetUp() override {
    base::SetLogOutputDiscard();
    db_ = dir_.path() + "/warp.sqlite";
    WarpDBWriter w(db_);
    w.Conversation("c1", kUsage, "2025-01-02 04:00:00");
    w.Query("c1", "e1", "2025-01-02 03:04:05.123456", "[]", "m1", "");
    w.Query("c1", "e2", "2025-01-02 03:05:00", R"([{"Action":{}},{"Query":{"text":"not the first"}}])",
            nullptr, "/home/dev/shop");
    w.Query("c1", "e3", "2025-01-02 03:06:00.5", R"([{"Query":{"text":"  fix the build\n"}}])", "m2", "/c");
    // "T" sorts after " ": walked last, and its time ends the session.
    w.Query("c1", "e4", "2025-01-02T03:07:00+01:00", R"([{"query":{"TEXT":"again"}}])", "", nullptr);
  }
  TempDir dir_;
  std::string db_;
};

// Exchanges without query text make no message but still shape the session: e1 supplies the start
// time and e2 the working directory, the first one that is not empty.
TEST_F(WarpTest, QueriesThenSyntheticToolMessages) {
  ParseResult r = MustHaveSession(ParseWarpSession(db_, "c1", "box"), "c1");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "warp:c1");
  EXPECT_EQ(s.agent, "warp");
  EXPECT_EQ(s.machine, "box");
  EXPECT_EQ(s.cwd, "/home/dev/shop");
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.first_message, "fix the build");
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-01-02T03:04:05.123456Z");
  // 03:07 at +01:00 is 02:07 UTC, which lies before the start. The end is the time of the last
  // exchange walked, not the latest instant.
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-01-02T02:07:00Z");
  // Two queries plus 2 + 1 + 2 synthetic tool messages make 7; the user count below covers the
  // queries alone.
  EXPECT_EQ(s.message_count, 7);
  EXPECT_EQ(s.user_message_count, 2);
  EXPECT_EQ(s.file.path, db_ + "#c1");
  // 1735790400 is 2025-01-02 04:00:00 UTC, the conversation's last_modified_at, scaled from
  // seconds to nanoseconds.
  EXPECT_EQ(s.file.mtime, 1735790400LL * 1000000000);
  EXPECT_TRUE(s.has_total_output_tokens);
  EXPECT_EQ(s.total_output_tokens, 16);
  // run_command twice, grep once, file_glob twice, in table order.
  EXPECT_THAT(
      Describe(r.messages),
      ElementsAre("0 user 2025-01-02T03:06:00.5Z fix the build", "1 user 2025-01-02T02:07:00Z again",
                  "2 assistant 2025-01-02T02:07:00Z [Bash]", "3 assistant 2025-01-02T02:07:00Z [Bash]",
                  "4 assistant 2025-01-02T02:07:00Z [Grep]", "5 assistant 2025-01-02T02:07:00Z [Other]",
                  "6 assistant 2025-01-02T02:07:00Z [Other]"));
  EXPECT_EQ(r.messages[0].model, "m2");
  // e4 has an empty model, so its message takes over m2 from the exchange before it, as do the
  // tool messages.
  EXPECT_EQ(r.messages[1].model, "m2");
  // The length is taken after trimming: "fix the build" has 13 bytes.
  EXPECT_EQ(r.messages[0].content_length, 13);
  // Index 4 follows two queries and two run_command messages. Only a count is known for a tool, so
  // its call has neither an id nor an input.
  const ParsedMessage& grep = r.messages[4];
  EXPECT_TRUE(grep.has_tool_use);
  EXPECT_EQ(grep.model, "m2");
  ASSERT_EQ(grep.tool_calls.size(), 1u);
  EXPECT_EQ(grep.tool_calls[0].tool_name, "grep");
  EXPECT_EQ(grep.tool_calls[0].category, "Grep");
  EXPECT_EQ(grep.tool_calls[0].tool_use_id, "");
  EXPECT_EQ(grep.tool_calls[0].input_json, "");
  EXPECT_EQ(r.messages[5].tool_calls[0].tool_name, "file_glob");
}

TEST_F(WarpTest, ConversationsWithoutSessionsAndErrors) {
  {
    // The inner block ends the writer's lifetime before the parser opens the same file.
    WarpDBWriter w(db_);
    w.Conversation("null-data", nullptr, "2025-01-02 04:00:00");
    w.Query("null-data", "n1", "2025-01-02 03:00:00", R"([{"Query":{"text":"q"}}])", "m", "");
    // A token sum of 0 counts as no total, so the flag stays false. The time "x" cannot be read,
    // yet the conversation still parses.
    w.Conversation("zero-tokens", R"({"conversation_usage_metadata":{"token_usage":[{"warp_tokens":0}]}})",
                   "x");
    w.Query("zero-tokens", "z1", "2025-01-02 03:00:00", R"([{"Query":{"text":"q"}}])", "m", "");
    // A count of the wrong type fails the whole record: no tokens, no tools.
    w.Conversation("mistyped",
                   R"({"conversation_usage_metadata":{"token_usage":[{"warp_tokens":7}],)"
                   R"("tool_usage_metadata":{"grep_stats":{"count":"3"}}}})",
                   "x");
    w.Query("mistyped", "t1", "2025-01-02 03:00:00", R"([{"Query":{"text":"q"}}])", "m", "");
    w.Conversation("damaged",
                   R"({"conversation_usage_metadata":{"tool_usage_metadata":{"run_command_stats":)"
                   R"({"count":1000000000}}}})",
                   "x");
    w.Query("damaged", "d1", "2025-01-02 03:00:00", R"([{"Query":{"text":"q"}}])", "m", "");
    w.Conversation("no-exchanges", "{}", "x");
    // Both exchanges exist, but an empty array and invalid JSON each yield no query text. That
    // gives no session rather than an error.
    w.Conversation("no-text", "{}", "x");
    w.Query("no-text", "x1", "2025-01-02 03:00:00", "[]", "m", "");
    w.Query("no-text", "x2", "2025-01-02 03:00:01", "not json", "m", "");
  }
  struct Case {
    std::string id;
    int64_t messages;  // -1: no session
    bool has_tokens;
  } cases[] = {
      {"null-data", 1, false},
      {"zero-tokens", 1, false},
      {"mistyped", 1, false},
      // The claimed billion uses are held at the clamp.
      {"damaged", 1 + kWarpMaxToolCount, false},
      {"no-exchanges", -1, false},
      {"no-text", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    base::Result<std::optional<ParseResult>> got = ParseWarpSession(db_, c.id, "m");
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Success without a value means there is nothing to show; the inner optional must be tested
    // before it is dereferenced below.
    if (c.messages < 0) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(static_cast<int64_t>((*got)->messages.size()), c.messages);
    EXPECT_EQ((*got)->session.has_total_output_tokens, c.has_tokens);
  }
  // An id absent from the database is an error, unlike a conversation that is there but has no
  // text. Callers can tell it apart through ErrNoRows().
  base::Result<std::optional<ParseResult>> gone = ParseWarpSession(db_, "zz", "m");
  EXPECT_EQ(gone.status().message(), "loading warp conversation zz: sql: no rows in result set");
  EXPECT_TRUE(gone.status().Is(ErrNoRows()));
  const std::string missing = dir_.path() + "/none/warp.sqlite";
  // Parsing treats a missing database as an error, and the path must still not exist after the
  // attempt.
  EXPECT_EQ(ParseWarpSession(missing, "c1", "m").status().message(), "warp db not found: " + missing);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// One damaged row must not hide the other conversations.
TEST_F(WarpTest, ListingSkipsRowsWithoutIDsAndReadsNullTimesAsNone) {
  {
    // With c1 from SetUp the table holds four rows. Only the one without an id is left out; a NULL
    // time and an unreadable one both list as 0.
    WarpDBWriter w(db_);
    w.Conversation("c2", "{}", nullptr);
    w.Conversation(nullptr, "{}", "2025-01-02 04:00:00");
    w.Conversation("c3", "{}", "not a time");
  }
  base::Result<std::vector<WarpSessionMeta>> listed = ListWarpSessionMeta(db_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> got;
  for (const WarpSessionMeta& m : *listed) got.push_back(m.session_id + " " + std::to_string(m.file_mtime));
  EXPECT_THAT(got, ElementsAre("c1 1735790400000000000", "c2 0", "c3 0"));
  EXPECT_EQ((*listed)[0].virtual_path, db_ + "#c1");
  // Listing a database that does not exist succeeds with an empty list, whereas ParseWarpSession
  // fails for it.
  base::Result<std::vector<WarpSessionMeta>> none = ListWarpSessionMeta(dir_.path() + "/none.sqlite");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(WarpTextTest, QueryTextAndTimes) {
  // The last row shows that only the first array element is looked at: a query in the second is
  // ignored. A text that is not a string reads as "".
  struct {
    std::string input, want;
  } queries[] = {
      {"", ""},
      {" [] ", ""},
      {"{}", ""},
      {"[1]", ""},
      {R"([{"Query":{"text":"  a b \n"}}])", "a b"},
      {R"([{"Query":{"text":7}}])", ""},
      {R"([{"Other":1},{"Query":{"text":"second"}}])", ""},
  };
  for (const auto& c : queries) EXPECT_EQ(extractWarpQueryText(c.input), c.want) << c.input;

  // A zone offset is converted to UTC, so 03:04:05+02:00 becomes 01:04:05Z. A date without a time
  // does not fit, and the zero instant it gives formats as "".
  struct {
    std::string text, want;
  } times[] = {
      {"2025-01-02 03:04:05.123456", "2025-01-02T03:04:05.123456Z"},
      {" 2025-01-02 03:04:05 ", "2025-01-02T03:04:05Z"},
      {"2025-01-02 03:04:05.123", "2025-01-02T03:04:05.123Z"},
      {"2025-01-02T03:04:05+02:00", "2025-01-02T01:04:05Z"},
      {"2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.5Z"},
      {"2025-01-02", ""},
      {"", ""},
  };
  for (const auto& c : times) EXPECT_EQ(timeutil::Format(parseWarpTimestamp(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace tarnwick::parser
